// The problems a real station reports while it scans, and the booklets it could not write.
// The faults are made on disk while a batch runs (a text file named like a photograph, a watch
// folder that is removed, an output folder replaced by a plain file); the page in Chromium
// shows them, counts them on its Problems button, dismisses them and retries the booklets.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, nextCommand, openPage, pageErrors, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { filesUnder } from './support/files.mjs';
import { dropPage } from './support/pages.mjs';
import { invoke, startBatchByCommand, startStation, waitFor } from './support/station.mjs';
import { istDateText } from '../../ui/model.js';

const LIST_TITLE = '3. Digitized Booklets (Local PDF Output)';
// Pages are taken in only once they are complete, which a station may wait for up to 8 s.
const NOTICE_TIMEOUT_MS = 30_000;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// ---- helpers ----

/** A station of the test's own: notices are stored, so tests sharing one would see each other's. */
async function ownStation(t, options) {
  const station = await startStation(options);
  t.after(() => station.stop());
  return station;
}

/** Starts a batch from Node: 2 main pages, 4 per supplementary sheet unless overridden. */
async function startBatch(station, overrides = {}) {
  const { snapshot, args } = await startBatchByCommand(station, { name: 'Problem-Batch', ...overrides });
  assert.equal(snapshot.watching, true);
  return { watchDir: args.watchDir, outputDir: args.outputDir, name: args.name };
}

/** The page, loaded and following the station's events. Closed when the test ends. */
async function openScreen(t, station, prepare) {
  const page = await openPage(browser, 'about:blank');
  t.after(() => page.context().close());
  await prepare?.(page);
  await page.goto(station.pageUrl);
  await ready(page);
  return page;
}

async function ready(page) {
  await page.locator('body[data-state="ready"]').waitFor();
  await page.getByText('Reconnecting to station…').waitFor({ state: 'hidden' });
}

/**
 * A text file named `name`, written beside the watch folder and renamed into it whole. Its
 * content names it too: the station takes a file's content only once per batch.
 */
async function dropTextFile(watchDir, name) {
  const stage = `${watchDir}.stage`;
  await mkdir(stage, { recursive: true });
  await writeFile(path.join(stage, name), `A note about the exam room, not a page photograph (${name}).\n`);
  await rename(path.join(stage, name), path.join(watchDir, name));
}

const problemsButton = (page) => page.getByRole('button', { name: /^Problems( \d+)?$/ });
const panelOf = (page) => page.getByRole('region', { name: 'Problems', exact: true });
const noticeRow = (page, text) => panelOf(page).getByRole('listitem').filter({ hasText: text });
const counterOf = (page) =>
  page.locator('section', { has: page.getByRole('heading', { name: '2. Live Booklet Counter', exact: true }) });
const listOf = (page) => page.getByRole('region', { name: LIST_TITLE });
const banner = (page) => page.getByRole('alert');

/** Waits until the Problems button counts `n` notices (no number at all for none). */
function seeCount(page, n) {
  return page.getByRole('button', { name: n ? `Problems ${n}` : 'Problems', exact: true })
    .waitFor({ timeout: NOTICE_TIMEOUT_MS });
}

async function seeText(scope, text) {
  await scope.getByText(text, { exact: true }).first().waitFor({ timeout: NOTICE_TIMEOUT_MS });
}

/** The lines of text an element shows, blank ones left out. */
async function linesOf(locator) {
  return (await locator.innerText()).split('\n').map((line) => line.trim()).filter(Boolean);
}

const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);

/** The station's notices once `check(list)` holds for them. */
function noticesWhen(station, check, what) {
  return waitFor(async () => {
    const list = await invoke(station, 'list_notices');
    return check(list) ? list : null;
  }, { timeoutMs: NOTICE_TIMEOUT_MS, what });
}

/** Runs `act` and returns the station's answer to the command `name` that it caused. */
async function answerTo(page, name, act) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/invoke/${name}`, { timeout: 60_000 });
  await act();
  return answered;
}

/** The page's uncaught exceptions (refused commands log a console error of their own). */
function uncaught(page) {
  return pageErrors(page).filter((e) => e.startsWith('uncaught'));
}

// ---- tests ----

describe('problems panel', () => {
  test('a file that is not a page: in the banner and counted until dismissed, from the keyboard too', async (t) => {
    const station = await ownStation(t);
    const { watchDir } = await startBatch(station);
    const page = await openScreen(t, station);
    await seeCount(page, 0);

    await dropTextFile(watchDir, 'junk.jpg');
    await seeCount(page, 1);
    const [notice] = await noticesWhen(station, (l) => l.length === 1, 'one notice');
    assert.equal(notice.level, 'error');
    assert.equal(path.basename(notice.file), 'junk.jpg');
    // An error shows in the banner at once; the panel stays folded, the count tells.
    await banner(page).getByText(notice.message, { exact: true }).waitFor();
    assert.equal(await panelOf(page).isVisible(), false);

    // The Problems button is the page's first stop for Tab, and Enter opens the panel.
    await page.keyboard.press('Tab');
    assert.equal(await isFocused(problemsButton(page)), true);
    await page.keyboard.press('Enter');
    await panelOf(page).waitFor();
    assert.equal(await problemsButton(page).getAttribute('aria-expanded'), 'true');
    const row = noticeRow(page, 'junk.jpg');
    await seeText(row, notice.message);
    // Level, message, the file by its name alone (not the folders it lies in), time in IST.
    assert.deepEqual(await linesOf(row), ['Error', notice.message, 'junk.jpg', istDateText(notice.at), 'Dismiss']);
    await saveScreenshot(page, 'problems-error');

    // Tab reaches the notice's Dismiss button; Enter dismisses it at the station.
    await page.keyboard.press('Tab'); // Hide
    await page.keyboard.press('Tab');
    const dismiss = row.getByRole('button', { name: 'Dismiss' });
    assert.equal(await isFocused(dismiss), true);
    assert.deepEqual(await nextCommand(page, 'dismiss_notice', () => page.keyboard.press('Enter')), { id: notice.id });
    await seeCount(page, 0);
    await seeText(panelOf(page), 'No problems reported.');
    // The banner that told of it goes with it.
    await banner(page).waitFor({ state: 'hidden' });
    assert.deepEqual(await invoke(station, 'list_notices'), []);
    // The focus went with the last Dismiss button to the Problems button, not to the page.
    assert.equal(await isFocused(problemsButton(page)), true);
    // Escape inside the panel folds it and gives the focus back to its button.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Escape');
    await panelOf(page).waitFor({ state: 'hidden' });
    assert.equal(await isFocused(problemsButton(page)), true);
    assert.equal(await problemsButton(page).getAttribute('aria-expanded'), 'false');

    // A notice not dismissed comes back after a reload, from the station's list.
    await dropTextFile(watchDir, 'notes.jpg');
    await seeCount(page, 1);
    await page.reload();
    await ready(page);
    await seeCount(page, 1);
    await problemsButton(page).click();
    await noticeRow(page, 'notes.jpg').waitFor();
    assert.equal(await panelOf(page).getByRole('listitem').count(), 1);
    assert.deepEqual(pageErrors(page), []);
  });

  test('a warning is counted and listed, and stays out of the banner', async (t) => {
    const station = await ownStation(t);
    const { watchDir, outputDir, name } = await startBatch(station, { name: 'Log-Hall' });
    const page = await openScreen(t, station);
    // A folder where the batch's CSV log goes: the booklet is written, its logs are not.
    await mkdir(path.join(outputDir, name, 'scan-log.csv'), { recursive: true });
    await dropPage(watchDir, 'cover', 'QV-9201');
    await dropPage(watchDir, 'interior');
    await listOf(page).locator('tbody tr', { hasText: 'QV-9201' }).waitFor({ timeout: NOTICE_TIMEOUT_MS });
    const isLogs = (n) => n.code === 'logs_not_written';
    const notice = (await noticesWhen(station, (l) => l.some(isLogs), 'logs_not_written')).find(isLogs);
    assert.equal(notice.level, 'warning');

    await seeCount(page, 1);
    await problemsButton(page).click();
    const row = noticeRow(page, notice.message);
    await seeText(row, 'Warning');
    assert.equal(await banner(page).isVisible(), false);
    // Without a file, no file name line.
    assert.deepEqual(await linesOf(row), ['Warning', notice.message, istDateText(notice.at), 'Dismiss']);
    await saveScreenshot(page, 'problems-warning');
    assert.deepEqual(pageErrors(page), []);
  });

  test('notices not dismissed are listed again after the station restarts', async (t) => {
    // A data folder of the test's own, kept from one station to the next.
    const dataDir = await mkdtemp(path.join(tmpdir(), 'qv-notices-'));
    const stations = [];
    t.after(async () => {
      for (const station of stations) await station.stop();
      await rm(dataDir, { recursive: true, force: true });
    });
    const first = await startStation({ dataDir });
    stations.push(first);
    const { watchDir } = await startBatch(first);
    await dropTextFile(watchDir, 'first.jpg');
    await dropTextFile(watchDir, 'second.jpg');
    const before = await noticesWhen(first, (l) => l.length === 2, 'two notices');
    await first.stop();

    const second = await startStation({ dataDir });
    stations.push(second);
    const page = await openScreen(t, second);
    await seeCount(page, 2);
    await problemsButton(page).click();
    // Newest first, as the station keeps them.
    const shown = await panelOf(page).getByRole('listitem').locator('.notice-message').allInnerTexts();
    assert.deepEqual(shown, before.map((n) => n.message));
    for (const name of ['first.jpg', 'second.jpg']) await noticeRow(page, name).waitFor();
    assert.deepEqual(pageErrors(page), []);
  });

  test('notices never take the focus: typing and the scanning keys go on while they arrive', async (t) => {
    const station = await ownStation(t);
    const { watchDir } = await startBatch(station, { namingMode: 'manual_roll' });
    const page = await openScreen(t, station);
    const counter = counterOf(page);
    const box = counter.getByRole('textbox', { name: 'Manual file name' });
    await dropPage(watchDir, 'cover', 'QV-9101');
    await seeText(counter, 'Current Booklet (MANUAL)');

    await box.click();
    await box.pressSequentially('CS-1');
    await dropTextFile(watchDir, 'junk.jpg');
    await seeCount(page, 1);
    await box.pressSequentially('7');
    const caret = () => box.evaluate((el) => ({ focused: el === document.activeElement, value: el.value, at: el.selectionStart }));
    assert.deepEqual(await caret(), { focused: true, value: 'CS-17', at: 5 });
    await seeText(counter, 'CS-17');

    // Dismissed with the mouse; the focus is on a button of the panel then, and the scanning
    // keys still steer the booklet without pressing that button.
    await problemsButton(page).click();
    await noticeRow(page, 'junk.jpg').getByRole('button', { name: 'Dismiss' }).click();
    await seeCount(page, 0);
    assert.equal(await isFocused(problemsButton(page)), true);
    assert.deepEqual(await nextCommand(page, 'set_supplementary_count', () => page.keyboard.press('F2')), { count: 1 });
    await seeText(counter, '1 / 6');
    await page.keyboard.press('Enter');
    await nextCommand(page, 'force_close_booklet', () => page.keyboard.press('Space'));
    await seeText(counter, 'Waiting for first cover page image from CZUR Auto-Scan...');
    // Neither Enter nor Space folded the panel through its focused button.
    assert.equal(await panelOf(page).isVisible(), true);
    assert.equal(await problemsButton(page).getAttribute('aria-expanded'), 'true');
    assert.deepEqual(pageErrors(page), []);
  });

  test('a watch folder that goes away: the watcher stops, the error shows in the banner until dismissed', async (t) => {
    const station = await ownStation(t);
    const { watchDir } = await startBatch(station);
    const page = await openScreen(t, station);
    const counter = counterOf(page);
    await seeText(counter, 'WATCHING LIVE');

    await rm(watchDir, { recursive: true });
    await seeText(counter, 'IDLE');
    await page.getByRole('button', { name: 'Start Auto-Scan Watch' }).waitFor();
    const isGone = (n) => n.code === 'watch_folder_gone';
    const notice = (await noticesWhen(station, (l) => l.some(isGone), 'watch_folder_gone')).find(isGone);
    assert.equal(notice.level, 'error');
    await banner(page).getByText(notice.message).waitFor();
    await seeCount(page, 1);
    await saveScreenshot(page, 'problems-watch-folder-gone');

    // Dismissing the notice also takes its text out of the banner.
    await problemsButton(page).click();
    await noticeRow(page, notice.message).getByRole('button', { name: 'Dismiss' }).click();
    await banner(page).waitFor({ state: 'hidden' });
    await seeCount(page, 0);
    assert.deepEqual(pageErrors(page), []);
  });
});

describe('booklets not saved', () => {
  test('an output folder replaced by a file: the booklet shows "not saved" until a Retry writes it', async (t) => {
    const station = await ownStation(t);
    const { watchDir, outputDir, name } = await startBatch(station, { name: 'Unsaved-Hall' });
    const page = await openScreen(t, station);
    await rm(outputDir, { recursive: true, force: true });
    await writeFile(outputDir, 'a file where the output folder was\n');

    await dropPage(watchDir, 'cover', 'QV-9301');
    await dropPage(watchDir, 'interior');
    const unsaved = listOf(page).getByRole('listitem').filter({ hasText: 'QV-9301' });
    await seeText(unsaved, 'Not saved');
    const { unsavedBooklets } = await invoke(station, 'get_runtime_snapshot');
    assert.equal(unsavedBooklets.length, 1);
    const [entry] = unsavedBooklets;
    assert.equal(entry.identifier, 'QV-9301');
    await seeText(unsaved, entry.reason);
    await seeText(unsaved, `2 pages · batch ${name} · not written at ${istDateText(entry.failedAt)}`);
    await seeText(listOf(page), '1 booklet not saved');
    assert.equal(await listOf(page).locator('tbody tr', { hasText: 'QV-9301' }).count(), 0);

    // The failed write is an error notice: in the banner and in the panel.
    const notices = await noticesWhen(station, (l) => l.some((n) => n.bookletId === entry.id && n.level === 'error'),
      "the booklet's error notice");
    const notice = notices.find((n) => n.bookletId === entry.id && n.level === 'error');
    await banner(page).getByText(notice.message).waitFor();
    await page.getByRole('button', { name: /^Problems \d+$/ }).waitFor();
    await saveScreenshot(page, 'unsaved-booklet');

    // A retry while the folder is still a file: the station's text in the banner, the booklet stays.
    const retry = unsaved.getByRole('button', { name: 'Retry saving QV-9301' });
    const refused = await answerTo(page, 'retry_commit', () => retry.click());
    assert.notEqual(refused.status(), 200);
    await banner(page).getByText(await refused.text(), { exact: true }).waitFor();
    await seeText(unsaved, 'Not saved');

    // With the folder back, Retry writes it: it leaves the unsaved list, joins the table, and
    // the banner that told of its failure goes.
    await rm(outputDir);
    await mkdir(outputDir);
    const written = await answerTo(page, 'retry_commit', () => retry.click());
    assert.equal(written.status(), 200);
    await unsaved.waitFor({ state: 'detached' });
    await listOf(page).locator('tbody tr', { hasText: 'QV-9301' }).getByText('Saved Locally').waitFor();
    await banner(page).waitFor({ state: 'hidden' });
    const pdfs = (await filesUnder(outputDir)).map((f) => path.relative(outputDir, f)).filter((f) => f.endsWith('.pdf'));
    assert.deepEqual(pdfs, [path.join(name, 'QV-9301.pdf')]);
    assert.deepEqual((await invoke(station, 'get_runtime_snapshot')).unsavedBooklets, []);
    // The failure is settled: its notice leaves the panel, and the panel tells of the save.
    await noticesWhen(station, (l) => l.some((n) => n.code === 'booklet_saved' && n.bookletId === entry.id)
      && !l.some((n) => n.id === notice.id), 'the failure settled by the save');
    await problemsButton(page).click();
    await noticeRow(page, 'is saved now').waitFor();
    assert.equal(await noticeRow(page, notice.message).count(), 0);
    assert.deepEqual(recordInvokes(page).filter((c) => c.name === 'retry_commit').map((c) => c.args),
      [{ bookletId: entry.id }, { bookletId: entry.id }]);
    assert.deepEqual(uncaught(page), []);
  });
});

describe('a station without notices', () => {
  test('commands it does not know and a snapshot without unsavedBooklets leave the page working', async (t) => {
    const station = await ownStation(t);
    const page = await openScreen(t, station, async (p) => {
      // What a station from before notices answers.
      await p.route(/\/api\/invoke\/(list_notices|dismiss_notice|retry_commit)$/, (route) =>
        route.fulfill({ status: 404, contentType: 'text/plain; charset=utf-8', body: 'unknown command' }));
      await p.route(/\/api\/invoke\/(get_runtime_snapshot|start_batch_watch)$/, async (route) => {
        const response = await route.fetch();
        const json = await response.json();
        delete json.unsavedBooklets;
        await route.fulfill({ response, json });
      });
    });
    assert.equal(await problemsButton(page).count(), 0);

    // A batch started from the page scans as before.
    const watchDir = await mkdtemp(path.join(station.dir, 'watch-'));
    const form = page.getByRole('region', { name: '1. Batch & Booklet Rules' });
    const field = (label) => form.getByLabel(label, { exact: true });
    await field('CZUR Raw Watch Folder').fill(watchDir);
    await field('Merged PDF Output Folder').fill(path.join(station.dir, 'out'));
    await field('Main Booklet Pages').fill('2');
    await page.getByRole('button', { name: 'Start Auto-Scan Watch' }).click();
    const counter = counterOf(page);
    await seeText(counter, 'WATCHING LIVE');
    await dropPage(watchDir, 'cover', 'QV-9401');
    await seeText(counter, '1 / 2');
    await dropPage(watchDir, 'interior');
    await listOf(page).locator('tbody tr', { hasText: 'QV-9401' }).waitFor({ timeout: NOTICE_TIMEOUT_MS });

    // Asked once: the refresh after the start does not ask again.
    assert.equal(recordInvokes(page).filter((c) => c.name === 'list_notices').length, 1);
    assert.equal(await problemsButton(page).count(), 0);
    assert.equal(await banner(page).isVisible(), false);
    assert.equal(await listOf(page).getByRole('listitem').count(), 0);
    assert.deepEqual(uncaught(page), []);
  });
});
