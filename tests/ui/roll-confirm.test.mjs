// A cover held because its roll number was read with doubt: the drift area shows the
// photographed roll line beside the read text, focused and selected; the operator corrects it
// there (the station's keys stay quiet while typing) and Enter confirms it, after one refusal
// shown in the error banner.
//
// The held cover comes from the station's own record, as after a restart: a roll-number batch
// whose recorded state holds the cover and its alert, resumed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  counterOf, launchBrowser, nextCommand, openScreen, pageErrors, recordInvokes, saveScreenshot,
} from './support/browser.mjs';
import { resumeWithHeldCover } from './support/held-cover.mjs';
import { convert } from './support/pages.mjs';
import { startStation } from './support/station.mjs';

const READ = '2024O01';
const MESSAGE = `The roll number on this cover was read as '${READ}', but not with certainty. ` +
  'Compare it with the photographed line, correct it if needed and press Enter. Pages shot ' +
  'meanwhile wait behind this cover.';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/** The roll line as the station sends it: a photographed line of text, a JPEG data URL. */
async function rollLineImage(text) {
  const { stdout } = await convert([
    '-size', '520x80', 'xc:white', '-font', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf',
    '-pointsize', '48', '-fill', 'black', '-draw', `text 20,60 '${text}'`, 'jpg:-',
  ], { encoding: 'buffer' });
  return `data:image/jpeg;base64,${stdout.toString('base64')}`;
}

/**
 * A station watching a roll-number batch (3 main pages) again, with a cover held for its roll
 * number as its record kept it. Stopped when the test ends.
 */
async function stationWithHeldCover(t) {
  const station = await startStation();
  t.after(() => station.stop());
  const image = await rollLineImage(READ);
  const { resumed } = await resumeWithHeldCover(station, {
    name: 'Hall-R', code: 'QV-7001', read: READ, message: MESSAGE, rollLineImage: image,
  });
  assert.equal(resumed.driftAlert?.kind, 'uncertain_roll_number');
  return { station, image };
}



describe('a roll number read with doubt', () => {
  test('the panel shows the roll line and the read text; Enter confirms the corrected text', async (t) => {
    const { station, image } = await stationWithHeldCover(t);
    const page = await openScreen(t, browser, station);
    const heading = page.getByRole('heading', { name: 'Check the Roll Number — Booklet Paused' });
    await heading.waitFor();
    await page.getByText(MESSAGE, { exact: true }).waitFor();
    const line = page.getByRole('img', { name: 'Photographed roll number line' });
    assert.equal(await line.getAttribute('src'), image);
    assert.ok(await line.evaluate((img) => img.complete && img.naturalWidth > 0), 'the roll line is drawn');
    assert.equal(await page.getByRole('button', { name: 'Quarantine Short Booklet & Start Next' }).isVisible(), false);

    const box = page.getByRole('textbox', { name: 'Roll number on this cover' });
    assert.equal(await box.inputValue(), READ);
    assert.deepEqual(await box.evaluate((input) => [input === document.activeElement, input.selectionStart, input.selectionEnd]),
      [true, 0, READ.length], 'the read text is focused and selected');
    await saveScreenshot(page, 'roll-confirm');

    // A text that is not a roll number is refused in the error banner; the cover stays held.
    await page.keyboard.type('2024 001');
    assert.deepEqual(await nextCommand(page, 'confirm_roll_number', () => page.keyboard.press('Enter')),
      { rollNumber: '2024 001' });
    await page.getByRole('alert').getByText(
      "A roll number has only letters, digits and hyphens. Correct '2024 001' and press Enter again.").waitFor();
    assert.equal(await heading.isVisible(), true);

    // Typing the correction (Backspace, Minus, Space among the keys) drives nothing else.
    const invokes = recordInvokes(page);
    const start = invokes.length;
    await box.fill('');
    await page.keyboard.type('2024-o0X');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('1');
    const args = await nextCommand(page, 'confirm_roll_number', () => page.keyboard.press('Enter'));
    assert.deepEqual(args, { rollNumber: '2024-o01' });
    assert.deepEqual(invokes.slice(start).map((c) => c.name).filter((n) => n !== 'list_booklets'),
      ['confirm_roll_number']);

    // The cover opens its booklet under the confirmed roll number, as the OCR writes it.
    await heading.waitFor({ state: 'hidden' });
    const counter = counterOf(page);
    await counter.getByText('2024-O01', { exact: true }).first().waitFor();
    await counter.getByText('1 / 3', { exact: true }).waitFor();
    await page.getByRole('alert').waitFor({ state: 'hidden' });
    // The refusal's own answer is the one failed request the browser logs.
    assert.deepEqual(pageErrors(page).filter((e) => !e.includes('status of 422')), []);
  });
});
