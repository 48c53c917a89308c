// The totals strip and the booklet list against a real station: booklets written into its
// scanner.db, and pages dropped into a running batch's watch folder.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage, pageErrors, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { insertBatch, insertBooklet } from './support/db.mjs';
import { dropPage } from './support/pages.mjs';
import { invoke, startStation, waitFor } from './support/station.mjs';

const LIST_TITLE = '3. Digitized Booklets (Local PDF Output)';
const EMPTY_TEXT = 'No digitized booklets in this view yet.';

// Colours by meaning, as the page's palette computes them.
const GREEN = 'rgb(4, 120, 87)';
const AMBER = 'rgb(180, 83, 9)';
const RED = 'rgb(185, 28, 28)';
const INDIGO = 'rgb(67, 56, 202)';

async function openList(browser, station, options) {
  const page = await openPage(browser, station.pageUrl, options);
  await page.locator('body[data-state="ready"]').waitFor({ timeout: 15_000 });
  return page;
}

const listOf = (page) => page.getByRole('region', { name: LIST_TITLE });

/** The value of a totals card. */
async function total(page, label) {
  const text = await page.getByRole('group', { name: label, exact: true }).innerText();
  return text.trim().split('\n').at(-1).trim();
}

async function totals(page) {
  return {
    booklets: await total(page, 'Total Booklets Scanned'),
    main: await total(page, 'Total Main Booklets'),
    supplementaries: await total(page, 'Total Supplementaries Attached'),
    pages: await total(page, 'Total Pages Scanned'),
  };
}

/** The rows of the table as the operator reads them, with each cell's look. */
function rows(page) {
  return listOf(page).locator('tbody tr').evaluateAll((trs) => trs.map((tr) => {
    const [identifier, format, pages, size, date, status] = [...tr.cells];
    const colour = (e) => (e ? getComputedStyle(e).color : null);
    const lines = identifier.innerText.split('\n').map((l) => l.trim()).filter(Boolean);
    const idStyle = getComputedStyle(identifier.firstElementChild);
    return {
      identifier: lines[0],
      notes: lines.slice(1).map((text) => {
        const line = [...identifier.children].find((c) => c.innerText.trim() === text);
        return { text, colour: colour(line) };
      }),
      idBoldMono: Number(idStyle.fontWeight) >= 700 && /mono/i.test(idStyle.fontFamily),
      format: format.textContent,
      formatLock: format.querySelector('svg') !== null,
      formatColour: colour(format.firstElementChild),
      pages: pages.textContent,
      size: size.textContent,
      date: date.textContent,
      status: status.textContent,
      statusIcon: status.querySelector('svg') !== null,
      statusColour: colour(status.firstElementChild),
    };
  }));
}

const identifiers = async (page) => (await rows(page)).map((r) => r.identifier);
const batchChoice = (page) => listOf(page).getByRole('combobox', { name: 'Batch' });
const tab = (page, name) => listOf(page).getByRole('button', { name: new RegExp(`^${name} \\(\\d+\\)$`) });

describe('booklet list', () => {
  let station;
  let browser;
  let physics;
  let chemistry;

  before(async () => {
    station = await startStation();
    browser = await launchBrowser();
    const { dataDir } = station;
    chemistry = await insertBatch(dataDir, { name: 'Chem-B', outputFormat: 'qvenc', createdAt: '2026-03-04T08:00:00+00:00' });
    physics = await insertBatch(dataDir, { name: 'Physics-A', createdAt: '2026-03-04T09:00:00+00:00' });
    const booklet = (fields) => insertBooklet(dataDir, { batchId: physics, mainPages: 40, ...fields });
    await booklet({
      identifier: 'QV-2001', status: 'synced', createdAt: '2026-03-04T23:59:30+00:00',
      fileSizeBytes: 3250000, actualPages: 40,
    });
    await booklet({
      identifier: 'QV-2002', status: 'quarantine', quarantineReason: 'Cover page turned up after 30 pages',
      createdAt: '2026-03-05T06:30:00+00:00', actualPages: 30,
    });
    await booklet({
      identifier: 'QV-2003', status: 'failed', syncAttempts: 3, lastSyncError: 'upload failed: 503 Service Unavailable',
      outputFormat: 'qvenc', createdAt: '2026-03-05T08:00:00.123456+00:00', fileSizeBytes: 1048576, actualPages: 40,
    });
    await booklet({
      identifier: 'QV-2004', status: 'ready', supplementaryCount: 2, supplementaryPages: 4,
      createdAt: '2026-03-05T09:15:45+00:00', fileSizeBytes: 0, actualPages: 48,
    });
    await booklet({ identifier: 'QV-2005', status: 'archived', createdAt: '2026-03-05T10:00:00+00:00', actualPages: 40 });
    await insertBooklet(dataDir, {
      batchId: chemistry, identifier: 'CH-0001', status: 'ready', outputFormat: 'qvenc', mainPages: 24,
      actualPages: 24, fileSizeBytes: 5242880, createdAt: '2026-03-04T08:30:00+00:00',
    });
  });
  after(async () => {
    await browser?.close();
    await station?.stop();
  });

  test('rows show identifier, format, pages, size, IST time and status, newest first', async (t) => {
    const page = await openList(browser, station);
    t.after(() => page.context().close());
    await waitFor(async () => (await identifiers(page)).length === 5, { what: 'five rows' });

    const note = (text, colour) => ({ text, colour });
    const expected = [
      { identifier: 'QV-2005', notes: [], format: '.pdf', pages: '40/40', size: '—', date: '05/03/2026 03:30:00 pm', status: 'Saved Locally', statusIcon: false, statusColour: INDIGO },
      { identifier: 'QV-2004', notes: [], format: '.pdf', pages: '48/48+2s', size: '—', date: '05/03/2026 02:45:45 pm', status: 'Saved Locally', statusIcon: false, statusColour: INDIGO },
      { identifier: 'QV-2003', notes: [note('upload failed: 503 Service Unavailable', RED)], format: ' .qvenc', pages: '40/40', size: '1.0 MB', date: '05/03/2026 01:30:00 pm', status: 'Failed (3)', statusIcon: false, statusColour: RED },
      { identifier: 'QV-2002', notes: [note('Cover page turned up after 30 pages', AMBER)], format: '.pdf', pages: '30/40', size: '—', date: '05/03/2026 12:00:00 pm', status: ' Quarantine', statusIcon: true, statusColour: AMBER },
      { identifier: 'QV-2001', notes: [], format: '.pdf', pages: '40/40', size: '3.1 MB', date: '05/03/2026 05:29:30 am', status: ' Synced', statusIcon: true, statusColour: GREEN },
    ];
    const shown = await rows(page);
    for (const [i, want] of expected.entries()) {
      const got = shown[i];
      for (const key of Object.keys(want)) assert.deepEqual(got[key], want[key], `${want.identifier} ${key}`);
      assert.equal(got.idBoldMono, true, `${want.identifier} in bold fixed-width type`);
      assert.equal(got.formatLock, want.format === ' .qvenc', `${want.identifier} lock`);
      assert.equal(got.formatColour, want.format === ' .qvenc' ? GREEN : 'rgb(100, 116, 139)', `${want.identifier} badge`);
    }

    assert.deepEqual(await totals(page), { booklets: '5', main: '5', supplementaries: '2', pages: '198' });
    assert.equal(await listOf(page).getByText(/^Saved: /).textContent(), 'Saved: 1 · Quarantine: 1 · Log: scan-log.csv');
    assert.deepEqual(await batchChoice(page).locator('option').allTextContents(),
      ['Physics-A (.pdf)', 'Chem-B (.qvenc)']);
    await saveScreenshot(page, 'list-with-quarantine');
    await page.setViewportSize({ width: 1024, height: 700 });
    await saveScreenshot(page, 'list-with-quarantine-1024');
    assert.deepEqual(pageErrors(page), []);
  });

  test('filter tabs count and show their booklets; an unknown status is only under All', async (t) => {
    const page = await openList(browser, station);
    t.after(() => page.context().close());
    await waitFor(async () => (await identifiers(page)).length === 5, { what: 'five rows' });

    const cases = [
      { tab: 'Quarantine', label: 'Quarantine (1)', shown: ['QV-2002'] },
      { tab: 'Pending', label: 'Pending (2)', shown: ['QV-2004', 'QV-2003'] },
      { tab: 'Synced', label: 'Synced (1)', shown: ['QV-2001'] },
      { tab: 'All', label: 'All (5)', shown: ['QV-2005', 'QV-2004', 'QV-2003', 'QV-2002', 'QV-2001'] },
    ];
    for (const c of cases) {
      await tab(page, c.tab).click();
      assert.equal(await tab(page, c.tab).textContent(), c.label);
      assert.equal(await tab(page, c.tab).getAttribute('aria-pressed'), 'true', c.tab);
      assert.deepEqual(await identifiers(page), c.shown, c.tab);
      assert.equal(await listOf(page).getByText(EMPTY_TEXT).isVisible(), false);
    }
    // Filters change what is shown, never the totals.
    assert.equal(await total(page, 'Total Booklets Scanned'), '5');
  });

  test('the batch drop-down switches lists while idle; a reload re-creates no row', async (t) => {
    const page = await openList(browser, station);
    t.after(() => page.context().close());
    await waitFor(async () => (await identifiers(page)).length === 5, { what: 'five rows' });

    // The same rows after Refresh: the very same elements, not copies.
    const firstRow = await listOf(page).locator('tbody tr').first().elementHandle();
    const loads = () => recordInvokes(page).filter((c) => c.name === 'list_booklets').length;
    const before = loads();
    await listOf(page).getByRole('button', { name: 'Refresh' }).click();
    await waitFor(() => loads() > before, { what: 'list_booklets after Refresh' });
    await waitFor(async () => (await identifiers(page)).length === 5, { what: 'rows after Refresh' });
    assert.equal(await firstRow.evaluate((tr, n) => tr.isConnected && tr.parentNode.rows[0] === tr), true);

    // A booklet written since: it comes on top, the others stay the elements they were.
    await insertBooklet(station.dataDir, {
      batchId: physics, identifier: 'QV-2006', status: 'ready', mainPages: 40, actualPages: 40,
      createdAt: '2026-03-05T11:00:00+00:00',
    });
    await listOf(page).getByRole('button', { name: 'Refresh' }).click();
    await waitFor(async () => (await identifiers(page))[0] === 'QV-2006', { what: 'the new booklet on top' });
    assert.equal(await firstRow.evaluate((tr) => tr.isConnected && tr.parentNode.rows[1] === tr), true);
    assert.equal(await total(page, 'Total Booklets Scanned'), '6');

    await tab(page, 'Quarantine').click();
    await batchChoice(page).selectOption({ label: 'Chem-B (.qvenc)' });
    // The request is recorded once it leaves the page, a moment after the choice.
    await waitFor(() => recordInvokes(page).findLast((c) => c.name === 'list_booklets').args.batchId === chemistry,
      { what: 'list_booklets for the chosen batch' });
    await listOf(page).getByText(EMPTY_TEXT, { exact: true }).waitFor();
    await waitFor(async () => (await total(page, 'Total Booklets Scanned')) === '1', { what: 'Chem-B totals' });
    assert.equal(await tab(page, 'Quarantine').textContent(), 'Quarantine (0)');
    await tab(page, 'All').click();
    const [chem] = await rows(page);
    assert.deepEqual([chem.identifier, chem.format, chem.pages, chem.size, chem.status],
      ['CH-0001', ' .qvenc', '24/24', '5.0 MB', 'Saved Locally']);
    assert.equal(await listOf(page).getByText(/^Saved: /).textContent(), 'Saved: 1 · Quarantine: 0 · Log: scan-log.csv');

    await batchChoice(page).selectOption({ label: 'Physics-A (.pdf)' });
    await waitFor(async () => (await identifiers(page)).length === 6, { what: 'Physics-A again' });
  });
});

describe('totals of a running batch', () => {
  test('three booklets of 40, 44 and 36 pages and an open booklet of 5 make 125 pages', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const browser = await launchBrowser();
    t.after(() => browser.close());
    const watchDir = path.join(station.dir, 'watch');
    const outputDir = path.join(station.dir, 'out');
    await mkdir(watchDir, { recursive: true });
    // Listed first, but the running batch is the one shown.
    await insertBatch(station.dataDir, { name: 'Later batch', createdAt: '2099-01-01T00:00:00+00:00' });

    const started = await invoke(station, 'start_batch_watch', {
      args: {
        name: 'Running', watchDir, outputDir, questionPaperId: '', scanningCenterId: '',
        scanMode: 'with_count', namingMode: 'auto_barcode', sequencePrefix: 'BOOKLET-', sequenceNext: 1,
        mainPages: 40, supplementaryPages: 4, jpegDpi: 150, jpegQuality: 60, outputFormat: 'pdf',
        encryptionKeyId: null,
      },
    });
    const batchId = started.activeBatch.id;
    for (const [i, pages] of [40, 44, 36].entries()) {
      await insertBooklet(station.dataDir, {
        batchId, identifier: `RUN-${i + 1}`, status: 'ready', mainPages: 40, expectedPages: 40, actualPages: pages,
        createdAt: `2026-03-05T0${i + 1}:00:00+00:00`,
      });
    }

    const page = await openList(browser, station);
    await waitFor(async () => (await total(page, 'Total Pages Scanned')) === '120', { what: '120 pages before the open booklet' });
    const choice = batchChoice(page);
    assert.equal(await choice.inputValue(), batchId, 'the running batch is the one shown');
    assert.equal(await choice.isDisabled(), true, 'no browsing while a batch runs');

    await dropPage(watchDir, 'cover', 'QV-7001');
    for (let i = 0; i < 4; i++) await dropPage(watchDir, 'interior');
    await waitFor(async () => (await invoke(station, 'get_runtime_snapshot')).activeBooklet?.pages.length === 5,
      { timeoutMs: 60_000, what: 'five pages in the open booklet' });
    await waitFor(async () => (await total(page, 'Total Pages Scanned')) === '125', { what: '125 pages on the page' });
    assert.deepEqual(await totals(page), { booklets: '3', main: '3', supplementaries: '0', pages: '125' });
    assert.deepEqual(await identifiers(page), ['RUN-3', 'RUN-2', 'RUN-1']);

    await invoke(station, 'stop_batch_watch');
    await waitFor(() => choice.isEnabled(), { what: 'the drop-down free again' });
    assert.deepEqual(pageErrors(page), []);
  });
});
