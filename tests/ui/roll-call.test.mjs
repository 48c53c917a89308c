// The batch's candidate list on the page, against a real station: the form's field that
// starts a batch with one, the held cover of a doubtful read with the closest candidates to
// choose by key, click or typed text (a typed roll number off the list asks for a second
// Enter), and the roll call beside the totals and in its panel, attached while the batch runs
// and brought up to date as booklets are written.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  counterOf, launchBrowser, nextCommand, openPage, openScreen, pageErrors, recordInvokes, saveScreenshot,
} from './support/browser.mjs';
import { resumeWithHeldCover } from './support/held-cover.mjs';
import { dropPage } from './support/pages.mjs';
import { invoke, startBatchByCommand, startStation, waitFor } from './support/station.mjs';

const CANDIDATES = [
  ['RA2011003010122', 'Asha Rao'],
  ['RA2011003010123', 'Bilal Khan'],
  ['RA2011003010124', 'Chitra Menon'],
  ['21BCE0001', 'Dev Patel'],
];
const READ = 'RA2011003O10123';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** Writes a candidate list (header row, then roll number and name) into `dir`. */
async function writeList(dir, rows = CANDIDATES, name = 'hall.csv') {
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name);
  await writeFile(file, ['Roll Number,Name', ...rows.map((r) => r.join(','))].join('\n') + '\n');
  return file;
}

const rollCallOf = (page) =>
  page.locator('section', { has: page.getByRole('heading', { name: 'Candidate Roll Call', exact: true }) });
const totalsOf = (page) => page.getByRole('region', { name: 'Totals' });
const sent = (page, name) => recordInvokes(page).filter((c) => c.name === name).map((c) => c.args);

/** The items listed under a roll-call group, as shown. */
function groupItems(page, title) {
  return rollCallOf(page).getByRole('group', { name: title }).getByRole('listitem').allTextContents();
}

/**
 * A station watching a roll-number batch (3 main pages) with the candidate list attached and
 * a cover held for its roll number, the three candidates closest to its read offered, as the
 * station's record kept it. Stopped when the test ends.
 */
async function stationWithHeldCover(t) {
  const station = await startStation();
  t.after(() => station.stop());
  const offered = [1, 0, 2].map((i) => ({ rollNumber: CANDIDATES[i][0], name: CANDIDATES[i][1] }));
  const { resumed } = await resumeWithHeldCover(station, {
    name: 'Hall-C',
    code: 'QV-7101',
    read: READ,
    message: `The roll number on this cover was read as '${READ}', but not with certainty.`,
    candidates: offered,
    beforeResume: async (batchId) => {
      const counts = await invoke(station, 'set_candidate_list', { batchId, filePath: await writeList(station.dir) });
      assert.deepEqual(counts, { expected: 4, scanned: 0, notScanned: 4, scannedTwice: 0, notOnList: 0 });
    },
  });
  assert.deepEqual(resumed.driftAlert?.rollNumberCandidates, offered);
  assert.equal(resumed.rollCall?.expected, 4);
  return station;
}

describe('a held cover with candidates from the list', () => {
  const box = (page) => page.getByRole('textbox', { name: 'Roll number on this cover' });
  const choice = (page, n) => page.getByRole('group', { name: 'Closest candidates on the list' })
    .getByRole('button', { name: new RegExp(`^${n}: `) });

  // Each way of answering the held cover, and the roll number it confirms.
  const ways = [
    { name: 'key 2 takes the second candidate', expected: 'RA2011003010122', act: (page) => page.keyboard.press('2') },
    { name: 'a click takes the third candidate', expected: 'RA2011003010124', act: (page) => choice(page, 3).click() },
    {
      name: 'digits typed into the box type there, and Enter confirms a roll number on the list',
      expected: '21bce0001',
      act: async (page) => {
        await box(page).click();
        await box(page).fill('');
        await page.keyboard.type('21bce0001');
        assert.equal(await box(page).inputValue(), '21bce0001');
        assert.deepEqual(sent(page, 'confirm_roll_number'), [], 'the digits chose no candidate');
        await page.keyboard.press('Enter');
      },
    },
  ];

  for (const way of ways) {
    test(way.name, async (t) => {
      const station = await stationWithHeldCover(t);
      const page = await openScreen(t, browser, station);
      const heading = page.getByRole('heading', { name: 'Check the Roll Number — Booklet Paused' });
      await heading.waitFor();
      // The three candidates beside the read, numbered, with their names; the numbered keys
      // work at once, since the box does not take the focus.
      assert.deepEqual(await page.getByRole('group', { name: 'Closest candidates on the list' })
        .getByRole('button').allTextContents(),
      ['1RA2011003010123Bilal Khan', '2RA2011003010122Asha Rao', '3RA2011003010124Chitra Menon']);
      assert.equal(await box(page).inputValue(), READ);
      assert.equal(await box(page).evaluate((input) => input === document.activeElement), false);
      if (way === ways[0]) await saveScreenshot(page, 'roll-candidates');

      const args = await nextCommand(page, 'confirm_roll_number', () => way.act(page));
      assert.deepEqual(args, { rollNumber: way.expected });
      await heading.waitFor({ state: 'hidden' });
      await counterOf(page).getByText(way.expected.toUpperCase(), { exact: true }).first().waitFor();
      assert.deepEqual(sent(page, 'confirm_roll_number'), [{ rollNumber: way.expected }]);
      assert.deepEqual(pageErrors(page), []);
    });
  }

  test('a typed roll number off the list needs a second Enter; an edit asks again', async (t) => {
    const station = await stationWithHeldCover(t);
    const page = await openScreen(t, browser, station);
    await page.getByRole('heading', { name: 'Check the Roll Number — Booklet Paused' }).waitFor();
    // The rows of the list are read before the check can tell.
    await waitFor(() => sent(page, 'get_roll_call').length > 0, { what: 'get_roll_call from the page' });
    const warning = page.getByText('21BCE9999 is not on the candidate list. Press Enter again to use it.', { exact: true });

    await box(page).click();
    await box(page).fill('21BCE999');
    await page.keyboard.press('Enter');
    await page.getByText('21BCE999 is not on the candidate list. Press Enter again to use it.', { exact: true }).waitFor();
    // Another text is another question: its first Enter asks again.
    await page.keyboard.type('9');
    await page.keyboard.press('Enter');
    await warning.waitFor();
    assert.deepEqual(sent(page, 'confirm_roll_number'), [], 'nothing confirmed before the second Enter');

    const args = await nextCommand(page, 'confirm_roll_number', () => page.keyboard.press('Enter'));
    assert.deepEqual(args, { rollNumber: '21BCE9999' });
    await counterOf(page).getByText('21BCE9999', { exact: true }).first().waitFor();
    await warning.waitFor({ state: 'hidden' });
    assert.deepEqual(pageErrors(page), []);
  });

  test('Escape leaves the box, and the numbered keys choose again', async (t) => {
    const station = await stationWithHeldCover(t);
    const page = await openScreen(t, browser, station);
    await page.getByRole('heading', { name: 'Check the Roll Number — Booklet Paused' }).waitFor();
    await box(page).click();
    await page.keyboard.press('End');
    await page.keyboard.type('1');
    assert.equal(await box(page).inputValue(), `${READ}1`);
    assert.deepEqual(sent(page, 'confirm_roll_number'), []);
    await page.keyboard.press('Escape');
    const args = await nextCommand(page, 'confirm_roll_number', () => page.keyboard.press('1'));
    assert.deepEqual(args, { rollNumber: 'RA2011003010123' });
  });
});

describe('the roll call', () => {
  test('a batch started from the form with a list: counts beside the totals, the panel follows written booklets', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const watchDir = path.join(station.dir, 'watch');
    await mkdir(watchDir, { recursive: true });
    const list = await writeList(station.dir, CANDIDATES.slice(0, 3));
    const page = await openScreen(t, browser, station);
    const form = page.getByRole('region', { name: '1. Batch & Booklet Rules' });
    await form.getByRole('button', { name: 'Proceed Without Count', exact: true }).click();
    await form.getByRole('radio', { name: 'Manual name', exact: true }).click();
    await form.getByLabel('CZUR Raw Watch Folder', { exact: true }).fill(watchDir);
    await form.getByLabel('Merged PDF Output Folder', { exact: true }).fill(path.join(station.dir, 'out'));
    await form.getByLabel('Candidate list (CSV)', { exact: true }).fill(` ${list} `);
    const args = await nextCommand(page, 'start_batch_watch', () =>
      form.getByRole('button', { name: 'Start Auto-Scan Watch', exact: true }).click());
    assert.equal(args.args.candidateListPath, list);

    await totalsOf(page).getByText('0 of 3 candidates scanned', { exact: true }).waitFor();
    const panel = rollCallOf(page);
    await panel.getByRole('heading', { name: 'Not scanned yet (3)' }).waitFor();
    assert.deepEqual(await groupItems(page, 'Not scanned yet'),
      ['RA2011003010122 · Asha Rao', 'RA2011003010123 · Bilal Khan', 'RA2011003010124 · Chitra Menon']);

    // Booklets named by hand: one candidate once, another twice, one name on no line.
    const name = page.getByRole('textbox', { name: 'Manual file name' });
    for (const roll of ['RA2011003010123', 'RA2011003010124', 'RA2011003010124', 'ZZ-404']) {
      const before = (await invoke(station, 'get_runtime_snapshot')).activeBooklet;
      await dropPage(watchDir, 'interior');
      await waitFor(async () => {
        const open = (await invoke(station, 'get_runtime_snapshot')).activeBooklet;
        return open && open.id !== before?.id;
      }, { what: `the booklet for ${roll}` });
      await name.fill(roll);
      await waitFor(async () => (await invoke(station, 'get_runtime_snapshot')).manualRollNumber === roll,
        { what: `the typed name ${roll}` });
      await invoke(station, 'force_close_booklet');
    }

    await totalsOf(page).getByText('2 of 3 candidates scanned', { exact: true }).waitFor();
    await panel.getByRole('heading', { name: 'Not scanned yet (1)' }).waitFor();
    await panel.getByRole('heading', { name: 'Booklets not on the list (1)' }).waitFor();
    assert.deepEqual(await groupItems(page, 'Not scanned yet'), ['RA2011003010122 · Asha Rao']);
    const twice = await groupItems(page, 'Scanned twice');
    assert.equal(twice.length, 1);
    assert.match(twice[0], /^RA2011003010124 · Chitra Menon: RA2011003010124.*, RA2011003010124/);
    assert.deepEqual((await groupItems(page, 'Booklets not on the list')).map((s) => s.split(':')[0]), ['ZZ-404']);
    await saveScreenshot(page, 'roll-call');
    assert.deepEqual(pageErrors(page), []);
  });

  test('a list attached while the batch runs; a bad list is refused in the error banner', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const { snapshot } = await startBatchByCommand(station, { name: 'Hall-A' });
    const batchId = snapshot.activeBatch.id;
    const page = await openScreen(t, browser, station);
    const panel = rollCallOf(page);
    await panel.getByText(/^Batch Hall-A has no candidate list\./).waitFor();
    assert.equal(await totalsOf(page).getByText(/candidates? scanned/).count(), 0);
    const field = panel.getByLabel('Candidate list file (CSV)', { exact: true });

    // A roll number twice: the station's text names the file and both lines.
    const bad = await writeList(station.dir, [CANDIDATES[0], CANDIDATES[1], CANDIDATES[0]], 'bad.csv');
    await field.fill(bad);
    await nextCommand(page, 'set_candidate_list', () => panel.getByRole('button', { name: 'Attach List', exact: true }).click());
    const alert = page.getByRole('alert');
    await alert.getByText(/bad\.csv/).waitFor();
    assert.match(await alert.textContent(), /line/);
    assert.equal(await totalsOf(page).getByText(/candidates? scanned/).count(), 0);

    const good = await writeList(station.dir);
    await field.fill(good);
    const args = await nextCommand(page, 'set_candidate_list', () => field.press('Enter'));
    assert.deepEqual(args, { batchId, filePath: good });
    await totalsOf(page).getByText('0 of 4 candidates scanned', { exact: true }).waitFor();
    await panel.getByRole('heading', { name: 'Not scanned yet (4)' }).waitFor();
    await alert.waitFor({ state: 'hidden' });
    assert.equal(await field.inputValue(), '');
    assert.equal(await panel.getByRole('button', { name: 'Replace List', exact: true }).isVisible(), true);
    assert.deepEqual(pageErrors(page).filter((e) => !e.includes('status of 422')), []);
  });

  test('with a window, the file dialog picks the list (form and panel); a cancelled one sends nothing', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const list = await writeList(station.dir);
    // Its answers stand in for a station with a window: a cancelled pick, then the file.
    const picks = [null, list, list];
    const page = await openPage(browser, 'about:blank');
    t.after(() => page.context().close());
    await page.route('**/api/invoke/get_station_info', async (route) => {
      const info = await (await route.fetch()).json();
      await route.fulfill({ json: { ...info, window: true } });
    });
    await page.route('**/api/invoke/pick_file', (route) => route.fulfill({ json: picks.shift() }));
    const invokes = recordInvokes(page);
    await page.goto(station.pageUrl);
    await page.locator('body[data-state="ready"]').waitFor();
    const form = page.getByRole('region', { name: '1. Batch & Booklet Rules' });
    const browse = form.getByRole('button', { name: 'Browse: Select Candidate List (CSV)', exact: true });
    const field = form.getByLabel('Candidate list (CSV)', { exact: true });
    await browse.click();
    await waitFor(() => picks.length === 2, { what: 'the cancelled pick' });
    assert.equal(await field.inputValue(), '');
    await browse.click();
    await waitFor(async () => (await field.inputValue()) === list, { what: 'the picked file in the field' });

    await startBatchByCommand(station, { name: 'Hall-W' });
    // The list's Refresh reads the snapshot, whether or not the event stream was open yet.
    await page.getByRole('button', { name: 'Refresh', exact: true }).click();
    const panel = rollCallOf(page);
    await panel.getByText(/^Batch Hall-W has no candidate list\./).waitFor();
    await panel.getByRole('button', { name: 'Choose file…', exact: true }).click();
    await waitFor(() => invokes.some((c) => c.name === 'set_candidate_list'),
      { what: `set_candidate_list after ${JSON.stringify(invokes.map((c) => c.name).slice(-6))}` });
    await totalsOf(page).getByText('0 of 4 candidates scanned', { exact: true }).waitFor();
    const pickArgs = { title: 'Select Candidate List (CSV)', extension: 'csv' };
    assert.deepEqual(invokes.filter((c) => c.name === 'pick_file').map((c) => c.args), [pickArgs, pickArgs, pickArgs]);
    assert.deepEqual(invokes.filter((c) => c.name === 'set_candidate_list').map((c) => c.args.filePath), [list]);
  });
});
