// Slips of the hand against a real station: a key held down acts once however long the
// keyboard repeats it, and quick presses of plus or minus each count, even when they come
// faster than the station's snapshots. What the page sends is read from its own requests,
// what the station did from its own snapshot.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  counterOf, launchBrowser, openScreen, pageErrors, recordInvokes,
} from './support/browser.mjs';
import { dropPage } from './support/pages.mjs';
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

// ---- helpers ----

let batchNumber = 0;

/**
 * Starts a counted batch of 8 main pages and opens its first booklet with a cover and
 * `interior` written pages, so no key of these tests fills or empties it by accident.
 */
async function openBooklet(interior) {
  const n = ++batchNumber;
  const { snapshot, args } = await startBatchByCommand(station, {
    name: `Slips-${n}`,
    watchDir: path.join(station.dir, `watch-${n}`),
    outputDir: path.join(station.dir, `out-${n}`),
    mainPages: 8,
  });
  assert.equal(snapshot.watching, true);
  await dropPage(args.watchDir, 'cover', `QV-90${n}0`);
  for (let i = 0; i < interior; i++) await dropPage(args.watchDir, 'interior');
  await waitFor(async () => (await snapshotNow()).activeBooklet?.pages.length === interior + 1,
    { what: `a booklet of ${interior + 1} pages`, timeoutMs: 30_000 });
}

const snapshotNow = () => invoke(station, 'get_runtime_snapshot');



const BOOKLET_COMMANDS = new Set([
  'set_supplementary_count', 'adjust_supplementary_count', 'undo_last_page', 'force_close_booklet',
]);

/**
 * Runs `act` and returns the booklet commands the page sent for it, once all of them are
 * answered. The page sends booklet commands one after another, each once the one before is
 * answered, so a command sent the page's own way after `act` is sent after every one `act`
 * caused, also those still waiting their turn.
 */
async function commandsDuring(page, act) {
  const invokes = recordInvokes(page);
  const start = invokes.length;
  await act();
  await page.evaluate(async () => {
    const { sendBookletCommand } = await import('/actions.js');
    await sendBookletCommand('get_runtime_snapshot');
  });
  const end = await waitFor(() => {
    const at = invokes.findLastIndex((c) => c.name === 'get_runtime_snapshot');
    return at >= start ? at : null;
  }, { what: 'the closing snapshot request' });
  return invokes.slice(start, end).filter((c) => BOOKLET_COMMANDS.has(c.name));
}

/** Holds `key` down while the keyboard repeats it three times, then lets it go. */
async function hold(page, key) {
  await page.keyboard.down(key);
  for (let i = 0; i < 3; i++) await page.keyboard.down(key);
  await page.keyboard.up(key);
}

// What a booklet key changes at the station.
function bookletState(snapshot) {
  const booklet = snapshot.activeBooklet;
  return booklet ? { pages: booklet.pages.length, count: booklet.supplementaryCount } : null;
}

// ---- tests ----

describe('slips of the hand', () => {
  test('a key held down acts once, and the browser acts on none of its repeats', async (t) => {
    await openBooklet(3);
    const page = await openScreen(t, browser, station);
    await counterOf(page).getByText('4 / 8', { exact: true }).waitFor();
    // Every keydown as the page's own handler left it: registered after it, on the same window.
    await page.evaluate(() => {
      window.keydowns = [];
      window.addEventListener('keydown', (event) => {
        window.keydowns.push({ repeat: event.repeat, prevented: event.defaultPrevented });
      });
    });

    const cases = [
      { key: 'F5', sent: { name: 'set_supplementary_count', args: { count: 4 } }, after: { pages: 4, count: 4 } },
      { key: '-', sent: { name: 'adjust_supplementary_count', args: { delta: -1 } }, after: { pages: 4, count: 3 } },
      { key: '+', sent: { name: 'adjust_supplementary_count', args: { delta: 1 } }, after: { pages: 4, count: 4 } },
      { key: '=', sent: { name: 'adjust_supplementary_count', args: { delta: 1 } }, after: { pages: 4, count: 5 } },
      { key: 'F2', sent: { name: 'set_supplementary_count', args: { count: 1 } }, after: { pages: 4, count: 1 } },
      { key: 'Backspace', sent: { name: 'undo_last_page', args: {} }, after: { pages: 3, count: 1 } },
      { key: 'Enter', sent: null, after: { pages: 3, count: 1 } },
      { key: 'Space', sent: { name: 'force_close_booklet', args: {} }, after: null },
    ];
    for (const { key, sent, after: expected } of cases) {
      await page.evaluate(() => {
        window.keydowns = [];
      });
      const commands = await commandsDuring(page, () => hold(page, key));
      assert.deepEqual(commands, sent ? [sent] : [], `held ${key}: commands sent`);
      assert.deepEqual(bookletState(await snapshotNow()), expected, `held ${key}: the station's booklet`);
      // The browser's own action (F5 reloads, …) stays suppressed for the repeats too.
      assert.deepEqual(await page.evaluate(() => window.keydowns), [false, true, true, true].map((repeat) =>
        ({ repeat, prevented: true })), `held ${key}: keydowns`);
    }
    await counterOf(page).getByText('Waiting for first cover page image from CZUR Auto-Scan...').waitFor();
    assert.deepEqual(pageErrors(page), []);
  });

  test('quick presses and clicks of plus and minus each count', async (t) => {
    await openBooklet(1);
    const page = await openScreen(t, browser, station);
    const counter = counterOf(page);
    await counter.getByText('2 / 8', { exact: true }).waitFor();
    const plus = counter.getByRole('button', { name: 'Increase supplementary count' });
    const minus = counter.getByRole('button', { name: 'Decrease supplementary count' });
    const twice = (act) => async () => {
      await act();
      await act();
    };

    // No pause within a pair: the second may go out before the answer to the first is shown.
    const cases = [
      { what: 'two presses of +', act: twice(() => page.keyboard.press('+')), delta: 1, count: 2 },
      { what: 'two clicks on +', act: twice(() => plus.click()), delta: 1, count: 4 },
      { what: 'two presses of -', act: twice(() => page.keyboard.press('-')), delta: -1, count: 2 },
      { what: 'two clicks on −', act: twice(() => minus.click()), delta: -1, count: 0 },
    ];
    for (const c of cases) {
      const step = { name: 'adjust_supplementary_count', args: { delta: c.delta } };
      assert.deepEqual(await commandsDuring(page, c.act), [step, step], `${c.what}: commands sent`);
      assert.equal((await snapshotNow()).activeBooklet.supplementaryCount, c.count, `${c.what}: the station's count`);
    }
    await counter.getByText('(+0p)', { exact: true }).waitFor();
    assert.equal(await minus.isDisabled(), true);
    assert.deepEqual(pageErrors(page), []);
  });
});
