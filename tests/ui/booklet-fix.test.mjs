// Putting a written booklet right from the booklet list, against a real station: booklets
// written without a name (UNREAD-0001, …) in a roll-number batch with a candidate list,
// renamed by keyboard alone to typed text or to a candidate chosen in the dialog; a refusal
// kept in the dialog in the station's words; the file opened from a browser (and from the
// station's window); set aside and restored through the row's buttons.
import assert from 'node:assert/strict';
import { access, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  launchBrowser, nextCommand, openPage, openScreen, pageErrors, recordInvokes, saveScreenshot,
} from './support/browser.mjs';
import { insertBooklet } from './support/db.mjs';
import { filesUnder } from './support/files.mjs';
import { dropPage } from './support/pages.mjs';
import { InvokeError, invoke, startBatchByCommand, startStation, waitFor } from './support/station.mjs';

const LIST_TITLE = '3. Digitized Booklets (Local PDF Output)';
const NO_ROLL_NUMBER = 'Roll number was not found on the first page.';
const CANDIDATES = [
  ['RA2011003010122', 'Asha Rao'],
  ['RA2011003010123', 'Bilal Khan'],
  ['RA2011003010124', 'Chitra Menon'],
  ['21BCE0001', 'Dev Patel'],
];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/**
 * A station watching the roll-number batch "Hall-F" (2 main pages) with the candidate list
 * attached and `count` booklets written from pages without a roll number: UNREAD-0001, … in
 * quarantine. Stopped when the test ends. Resolves the station, the batch id, its start
 * arguments and the written booklets as list_booklets gives them (newest first).
 */
async function stationWithUnnamed(t, count) {
  const station = await startStation();
  t.after(() => station.stop());
  const { snapshot, args } = await startBatchByCommand(station, { name: 'Hall-F', namingMode: 'roll_number' });
  const batchId = snapshot.activeBatch.id;
  const list = path.join(station.dir, 'hall.csv');
  await writeFile(list, ['Roll Number,Name', ...CANDIDATES.map((c) => c.join(','))].join('\n') + '\n');
  await invoke(station, 'set_candidate_list', { batchId, filePath: list });
  for (let i = 0; i < count; i++) {
    await dropPage(args.watchDir, 'interior');
    await dropPage(args.watchDir, 'interior');
  }
  const booklets = await waitFor(async () => {
    const rows = await invoke(station, 'list_booklets', { batchId });
    return rows.length === count ? rows : null;
  }, { timeoutMs: 60_000, what: `${count} booklets written` });
  const expected = Array.from({ length: count }, (_, i) => `UNREAD-${String(count - i).padStart(4, '0')}`);
  assert.deepEqual(booklets.map((b) => [b.identifier, b.status, b.quarantineReason]),
    expected.map((identifier) => [identifier, 'quarantine', NO_ROLL_NUMBER]));
  return { station, batchId, args, booklets };
}

const listOf = (page) => page.getByRole('region', { name: LIST_TITLE });
const totalsOf = (page) => page.getByRole('region', { name: 'Totals' });
const tab = (page, name) => listOf(page).getByRole('button', { name: new RegExp(`^${name} \\(\\d+\\)$`) });
const rowButton = (page, name) => listOf(page).getByRole('button', { name, exact: true });
const renameDialog = (page) => page.getByRole('dialog', { name: /^Rename booklet / });
const sent = (page, name) => recordInvokes(page).filter((c) => c.name === name).map((c) => c.args);

/** Each row of the table as shown: its identifier and its status pill. */
function rows(page) {
  return listOf(page).locator('tbody tr').evaluateAll((trs) => trs.map((tr) => ({
    identifier: tr.cells[0].innerText.split('\n')[0].trim(),
    status: tr.cells[5].innerText.trim(),
  })));
}

async function waitForRows(page, expected, what) {
  let last;
  await waitFor(async () => {
    last = await rows(page);
    return JSON.stringify(last) === JSON.stringify(expected);
  }, { what: `${what} (last seen ${JSON.stringify(last)})` });
}

async function total(page, label) {
  const text = await page.getByRole('group', { name: label, exact: true }).innerText();
  return text.trim().split('\n').at(-1).trim();
}

/** The accessible name of the focused element (its aria-label, else its text). */
function focusedName(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    return e?.getAttribute('aria-label') ?? e?.textContent?.trim() ?? null;
  });
}

async function exists(file) {
  try {
    await access(file);
    return true;
  } catch {
    return false;
  }
}

/** The batch's booklet with `id` as the station lists it now. */
async function bookletRow(station, batchId, id) {
  return (await invoke(station, 'list_booklets', { batchId })).find((b) => b.id === id);
}

// A refused command is logged by the browser as a failed resource load; nothing else may be.
const unexpectedErrors = (page) => pageErrors(page).filter((e) => !/the server responded with a status of 4\d\d/.test(e));

describe('renaming a booklet', () => {
  test('by keyboard alone: Tab to Rename, Enter, the new name, Enter', async (t) => {
    const { station, batchId, booklets } = await stationWithUnnamed(t, 2);
    const [second, first] = booklets;
    const page = await openScreen(t, browser, station);
    await waitForRows(page, [
      { identifier: 'UNREAD-0002', status: 'Quarantine' },
      { identifier: 'UNREAD-0001', status: 'Quarantine' },
    ], 'both unnamed booklets listed');
    assert.equal(await tab(page, 'Quarantine').textContent(), 'Quarantine (2)');
    await totalsOf(page).getByText('0 of 4 candidates scanned', { exact: true }).waitFor();

    // From the last filter tab, Tab walks the rows' buttons in order.
    await tab(page, 'Set aside').focus();
    const walked = [];
    while (walked.at(-1) !== 'Rename UNREAD-0001' && walked.length < 12) {
      await page.keyboard.press('Tab');
      walked.push(await focusedName(page));
    }
    assert.deepEqual(walked, [
      'Rename UNREAD-0002', 'Set aside UNREAD-0002', 'Open UNREAD-0002', 'Rename UNREAD-0001',
    ]);

    await page.keyboard.press('Enter');
    const dialog = renameDialog(page);
    await dialog.waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Rename booklet UNREAD-0001', exact: true }).isVisible(), true);
    // The whole identifier is selected in the field, so typing replaces it.
    assert.deepEqual(await page.evaluate(() => {
      const e = document.activeElement;
      const label = e.labels?.[0]?.textContent;
      return { role: e.getAttribute('role'), label, value: e.value, start: e.selectionStart, end: e.selectionEnd };
    }), { role: 'combobox', label: 'New identifier', value: 'UNREAD-0001', start: 0, end: 'UNREAD-0001'.length });

    await page.keyboard.type('RA2011003010123');
    // The typed roll number is a candidate's, and offered; Enter without a mark takes the text.
    await dialog.getByRole('option', { name: /RA2011003010123/ }).waitFor();
    await saveScreenshot(page, 'rename-typed');
    const args = await nextCommand(page, 'rename_booklet', () => page.keyboard.press('Enter'));
    assert.deepEqual(args, { bookletId: first.id, identifier: 'RA2011003010123' });

    await dialog.waitFor({ state: 'hidden' });
    await waitForRows(page, [
      { identifier: 'UNREAD-0002', status: 'Quarantine' },
      { identifier: 'RA2011003010123', status: 'Saved Locally' },
    ], 'the renamed booklet out of quarantine');
    await waitFor(async () => (await tab(page, 'Quarantine').textContent()) === 'Quarantine (1)', { what: 'Quarantine (1)' });
    assert.equal(await listOf(page).getByText(/^Saved: /).textContent(), 'Saved: 1 · Quarantine: 1 · Log: scan-log.csv');
    assert.equal(await total(page, 'Total Booklets Scanned'), '2');
    await waitFor(async () => (await focusedName(page)) === 'Rename RA2011003010123', { what: 'the focus back on the row' });
    // The roll call follows: one candidate scanned, the others still missing.
    await totalsOf(page).getByText('1 of 4 candidates scanned', { exact: true }).waitFor();
    const rollCall = page.locator('section', { has: page.getByRole('heading', { name: 'Candidate Roll Call', exact: true }) });
    const notScanned = () => rollCall.getByRole('group', { name: 'Not scanned yet' }).getByRole('listitem').allTextContents();
    await rollCall.getByRole('heading', { name: 'Not scanned yet (3)' }).waitFor();
    assert.deepEqual(await notScanned(), ['RA2011003010122 · Asha Rao', 'RA2011003010124 · Chitra Menon', '21BCE0001 · Dev Patel']);

    // The file has the new name; the old one is gone.
    const renamed = await bookletRow(station, batchId, first.id);
    assert.equal(path.basename(renamed.pdfPath), 'RA2011003010123.pdf');
    assert.equal(path.dirname(renamed.pdfPath), path.dirname(first.pdfPath));
    assert.equal(await exists(renamed.pdfPath), true, 'the new file');
    assert.equal(await exists(first.pdfPath), false, 'the old file');
    const names = (await filesUnder(path.dirname(first.pdfPath))).map((f) => path.basename(f));
    assert.ok(names.includes('RA2011003010123.pdf') && !names.includes('UNREAD-0001.pdf'), names.join(', '));
    assert.equal((await bookletRow(station, batchId, second.id)).pdfPath, second.pdfPath, 'the other booklet untouched');

    // From the focus it left, the same booklet is renamed again, to another candidate: no
    // count changes, but the roll call's rows do.
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.keyboard.type('21BCE0001');
    assert.deepEqual(await nextCommand(page, 'rename_booklet', () => page.keyboard.press('Enter')),
      { bookletId: first.id, identifier: '21BCE0001' });
    await rowButton(page, 'Rename 21BCE0001').waitFor();
    const missing = ['RA2011003010122 · Asha Rao', 'RA2011003010123 · Bilal Khan', 'RA2011003010124 · Chitra Menon'];
    await waitFor(async () => (await notScanned()).join() === missing.join(), { what: 'the roll call rows read again' });
    assert.equal(await totalsOf(page).getByText('1 of 4 candidates scanned', { exact: true }).isVisible(), true);
    assert.deepEqual(unexpectedErrors(page), []);
  });

  test('a candidate of the list marked with the arrow keys, or clicked', async (t) => {
    const { station, booklets } = await stationWithUnnamed(t, 2);
    const [second, first] = booklets;
    const page = await openScreen(t, browser, station);
    await rowButton(page, 'Rename UNREAD-0001').waitFor();
    const dialog = renameDialog(page);
    const field = dialog.getByRole('combobox', { name: 'New identifier' });
    const oneLine = (text) => text.replace(/\s+/g, ' ').trim();
    const options = async () => (await dialog.getByRole('option').allInnerTexts()).map(oneLine);

    await rowButton(page, 'Rename UNREAD-0001').focus();
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    assert.equal(await field.getAttribute('aria-expanded'), 'false', 'nothing offered before typing');
    await page.keyboard.type('ra20110030101');
    await waitFor(async () => (await options()).length === 3, { what: 'three candidates offered' });
    assert.deepEqual(await options(), [
      'RA2011003010122 Asha Rao', 'RA2011003010123 Bilal Khan', 'RA2011003010124 Chitra Menon',
    ]);
    assert.equal(await field.getAttribute('aria-expanded'), 'true');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const marked = dialog.getByRole('option', { selected: true });
    assert.deepEqual((await marked.allInnerTexts()).map(oneLine), ['RA2011003010123 Bilal Khan']);
    assert.equal(await field.getAttribute('aria-activedescendant'), await marked.getAttribute('id'));
    assert.equal(await field.inputValue(), 'ra20110030101', 'marking leaves the typed text');
    await saveScreenshot(page, 'rename-candidates');
    assert.deepEqual(await nextCommand(page, 'rename_booklet', () => page.keyboard.press('Enter')),
      { bookletId: first.id, identifier: 'RA2011003010123' });
    await dialog.waitFor({ state: 'hidden' });
    await rowButton(page, 'Rename RA2011003010123').waitFor();

    // The next dialog reads the roll call again: the candidate just named comes after those
    // still missing, marked as scanned. A name's start finds a candidate too.
    await rowButton(page, 'Rename UNREAD-0002').click();
    await dialog.waitFor();
    await page.keyboard.type('RA');
    await waitFor(async () => (await options()).length === 3 &&
      (await options())[2] === 'RA2011003010123 Bilal Khan already scanned', { what: 'the scanned candidate last' });
    await field.fill('');
    await page.keyboard.type('chi');
    await waitFor(async () => (await options()).join() === 'RA2011003010124 Chitra Menon', { what: 'Chitra by her name' });
    assert.deepEqual(await nextCommand(page, 'rename_booklet', () => dialog.getByRole('option').first().click()),
      { bookletId: second.id, identifier: 'RA2011003010124' });
    await dialog.waitFor({ state: 'hidden' });
    await waitForRows(page, [
      { identifier: 'RA2011003010124', status: 'Saved Locally' },
      { identifier: 'RA2011003010123', status: 'Saved Locally' },
    ], 'both booklets named from the list');
    await totalsOf(page).getByText('2 of 4 candidates scanned', { exact: true }).waitFor();
    assert.equal(await tab(page, 'Quarantine').textContent(), 'Quarantine (0)');
    assert.deepEqual(unexpectedErrors(page), []);
  });

  test("a refusal stays in the dialog in the station's words; Escape cancels and the focus returns", async (t) => {
    const { station, batchId, booklets: [booklet] } = await stationWithUnnamed(t, 1);
    // What the station answers for an empty name, asked directly (it changes nothing).
    const refusal = await invoke(station, 'rename_booklet', { bookletId: booklet.id, identifier: '' }).then(
      () => assert.fail('an empty name was accepted'),
      (error) => {
        assert.ok(error instanceof InvokeError, String(error));
        return error.text;
      });
    assert.notEqual(refusal.trim(), '');

    const page = await openScreen(t, browser, station);
    const button = rowButton(page, 'Rename UNREAD-0001');
    await button.focus();
    await page.keyboard.press('Enter');
    const dialog = renameDialog(page);
    await dialog.waitFor();
    await page.keyboard.press('Backspace');
    assert.deepEqual(await nextCommand(page, 'rename_booklet', () => page.keyboard.press('Enter')),
      { bookletId: booklet.id, identifier: '' });
    const alert = dialog.getByRole('alert');
    await alert.waitFor();
    assert.equal(await alert.textContent(), refusal);
    assert.equal(await dialog.isVisible(), true, 'the dialog stays open');
    assert.equal(await page.getByRole('alert').count(), 1, 'told once, in the dialog');
    await saveScreenshot(page, 'rename-refused');

    // Typing again takes the refusal away; Escape cancels without sending anything more.
    await page.keyboard.type('X');
    await alert.waitFor({ state: 'hidden' });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await waitFor(async () => (await focusedName(page)) === 'Rename UNREAD-0001', { what: 'the focus back on Rename' });
    assert.equal(sent(page, 'rename_booklet').length, 1);
    assert.equal(await page.getByRole('alert').count(), 0, 'no banner either');
    const kept = await bookletRow(station, batchId, booklet.id);
    assert.deepEqual([kept.identifier, kept.pdfPath], ['UNREAD-0001', booklet.pdfPath]);
    assert.deepEqual(await rows(page), [{ identifier: 'UNREAD-0001', status: 'Quarantine' }]);
    assert.deepEqual(unexpectedErrors(page), []);
  });
});

describe('opening a booklet file', () => {
  test('from a browser, Open shows the PDF the bridge serves in a new tab', async (t) => {
    const { station, booklets: [booklet] } = await stationWithUnnamed(t, 1);
    const page = await openScreen(t, browser, station);
    const filePath = `/api/booklets/${encodeURIComponent(booklet.id)}/file`;
    const served = page.context().waitForEvent('response', (r) => new URL(r.url()).pathname === filePath);
    const popup = page.waitForEvent('popup');
    await rowButton(page, 'Open UNREAD-0001').click();
    const response = await served;
    await popup;
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-type'] ?? '', /^application\/pdf\b/);
    assert.doesNotMatch(response.headers()['content-disposition'] ?? '', /attachment/i, 'shown, not downloaded');
    assert.equal(new URL(response.url()).searchParams.get('token'), station.token);
    assert.deepEqual(sent(page, 'open_booklet_file'), [], 'nothing asked of a window there is none of');

    // The same address gives the file itself; an unknown booklet or a missing token does not.
    const bytes = Buffer.from(await (await fetch(`${station.origin}${filePath}?token=${station.token}`)).arrayBuffer());
    assert.equal(bytes.subarray(0, 5).toString('latin1'), '%PDF-');
    assert.equal(bytes.length, booklet.fileSizeBytes);
    const cases = [
      { why: 'unknown booklet', url: `/api/booklets/no-such-booklet/file?token=${station.token}`, status: 404 },
      { why: 'no token', url: filePath },
      { why: 'wrong token', url: `${filePath}?token=x${station.token}` },
    ];
    for (const c of cases) {
      const status = (await fetch(`${station.origin}${c.url}`)).status;
      if (c.status) assert.equal(status, c.status, c.why);
      else assert.ok(status >= 400, `${c.why}: ${status}`);
    }
    assert.deepEqual(unexpectedErrors(page), []);
  });

  test("from the station's window, Open asks the station and opens no tab", async (t) => {
    const { station, booklets: [booklet] } = await stationWithUnnamed(t, 1);
    const page = await openPage(browser, 'about:blank');
    t.after(() => page.context().close());
    // Answers that stand in for the window: the desktop's viewer is not started here.
    await page.route('**/api/invoke/get_station_info', async (route) => {
      const info = await (await route.fetch()).json();
      await route.fulfill({ json: { ...info, window: true } });
    });
    await page.route('**/api/invoke/open_booklet_file', (route) => route.fulfill({ json: null }));
    const popups = [];
    page.on('popup', (p) => popups.push(p.url()));
    await page.goto(station.pageUrl);
    await page.locator('body[data-state="ready"]').waitFor();
    assert.deepEqual(await nextCommand(page, 'open_booklet_file', () => rowButton(page, 'Open UNREAD-0001').click()),
      { bookletId: booklet.id });
    assert.deepEqual(popups, []);
    assert.deepEqual(unexpectedErrors(page), []);
  });
});

describe('setting a booklet aside', () => {
  test('Set aside and Restore through the row buttons; a synced booklet can only be opened', async (t) => {
    const { station, batchId, booklets } = await stationWithUnnamed(t, 2);
    const [second, first] = booklets;
    await insertBooklet(station.dataDir, {
      batchId, identifier: 'QV-SYNCED', status: 'synced', actualPages: 2, createdAt: '2026-01-01T00:00:00+00:00',
    });
    const page = await openScreen(t, browser, station);
    await waitForRows(page, [
      { identifier: 'UNREAD-0002', status: 'Quarantine' },
      { identifier: 'UNREAD-0001', status: 'Quarantine' },
      { identifier: 'QV-SYNCED', status: 'Synced' },
    ], 'three booklets');
    const counts = async () => ({
      total: await total(page, 'Total Booklets Scanned'),
      pages: await total(page, 'Total Pages Scanned'),
      tabs: await listOf(page).getByRole('group', { name: 'Show booklets' }).getByRole('button').allTextContents(),
    });
    assert.deepEqual(await counts(), {
      total: '3', pages: '6', tabs: ['All (3)', 'Quarantine (2)', 'Pending (0)', 'Synced (1)', 'Set aside (0)'],
    });
    // Nothing but Open for the booklet on the organisation's server.
    for (const [name, enabled] of [['Rename QV-SYNCED', false], ['Set aside QV-SYNCED', false], ['Open QV-SYNCED', true]]) {
      assert.equal(await rowButton(page, name).isEnabled(), enabled, name);
    }

    await rowButton(page, 'Set aside UNREAD-0001').focus();
    assert.deepEqual(await nextCommand(page, 'set_aside_booklet', () => page.keyboard.press('Enter')), { bookletId: first.id });
    await waitForRows(page, [
      { identifier: 'UNREAD-0002', status: 'Quarantine' },
      { identifier: 'UNREAD-0001', status: 'Set aside' },
      { identifier: 'QV-SYNCED', status: 'Synced' },
    ], 'the booklet set aside, still under All');
    await waitFor(async () => (await counts()).total === '2', { what: 'the set-aside booklet out of the totals' });
    assert.deepEqual(await counts(), {
      total: '2', pages: '4', tabs: ['All (3)', 'Quarantine (1)', 'Pending (0)', 'Synced (1)', 'Set aside (1)'],
    });
    // The same button now restores, and keeps the focus; Rename waits for the restore.
    assert.equal(await focusedName(page), 'Restore UNREAD-0001');
    assert.equal(await rowButton(page, 'Rename UNREAD-0001').isEnabled(), false);
    const aside = await bookletRow(station, batchId, first.id);
    assert.equal(aside.status, 'set_aside');
    assert.equal(path.dirname(aside.pdfPath), path.join(path.dirname(first.pdfPath), 'set-aside'));
    assert.deepEqual([await exists(aside.pdfPath), await exists(first.pdfPath)], [true, false]);
    await saveScreenshot(page, 'booklet-set-aside');

    // Restored from its own tab: it leaves the tab, and the focus goes to the tab itself.
    await tab(page, 'Set aside').click();
    await waitForRows(page, [{ identifier: 'UNREAD-0001', status: 'Set aside' }], 'the Set aside tab');
    await rowButton(page, 'Restore UNREAD-0001').focus();
    assert.deepEqual(await nextCommand(page, 'restore_booklet', () => page.keyboard.press('Enter')), { bookletId: first.id });
    await listOf(page).getByText('No digitized booklets in this view yet.', { exact: true }).waitFor();
    await waitFor(async () => (await focusedName(page)) === 'Set aside (0)', { what: 'the focus on the tab' });
    await tab(page, 'All').click();
    await waitForRows(page, [
      { identifier: 'UNREAD-0002', status: 'Quarantine' },
      { identifier: 'UNREAD-0001', status: 'Quarantine' },
      { identifier: 'QV-SYNCED', status: 'Synced' },
    ], 'the booklet back in quarantine');
    assert.deepEqual(await counts(), {
      total: '3', pages: '6', tabs: ['All (3)', 'Quarantine (2)', 'Pending (0)', 'Synced (1)', 'Set aside (0)'],
    });
    const restored = await bookletRow(station, batchId, first.id);
    assert.deepEqual([restored.status, restored.quarantineReason], ['quarantine', NO_ROLL_NUMBER]);
    assert.equal(restored.pdfPath, first.pdfPath);
    assert.equal(await exists(first.pdfPath), true);
    assert.equal((await bookletRow(station, batchId, second.id)).status, 'quarantine');
    assert.deepEqual(unexpectedErrors(page), []);
  });
});
