// Pages the station doubts, against a real station: a page photographed twice without being
// turned, and a page out of focus. The station marks them in its snapshot; the page marks
// their thumbnails and tells the operator in one line per page, without stopping anything.
import assert from 'node:assert/strict';
import { mkdtemp } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  counterOf, launchBrowser, nextCommand, openScreen, pageErrors, previewOf, saveScreenshot,
} from './support/browser.mjs';
import {
  dropPhotograph, makeBlurredPage, makeReshotPage, makeWrittenPage,
} from './support/pages.mjs';
import { invoke, startBatchByCommand, startStation, waitFor } from './support/station.mjs';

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

/**
 * Four photographs in the order they are dropped: a written page, the same page shot again
 * (moved a little, in less light), another page with other lines in another layout, and a
 * third page out of focus.
 */
async function makePages(dir) {
  const first = path.join(dir, 'first.jpg');
  const again = path.join(dir, 'first-again.jpg');
  const other = path.join(dir, 'other.jpg');
  const sharp = path.join(dir, 'third-sharp.jpg');
  const blurred = path.join(dir, 'third-blurred.jpg');
  await makeWrittenPage(first, [
    'Q3. Photosynthesis needs light,',
    'water and carbon dioxide.',
    'Chlorophyll takes in the light',
    'in the leaves of the plant.',
  ]);
  await makeReshotPage(first, again);
  await makeWrittenPage(other, [
    'Q4. Newton first law: a body',
    'stays at rest unless a force',
    'acts on it.',
  ], { left: 160, top: 420, gap: 150, size: 46 });
  await makeWrittenPage(sharp, [
    'Q5. The French Revolution began',
    'in 1789 with the fall of the',
    'Bastille in Paris, and ended',
    'the old rule of the kings.',
  ], { left: 120, top: 700, gap: 130, size: 44 });
  await makeBlurredPage(sharp, blurred);
  return [first, again, other, blurred];
}


describe('page warnings', () => {
  test('a page shot twice and a blurred page are marked and told, and Backspace still works', async (t) => {
    const { args } = await startBatchByCommand(station, {
      name: 'Warnings', watchDir: path.join(station.dir, 'watch'), mainPages: 8,
    });
    const photographs = await makePages(await mkdtemp(path.join(station.dir, 'photographs-')));
    const page = await openScreen(t, browser, station);

    for (const photograph of photographs) await dropPhotograph(args.watchDir, photograph);
    const snapshot = await waitFor(async () => {
      const s = await invoke(station, 'get_runtime_snapshot');
      return s.activeBooklet?.pages.length === 4 ? s : null;
    }, { what: 'four pages in the booklet', timeoutMs: 60_000 });

    // The station's word on each page, as the bridge carries it.
    assert.deepEqual(snapshot.activeBooklet.pages.map((p) => p.warnings),
      [[], ['same_as_previous'], [], ['blurred']]);

    const counter = counterOf(page);
    const preview = previewOf(page);
    const thumbs = preview.locator('button.thumb');
    await counter.getByText('4 / 8', { exact: true }).waitFor();
    const lines = counter.getByRole('status');
    await lines.getByText('Page 2 looks the same as page 1: not flipped?', { exact: true }).waitFor();
    await lines.getByText('Page 4 is blurred: shoot it again? Backspace removes it', { exact: true }).waitFor();
    assert.deepEqual(await lines.getByText(/^Page \d+ /).allInnerTexts(), [
      'Page 2 looks the same as page 1: not flipped?',
      'Page 4 is blurred: shoot it again? Backspace removes it',
    ]);

    // Each thumbnail's marks by their names: the doubted ones carry one, the others none.
    const marks = [[], ['Looks the same as page 1'], [], ['Blurred']];
    for (const [i, names] of marks.entries()) {
      const shown = await thumbs.nth(i).getByRole('img').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('aria-label')));
      assert.deepEqual(shown, names, `thumbnail ${i + 1}`);
      for (const name of names) await thumbs.nth(i).getByTitle(name, { exact: true }).waitFor();
    }
    // The newest page is the one previewed: its warning is beside it.
    await preview.getByText('Blurred', { exact: true }).waitFor();
    await saveScreenshot(page, 'page-warnings');

    // Nothing was stopped: the focus is where it was and Backspace takes the blurred page.
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    assert.deepEqual(await nextCommand(page, 'undo_last_page', () => page.keyboard.press('Backspace')), {});
    await counter.getByText('3 / 8', { exact: true }).waitFor();
    await lines.getByText('Page 4 is blurred: shoot it again? Backspace removes it').waitFor({ state: 'detached' });
    await lines.getByText('Page 2 looks the same as page 1: not flipped?', { exact: true }).waitFor();
    assert.deepEqual(pageErrors(page), []);
  });
});
