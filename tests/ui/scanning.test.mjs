// The scanning screen against a real station: batches are started from here, real page
// photographs are dropped into the watch folder, and the page in Chromium is driven by the
// keys and buttons an operator uses. What the page sends is read from its own requests.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rename, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { launchBrowser, nextCommand, openPage, pageErrors, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { query } from './support/db.mjs';
import { filesUnder } from './support/files.mjs';
import { convert, dropPage } from './support/pages.mjs';
import { invoke, startBatchByCommand, startStation, waitFor } from './support/station.mjs';

const run = promisify(execFile);

let station;
let browser;
before(async () => {
  station = await startStation();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await station?.stop();
});

// ---- helpers ----

let batchNumber = 0;

/** Starts a batch from Node (3 main pages, 4 per supplementary sheet unless overridden). */
async function startBatch(overrides = {}) {
  const n = ++batchNumber;
  const { snapshot, args } = await startBatchByCommand(station, {
    name: `Scan-Test-${n}`,
    watchDir: path.join(station.dir, `watch-${n}`),
    outputDir: path.join(station.dir, `out-${n}`),
    mainPages: 3,
    ...overrides,
  });
  assert.equal(snapshot.watching, true);
  return { watchDir: args.watchDir, outputDir: args.outputDir };
}

/** The page, loaded and following the station's events. Closed when the test ends. */
async function openScreen(t, options) {
  const page = await openPage(browser, station.pageUrl, options);
  t.after(() => page.context().close());
  await page.locator('body[data-state="ready"]').waitFor();
  // The event stream is open once the reconnect pill is gone.
  await page.getByText('Reconnecting to station…').waitFor({ state: 'hidden' });
  return page;
}

const counterOf = (page) =>
  page.locator('section', { has: page.getByRole('heading', { name: '2. Live Booklet Counter', exact: true }) });
const previewOf = (page) =>
  page.locator('section', { has: page.getByRole('heading', { name: 'Live Page Validation Preview', exact: true }) });
const thumbsOf = (page) => previewOf(page).locator('button.thumb');

async function seeText(scope, text) {
  await scope.getByText(text, { exact: true }).first().waitFor();
}

/**
 * Runs `act` and returns the booklet commands the page sent meanwhile. A request of our own
 * sent from the page after `act` marks the end: every command `act` caused is sent before it.
 */
async function commandsDuring(page, act) {
  const invokes = recordInvokes(page);
  const start = invokes.length;
  await act();
  const fence = `fence-${start}`;
  await page.evaluate(async (title) => {
    await fetch('/api/invoke/pick_file', {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${sessionStorage.getItem('quorvane.token')}`,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify({ title, extension: 'none' }),
    });
  }, fence);
  const end = await waitFor(() => {
    const at = invokes.findIndex((c, i) => i >= start && c.name === 'pick_file' && c.args.title === fence);
    return at >= 0 ? at : null;
  }, { what: 'the fence request' });
  return invokes.slice(start, end).filter((c) => c.name !== 'list_booklets');
}



async function waitForFile(dir, name) {
  return waitFor(async () => (await filesUnder(dir)).find((f) => path.basename(f) === name),
    { what: `${name} under ${dir}`, timeoutMs: 30_000 });
}

/** A white page made by ImageMagick, renamed into the watch folder when complete. */
async function dropBlankPage(watchDir, name) {
  const stage = await mkdtemp(`${watchDir}.blank-`);
  const file = path.join(stage, name);
  await convert(['-size', '1200x1600', 'xc:white', file]);
  await rename(file, path.join(watchDir, name));
  await rm(stage, { recursive: true, force: true });
}

// ---- tests ----

describe('scanning screen', () => {
  test('idle: the counter invites a start and keys send nothing', async (t) => {
    const page = await openScreen(t);
    const counter = counterOf(page);
    await seeText(counter, 'IDLE');
    await seeText(counter, 'Click "Start Auto-Scan Watch" to begin continuous booklet capture.');
    await seeText(previewOf(page), 'No scanned page preview yet');
    await seeText(previewOf(page), 'Each newly captured page from CZUR ET18 Pro appears here immediately for visual QA.');
    await saveScreenshot(page, 'idle');
    const sent = await commandsDuring(page, async () => {
      for (const key of ['F2', 'Equal', 'Minus', 'Backspace', 'Space', 'Enter']) await page.keyboard.press(key);
    });
    assert.deepEqual(sent, []);
    assert.deepEqual(pageErrors(page), []);
  });

  test('counter, preview and thumbnails follow the pages, the keys steer the booklet', async (t) => {
    const { watchDir, outputDir } = await startBatch();
    const page = await openScreen(t);
    const counter = counterOf(page);
    const preview = previewOf(page);
    await seeText(counter, 'WATCHING LIVE');
    await seeText(counter, 'With Count');
    await seeText(counter, 'Waiting for first cover page image from CZUR Auto-Scan...');

    // Watching, but no booklet yet: no key reaches the station.
    const early = await commandsDuring(page, async () => {
      for (const key of ['F2', 'Equal', 'Backspace', 'Space']) await page.keyboard.press(key);
    });
    assert.deepEqual(early, []);

    await dropPage(watchDir, 'cover', 'QV-1001');
    await seeText(counter, 'QV-1001');
    await seeText(counter, 'Current Booklet (BARCODE)');
    await seeText(counter, '1 / 3');
    await seeText(counter, '3 main + 0×4 supp');
    await seeText(preview, 'Page 1 / 3');
    await seeText(preview, 'BARCODE: QV-1001');
    await seeText(preview, 'Active Booklet Pages (1) — click any thumbnail to inspect');
    assert.match(await counter.locator('.read-row', { hasText: 'Barcode on page 1' }).innerText(), /QV-1001/);
    assert.equal(await thumbsOf(page).nth(0).locator('[title="Barcode/OCR detected"]').count(), 1);
    assert.equal(await counter.getByRole('button', { name: 'F1: 0' }).getAttribute('aria-pressed'), 'true');

    // F2 announces one supplementary sheet, "+" a second: 3 + 2×4 pages expected.
    assert.deepEqual(await nextCommand(page, 'set_supplementary_count', () => page.keyboard.press('F2')), { count: 1 });
    await seeText(counter, '1 / 7');
    await seeText(counter, '3 main + 1×4 supp');
    assert.equal(await counter.getByRole('button', { name: 'F2: +1' }).getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await nextCommand(page, 'adjust_supplementary_count', () => page.keyboard.press('+')), { delta: 1 });
    await seeText(counter, '1 / 11');
    await seeText(counter, '(+8p)');
    const f3 = counter.getByRole('button', { name: 'F3: +2' });
    assert.equal(await f3.getAttribute('aria-pressed'), 'true');
    assert.equal(await f3.getAttribute('title'), 'Set 2 supplementary sheets (+8p)');
    assert.equal(await counter.getByRole('button', { name: 'F2: +1' }).getAttribute('aria-pressed'), 'false');

    // Thumbnails stay the same elements as pages arrive. A new thumbnail gets its picture
    // before it joins the row, so any write of a src seen in the row is a needless rewrite.
    await page.evaluate(() => {
      window.srcWrites = 0;
      const row = document.querySelector('#preview .thumbs');
      new MutationObserver((records) => {
        window.srcWrites += records.length;
      }).observe(row, { attributes: true, attributeFilter: ['src'], subtree: true });
      row.firstElementChild.dataset.marked = 'first';
    });
    await dropPage(watchDir, 'interior');
    await seeText(counter, '2 / 11');
    await seeText(preview, 'Page 2 / 11');
    await dropBlankPage(watchDir, 'blank-1.jpg');
    await seeText(counter, '3 / 11');
    await seeText(preview, 'Active Booklet Pages (3) — click any thumbnail to inspect');
    await seeText(preview, 'Blank Page Warning');
    assert.equal(await preview.getByText('BARCODE: QV-1001').isVisible(), false);
    const captions = await thumbsOf(page).locator('.thumb-caption').allInnerTexts();
    assert.deepEqual(captions, ['P1', 'P2', 'P3']);
    assert.equal(await thumbsOf(page).nth(2).locator('[title="Blank page warning"]').count(), 1);
    assert.equal(await thumbsOf(page).nth(1).locator('[title]').count(), 0);
    assert.equal(await thumbsOf(page).nth(0).getAttribute('data-marked'), 'first');
    assert.equal(await page.evaluate(() => window.srcWrites), 0);
    assert.equal(await thumbsOf(page).nth(2).getAttribute('aria-current'), 'true');
    await preview.getByRole('img', { name: 'Scanned page 3' }).waitFor();

    // A click on a thumbnail shows that page until the next event.
    await thumbsOf(page).nth(0).click();
    await seeText(preview, 'Page 1 / 11');
    await seeText(preview, 'BARCODE: QV-1001');
    assert.equal(await thumbsOf(page).nth(0).getAttribute('aria-current'), 'true');
    assert.equal(await preview.getByText('Blank Page Warning').isVisible(), false);
    await saveScreenshot(page, 'watching-with-booklet');
    await page.setViewportSize({ width: 1024, height: 700 });
    await saveScreenshot(page, 'watching-with-booklet-1024');
    await page.setViewportSize({ width: 1360, height: 860 });

    // Zoom shows the natural size in a taller, scrollable area; Fit returns.
    const stage = preview.locator('.preview-stage');
    assert.equal((await stage.boundingBox()).height, 320);
    await preview.getByRole('button', { name: 'Zoom' }).click();
    await preview.getByRole('button', { name: 'Fit' }).waitFor();
    assert.equal((await stage.boundingBox()).height, 420);
    await preview.getByRole('button', { name: 'Fit' }).click();
    await preview.getByRole('button', { name: 'Zoom' }).waitFor();
    assert.equal((await stage.boundingBox()).height, 320);

    // Backspace undoes the last page; the preview returns to the newest page.
    assert.deepEqual(await nextCommand(page, 'undo_last_page', () => page.keyboard.press('Backspace')), {});
    await seeText(counter, '2 / 11');
    await seeText(preview, 'Active Booklet Pages (2) — click any thumbnail to inspect');
    await seeText(preview, 'Page 2 / 11');

    // Enter does not close a counted booklet, nor press the button that has the focus;
    // Space forces it closed and its file is written.
    await page.evaluate(() => document.activeElement?.blur());
    assert.deepEqual(await commandsDuring(page, () => page.keyboard.press('Enter')), []);
    await counter.getByRole('button', { name: 'Undo Page (Backspace)' }).focus();
    assert.deepEqual(await commandsDuring(page, () => page.keyboard.press('Enter')), []);
    await page.evaluate(() => document.activeElement?.blur());
    await nextCommand(page, 'force_close_booklet', () => page.keyboard.press('Space'));
    await seeText(counter, 'Waiting for first cover page image from CZUR Auto-Scan...');
    await waitForFile(outputDir, 'QV-1001.pdf');
    assert.equal(await thumbsOf(page).count(), 0);
    assert.equal(await preview.getByText(/Active Booklet Pages/).isVisible(), false);
    // The last page seen stays in the preview, without a count to reach.
    await seeText(preview, 'Page 2');
    assert.deepEqual(pageErrors(page), []);
  });

  for (const { button, action, after: resolved } of [
    { button: 'Quarantine Short Booklet & Start Next', action: 'split_here', after: { identifier: 'QV-2002', pages: '1 / 3' } },
    { button: 'False Positive — Keep in Current Booklet', action: 'continue_current', after: { identifier: 'QV-2001', pages: '2 / 3' } },
  ]) {
    test(`a drift alert shows its panel until "${button}" resolves it`, async (t) => {
      const { watchDir, outputDir } = await startBatch();
      const page = await openScreen(t);
      const counter = counterOf(page);
      await dropPage(watchDir, 'cover', 'QV-2001');
      await seeText(counter, '1 / 3');
      // A second cover before the third page: stuck pages, the station holds it back.
      await dropPage(watchDir, 'cover', 'QV-2002');
      const heading = page.getByRole('heading', { name: 'Cover-Anchor Drift Detected — Auto-Commit Paused' });
      await heading.waitFor();
      await page.getByText("New cover barcode 'QV-2002' detected at page 2 of 3 for booklet 'QV-2001'. Possible stuck pages!").waitFor();
      if (action === 'split_here') await saveScreenshot(page, 'drift');

      const args = await nextCommand(page, 'resolve_drift', () => page.getByRole('button', { name: button }).click());
      assert.deepEqual(args, { action });
      await heading.waitFor({ state: 'hidden' });
      await seeText(counter, resolved.identifier);
      await seeText(counter, resolved.pages);
      if (action === 'split_here') await waitForFile(outputDir, 'QV-2001.pdf');
      else assert.deepEqual(await filesUnder(outputDir), []);
      assert.deepEqual(pageErrors(page), []);
    });
  }

  test('keys typed into a field of the page never reach the scanner', async (t) => {
    const { watchDir } = await startBatch();
    const page = await openScreen(t);
    await dropPage(watchDir, 'cover', 'QV-3001');
    await seeText(counterOf(page), '1 / 3');
    await page.evaluate(() => {
      const box = document.createElement('div');
      box.id = 'typing-fields';
      box.innerHTML = '<input aria-label="field input"><textarea aria-label="field textarea"></textarea>' +
        '<select aria-label="field select"><option>a</option></select>' +
        '<div contenteditable="true" aria-label="field editable" role="textbox">x</div>';
      document.body.prepend(box);
    });
    for (const name of ['field input', 'field textarea', 'field select', 'field editable']) {
      const sent = await commandsDuring(page, async () => {
        await page.getByLabel(name).focus();
        for (const key of ['F3', '+', 'Minus', 'Backspace', 'Space', 'Enter']) await page.keyboard.press(key);
        // Space or Enter may have opened the drop-down list; close it.
        await page.keyboard.press('Escape');
      });
      assert.deepEqual(sent, [], `keys in ${name}`);
    }
    // Once the focus leaves the fields, the same key works.
    await page.evaluate(() => document.activeElement.blur());
    assert.deepEqual(await nextCommand(page, 'set_supplementary_count', () => page.keyboard.press('F3')), { count: 2 });
    assert.deepEqual(pageErrors(page), []);
  });

  test('the supplementary count stays between 0 and 20, by key and by button', async (t) => {
    const { watchDir } = await startBatch();
    const page = await openScreen(t);
    const counter = counterOf(page);
    await dropPage(watchDir, 'cover', 'QV-4001');
    await seeText(counter, '1 / 3');
    const plus = counter.getByRole('button', { name: 'Increase supplementary count' });
    const minus = counter.getByRole('button', { name: 'Decrease supplementary count' });

    assert.equal(await minus.isDisabled(), true);
    assert.deepEqual(await nextCommand(page, 'adjust_supplementary_count', () => page.keyboard.press('Minus')), { delta: -1 });
    assert.equal((await invoke(station, 'get_runtime_snapshot')).activeBooklet.supplementaryCount, 0);

    await invoke(station, 'set_supplementary_count', { count: 19 });
    await seeText(counter, '1 / 79');
    assert.deepEqual(await nextCommand(page, 'adjust_supplementary_count', () => plus.click()), { delta: 1 });
    await seeText(counter, '1 / 83');
    await seeText(counter, '3 main + 20×4 supp');
    for (const press of [() => page.keyboard.press('+'), () => page.keyboard.press('Equal'), () => plus.click()]) {
      assert.deepEqual(await nextCommand(page, 'adjust_supplementary_count', press), { delta: 1 });
      assert.equal((await invoke(station, 'get_runtime_snapshot')).activeBooklet.supplementaryCount, 20);
    }
    assert.equal(await minus.isDisabled(), false);
    assert.deepEqual(await nextCommand(page, 'adjust_supplementary_count', () => minus.click()), { delta: -1 });
    await seeText(counter, '1 / 79');
    assert.deepEqual(await nextCommand(page, 'set_supplementary_count', () => counter.getByRole('button', { name: 'F5: +4' }).click()), { count: 4 });
    await seeText(counter, '1 / 19');
    assert.deepEqual(await nextCommand(page, 'set_supplementary_count', () => page.keyboard.press('F1')), { count: 0 });
    await seeText(counter, '1 / 3');
    assert.equal(await minus.isDisabled(), true);
    assert.deepEqual(pageErrors(page), []);
  });

  test('without count, encrypted and numbered: the next file name, Enter saves, F-keys do nothing', async (t) => {
    const keyDir = path.join(station.dir, 'keys');
    await run(path.join(process.env.QV_BUILD_DIR, 'qvenc'),
      ['keygen', '--key-id', 'K-EX', '--org-name', 'Exam Org', '--out', keyDir], { timeout: 60_000 });
    await invoke(station, 'import_encryption_key_file', { filePath: path.join(keyDir, 'K-EX.qvkey') });
    const { watchDir, outputDir } = await startBatch({
      scanMode: 'without_count', namingMode: 'auto_sequence', sequencePrefix: 'EX-', sequenceNext: 12,
      outputFormat: 'qvenc', encryptionKeyId: 'K-EX', mainPages: 0, supplementaryPages: 0,
    });
    const page = await openScreen(t);
    const counter = counterOf(page);
    await seeText(counter, 'Without Count');
    await seeText(counter, '.qvenc');
    await seeText(counter, 'EX-012.qvenc');
    assert.match(await counter.locator('.next-file').innerText(), /^Next file: EX-012\.qvenc$/);

    await dropPage(watchDir, 'cover', 'QV-5001');
    await seeText(counter, 'Current Booklet (SEQUENCE)');
    await seeText(counter, 'EX-012');
    await dropPage(watchDir, 'interior');
    await seeText(counter, '2p');
    await seeText(counter, 'Continuous capture · 1 main booklet');
    await seeText(previewOf(page), 'Page 2');
    assert.equal(await counter.getByRole('button', { name: 'F2: +1' }).isVisible(), false);
    assert.equal(await counter.getByRole('button', { name: 'Force Finish (Space)' }).isVisible(), false);
    await counter.getByRole('button', { name: 'Save Booklet (Enter / Space)' }).waitFor();

    const ignored = await commandsDuring(page, async () => {
      for (const key of ['F1', 'F2', 'F5', '+', 'Equal', 'Minus']) await page.keyboard.press(key);
    });
    assert.deepEqual(ignored, []);

    await nextCommand(page, 'force_close_booklet', () => page.keyboard.press('Enter'));
    await waitForFile(outputDir, 'EX-012.qvenc');
    await seeText(counter, 'EX-013.qvenc');
    assert.deepEqual(pageErrors(page), []);
  });

  test('after a stop the booklet stays on screen but the keys rest', async (t) => {
    const { watchDir } = await startBatch();
    const page = await openScreen(t);
    const counter = counterOf(page);
    await dropPage(watchDir, 'cover', 'QV-6001');
    await seeText(counter, '1 / 3');
    await invoke(station, 'stop_batch_watch');
    await seeText(counter, 'IDLE');
    await seeText(counter, 'QV-6001');
    const sent = await commandsDuring(page, async () => {
      for (const key of ['F2', '+', 'Backspace', 'Space']) await page.keyboard.press(key);
    });
    assert.deepEqual(sent, []);
    assert.deepEqual(pageErrors(page), []);
  });

  test('the manual name box keeps focus and caret while every keystroke is sent whole', async (t) => {
    const { watchDir } = await startBatch({ namingMode: 'manual_roll' });
    const page = await openScreen(t);
    const counter = counterOf(page);
    const box = counter.getByRole('textbox', { name: 'Manual file name' });
    await seeText(counter, 'Typed name');
    assert.equal(await box.getAttribute('placeholder'), 'Type the file name, for example CS-2026-001');
    assert.equal(await counter.getByRole('button', { name: 'Clear' }).isVisible(), false);

    await box.click();
    const invokes = recordInvokes(page);
    const start = invokes.length;
    await box.pressSequentially('CS-20', { delay: 40 });
    // A page arrives while the operator types: the booklet opens under the name so far.
    await dropPage(watchDir, 'cover', 'QV-7001');
    await seeText(counter, 'Current Booklet (MANUAL)');
    await box.pressSequentially('26-001', { delay: 40 });
    await seeText(counter, 'CS-2026-001');
    const typed = 'CS-2026-001';
    const rolls = await waitFor(() => {
      const sent = invokes.slice(start).filter((c) => c.name === 'set_active_roll_number').map((c) => c.args.roll);
      return sent.length >= typed.length ? sent : null;
    }, { what: 'one command per keystroke' });
    assert.deepEqual(rolls, [...typed].map((_, i) => typed.slice(0, i + 1)));
    const caret = () => page.evaluate(() => {
      const el = document.activeElement;
      return { label: el.labels?.[0]?.textContent, value: el.value, at: el.selectionStart };
    });
    assert.deepEqual(await caret(), { label: 'Manual file name', value: typed, at: typed.length });

    // Editing in the middle keeps the caret where the operator put it.
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await nextCommand(page, 'set_active_roll_number', () => page.keyboard.type('X')), { roll: 'CS-2026-0X01' });
    await seeText(counter, 'CS-2026-0X01');
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(await caret(), { label: 'Manual file name', value: 'CS-2026-0X01', at: 10 });

    // Enter sends the name and leaves the box.
    assert.deepEqual(await nextCommand(page, 'set_active_roll_number', () => page.keyboard.press('Enter')), { roll: 'CS-2026-0X01' });
    assert.equal(await box.evaluate((el) => el === document.activeElement), false);

    // Clear empties the box and the booklet falls back to its placeholder name.
    assert.deepEqual(await nextCommand(page, 'set_active_roll_number', () => counter.getByRole('button', { name: 'Clear' }).click()), { roll: '' });
    await seeText(counter, 'UNREAD-0001');
    assert.equal(await box.inputValue(), '');
    assert.deepEqual(pageErrors(page), []);
  });
});

describe('manual name across booklets', () => {
  test('a new booklet empties the box the operator is still in, so the old name is not sent again', async (t) => {
    const { watchDir } = await startBatch({ namingMode: 'manual_roll' });
    const page = await openScreen(t);
    const counter = counterOf(page);
    const box = counter.getByRole('textbox', { name: 'Manual file name' });
    await dropPage(watchDir, 'cover', 'QV-8001');
    await seeText(counter, 'Current Booklet (MANUAL)');
    await box.click();
    await nextCommand(page, 'set_active_roll_number', () => box.pressSequentially('CS-1'));
    await seeText(counter, 'CS-1');

    // The booklet fills up and closes by itself while the focus stays in the box; the next
    // cover page opens a new booklet.
    await dropPage(watchDir, 'interior');
    await dropPage(watchDir, 'interior');
    await dropPage(watchDir, 'cover', 'QV-8002');
    await seeText(counter, 'QV-8002');
    assert.equal(await box.evaluate((el) => el === document.activeElement), true);
    assert.equal(await box.inputValue(), '');
    // Leaving the box sends what it holds now: nothing of the last student's name.
    assert.deepEqual(await nextCommand(page, 'set_active_roll_number', () => box.blur()), { roll: '' });
    assert.deepEqual(pageErrors(page), []);
  });
});

describe('connection to the station', () => {
  test("a failed first read shows the station's text in the error banner until dismissed", async (t) => {
    // With its cached question papers gone from the database the pairing status cannot be read.
    const own = await startStation();
    t.after(() => own.stop());
    await query(own.dataDir, 'DROP TABLE cached_papers');
    const context = await browser.newContext({ viewport: { width: 1360, height: 860 } });
    t.after(() => context.close());
    const page = await context.newPage();
    const failed = page.waitForResponse((r) => r.url().endsWith('/api/invoke/get_pairing_status'));
    await page.goto(own.pageUrl);
    const response = await failed;
    assert.notEqual(response.status(), 200);
    const text = await response.text();
    const banner = page.getByRole('alert');
    await banner.getByText(text, { exact: true }).waitFor();
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await banner.waitFor({ state: 'hidden' });
  });

  test('a dropped event stream shows the reconnecting pill', async (t) => {
    const own = await startStation();
    t.after(() => own.stop());
    const page = await openPage(browser, own.pageUrl);
    t.after(() => page.context().close());
    await page.locator('body[data-state="ready"]').waitFor();
    const pill = page.getByText('Reconnecting to station…');
    await pill.waitFor({ state: 'hidden' });
    assert.equal(await page.getByText('Browser Preview Mode').isVisible(), false);
    await own.stop();
    await pill.waitFor();
  });
});
