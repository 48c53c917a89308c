// A batch whose station was killed while its open booklet held pages: a new station on the
// same data folder offers it on the page, resumes it with its pages, asks before a new start
// would discard them, and leaves the offer in place when the station refuses to resume.
import assert from 'node:assert/strict';
import { mkdir, rename, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  counterOf, launchBrowser, nextCommand, openScreen, pageErrors, previewOf, recordInvokes, saveScreenshot,
} from './support/browser.mjs';
import { insertBatch } from './support/db.mjs';
import { dropPage } from './support/pages.mjs';
import { invoke, startBatchByCommand, startStation, waitFor } from './support/station.mjs';

// Pages are taken in only once they are complete, which a station may wait for up to 8 s.
const PAGE_TIMEOUT_MS = 30_000;
const MAIN_PAGES = 4;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// ---- helpers ----

/**
 * A station killed with SIGKILL while the open booklet of its with-count batch (4 main pages)
 * held `pages` pages, and a new station started on the same data folder. Both are stopped
 * and their folders removed when the test ends.
 */
async function interruptedBatch(t, { name, code, pages }) {
  const first = await startStation();
  let second;
  t.after(async () => {
    await second?.stop();
    await first.stop();
  });
  const watchDir = path.join(first.dir, 'watch');
  const outputDir = path.join(first.dir, 'out');
  const { snapshot: started } = await startBatchByCommand(first, {
    name,
    watchDir,
    outputDir,
    mainPages: MAIN_PAGES,
  });
  const batchId = started.activeBatch.id;
  await dropPage(watchDir, 'cover', code);
  for (let i = 1; i < pages; i++) await dropPage(watchDir, 'interior');
  await waitFor(async () => (await invoke(first, 'get_runtime_snapshot')).activeBooklet?.pages.length === pages,
    { timeoutMs: PAGE_TIMEOUT_MS, what: `${pages} pages in the open booklet` });
  const end = await first.kill();
  assert.equal(end.signal, 'SIGKILL');

  second = await startStation({ dataDir: first.dataDir });
  const listed = (await invoke(second, 'list_batches')).find((b) => b.id === batchId);
  assert.equal(listed?.resumable, true, `the killed batch is listed as resumable: ${JSON.stringify(listed)}`);
  assert.equal(listed.pagesWaiting, pages);
  return { station: second, batchId, watchDir, outputDir, scratch: first.dir };
}


const formOf = (page) => page.getByRole('region', { name: '1. Batch & Booklet Rules' });
const listOf = (page) => page.getByRole('region', { name: '3. Digitized Booklets (Local PDF Output)' });
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
const anyOffer = (page) => formOf(page).getByRole('button', { name: /^Resume batch / });
const confirmOf = (page) => page.getByRole('dialog', { name: 'Start a new batch?' });
const banner = (page) => page.getByRole('alert');
const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);
const sent = (page, name) => recordInvokes(page).filter((c) => c.name === name);

async function seeText(scope, text) {
  await scope.getByText(text, { exact: true }).first().waitFor({ timeout: PAGE_TIMEOUT_MS });
}

function resumableBatches(station) {
  return invoke(station, 'list_batches').then((list) => list.filter((b) => b.resumable));
}

// ---- tests ----

describe('resuming an interrupted batch', () => {
  test('the offer names the batch and its pages; resuming shows the open booklet and scanning goes on', async (t) => {
    const { station, batchId, watchDir } = await interruptedBatch(t, { name: 'Hall-7', code: 'QV-5101', pages: 3 });
    // A newer batch is the one the booklet list shows first.
    await insertBatch(station.dataDir, { name: 'Later batch', createdAt: '2099-01-01T00:00:00+00:00' });
    const page = await openScreen(t, browser, station);
    const batchChoice = listOf(page).getByRole('combobox', { name: 'Batch' });
    assert.notEqual(await batchChoice.inputValue(), batchId);

    const offer = button(formOf(page), 'Resume batch Hall-7 (3 pages of the open booklet)');
    await offer.waitFor();
    await seeText(counterOf(page), 'IDLE');
    await saveScreenshot(page, 'resume-offer');

    assert.deepEqual(await nextCommand(page, 'resume_batch_watch', () => offer.click()), { batchId });
    const counter = counterOf(page);
    await seeText(counter, 'WATCHING LIVE');
    await seeText(counter, 'QV-5101');
    await seeText(counter, `3 / ${MAIN_PAGES}`);
    await seeText(previewOf(page), 'Active Booklet Pages (3) — click any thumbnail to inspect');
    assert.equal(await previewOf(page).locator('button.thumb').count(), 3);
    await anyOffer(page).waitFor({ state: 'hidden' });
    // The resumed batch is the one the booklet list shows.
    await waitFor(async () => (await batchChoice.inputValue()) === batchId, { what: 'the resumed batch chosen in the list' });
    const snapshot = await invoke(station, 'get_runtime_snapshot');
    assert.equal(snapshot.watching, true);
    assert.equal(snapshot.activeBatch.id, batchId);
    await saveScreenshot(page, 'resume-resumed');

    // The booklet goes on where it stopped: its fourth page completes it.
    await dropPage(watchDir, 'interior');
    const row = listOf(page).locator('tbody tr', { hasText: 'QV-5101' });
    await row.waitFor({ timeout: PAGE_TIMEOUT_MS });
    assert.match(await row.innerText(), new RegExp(`\\b4/${MAIN_PAGES}\\b`));
    await seeText(counter, 'Waiting for first cover page image from CZUR Auto-Scan...');
    const booklets = await invoke(station, 'list_booklets', { batchId });
    assert.deepEqual(booklets.map((b) => [b.identifier, b.actualPages]), [['QV-5101', 4]]);
    assert.deepEqual(await resumableBatches(station), []);
    assert.deepEqual(pageErrors(page), []);
  });

  test('a new start asks before it discards the open booklet; going back sends nothing', async (t) => {
    const { station, batchId, scratch } = await interruptedBatch(t, { name: 'Hall-8', code: 'QV-5201', pages: 1 });
    const page = await openScreen(t, browser, station);
    const form = formOf(page);
    const offer = button(form, 'Resume batch Hall-8 (1 page of the open booklet)');
    await offer.waitFor();

    const newWatch = path.join(scratch, 'watch-new');
    await mkdir(newWatch, { recursive: true });
    await form.getByLabel('Batch Name', { exact: true }).fill('Hall-9');
    await form.getByLabel('CZUR Raw Watch Folder', { exact: true }).fill(newWatch);
    await form.getByLabel('Merged PDF Output Folder', { exact: true }).fill(path.join(scratch, 'out-new'));
    const start = button(form, 'Start Auto-Scan Watch');
    const dialog = confirmOf(page);

    const waysBack = [
      { how: 'Escape', act: () => page.keyboard.press('Escape') },
      { how: 'Enter on the focused Go back', act: () => page.keyboard.press('Enter') },
      { how: 'a click on Go back', act: () => button(dialog, 'Go back').click() },
    ];
    for (const [i, way] of waysBack.entries()) {
      await start.focus();
      await page.keyboard.press('Enter');
      await dialog.waitFor();
      await seeText(dialog, 'The recorded open booklet of batch Hall-8 (1 page) will be discarded.');
      assert.equal(await isFocused(button(dialog, 'Go back')), true, `${way.how}: the safe choice has the focus`);
      if (i === 0) await saveScreenshot(page, 'resume-confirm');

      await way.act();
      await dialog.waitFor({ state: 'hidden' });
      await waitFor(() => isFocused(start), { what: `${way.how}: the focus back on Start` });
      assert.deepEqual(sent(page, 'start_batch_watch'), [], way.how);
      assert.equal(await offer.isVisible(), true, way.how);
    }
    assert.equal((await invoke(station, 'get_runtime_snapshot')).watching, false);
    assert.deepEqual((await resumableBatches(station)).map((b) => b.id), [batchId]);

    await start.click();
    await dialog.waitFor();
    await nextCommand(page, 'start_batch_watch', () => button(dialog, 'Start anyway').click());
    await dialog.waitFor({ state: 'hidden' });
    await seeText(counterOf(page), 'WATCHING LIVE');
    assert.equal(sent(page, 'start_batch_watch').length, 1);
    assert.equal(sent(page, 'start_batch_watch')[0].args.args.name, 'Hall-9');
    assert.equal((await invoke(station, 'get_runtime_snapshot')).activeBatch.name, 'Hall-9');
    assert.deepEqual(await resumableBatches(station), []);

    // Stopped, and the list read again: the discarded booklet is not offered any more.
    await button(form, 'Stop Watcher').click();
    await start.waitFor();
    await nextCommand(page, 'list_batches', () => listOf(page).getByRole('button', { name: 'Refresh' }).click());
    await page.evaluate(() => new Promise(requestAnimationFrame));
    assert.equal(await anyOffer(page).count(), 0);
    assert.deepEqual(pageErrors(page), []);
  });

  // Each fault makes the station refuse the resume; once it is undone, the same offer works.
  const faults = [
    {
      name: 'the output folder is a plain file',
      make: async ({ outputDir }) => {
        await rm(outputDir, { recursive: true, force: true });
        await writeFile(outputDir, 'not a folder');
      },
      undo: ({ outputDir }) => rm(outputDir),
    },
    {
      name: 'the watch folder was moved away and a plain file put in its place',
      make: async ({ watchDir }) => {
        await rename(watchDir, `${watchDir}.away`);
        await writeFile(watchDir, 'not a folder');
      },
      undo: async ({ watchDir }) => {
        await rm(watchDir);
        await rename(`${watchDir}.away`, watchDir);
      },
    },
  ];
  for (const [i, fault] of faults.entries()) {
    test(`a refused resume (${fault.name}): the station's text in the banner, the offer stays`, async (t) => {
      const batch = await interruptedBatch(t, { name: `Hall-${20 + i}`, code: `QV-53${i}1`, pages: 2 });
      const { station, batchId } = batch;
      const page = await openScreen(t, browser, station);
      const offer = button(formOf(page), `Resume batch Hall-${20 + i} (2 pages of the open booklet)`);
      await offer.waitFor();
      await fault.make(batch);

      // From the keyboard: the offer is a button like any other.
      await offer.focus();
      await nextCommand(page, 'resume_batch_watch', () => page.keyboard.press('Enter'));
      const refusal = await invoke(station, 'resume_batch_watch', { batchId }).then(
        () => assert.fail('the station resumed the batch'),
        (error) => error.text);
      await banner(page).getByText(refusal, { exact: true }).waitFor();
      await seeText(counterOf(page), 'IDLE');
      assert.equal(await offer.isVisible(), true);
      await waitFor(() => isFocused(offer), { what: 'the keyboard still on the offer' });
      assert.equal((await invoke(station, 'get_runtime_snapshot')).watching, false);
      assert.deepEqual((await resumableBatches(station)).map((b) => [b.id, b.pagesWaiting]), [[batchId, 2]]);
      if (i === 0) await saveScreenshot(page, 'resume-refused');

      await fault.undo(batch);
      await page.keyboard.press('Enter');
      await seeText(counterOf(page), `2 / ${MAIN_PAGES}`);
      await seeText(counterOf(page), 'WATCHING LIVE');
      await banner(page).waitFor({ state: 'hidden' });
      await anyOffer(page).waitFor({ state: 'hidden' });
      assert.equal(sent(page, 'resume_batch_watch').length, 2);
      assert.deepEqual(pageErrors(page).filter((e) => e.startsWith('uncaught')), []);
    });
  }
});
