// A desktop without a Secret Service: the station has nowhere to keep the organisation's API
// key. It still answers the pairing status at once, refuses to pair and to sync with one
// reason, and the page shows that reason in the pairing panel (not in the error banner) with
// Pair and Sync now out of reach. Beside it, the same panel on a desktop with a key store.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage, pageErrors, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { InvokeError, invoke, startStation } from './support/station.mjs';

const REASON = 'Pairing needs a Secret Service such as GNOME Keyring or KWallet; none is running on this desktop';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/**
 * A station that reaches no session bus: no bus address, and a runtime folder of its own with
 * no bus socket in it. Both are gone when the test ends.
 */
async function stationWithoutBus(t) {
  const runtimeDir = await mkdtemp(path.join(tmpdir(), 'qv-no-bus-'));
  t.after(() => rm(runtimeDir, { recursive: true, force: true }));
  const station = await startStation({ env: { DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: runtimeDir } });
  t.after(() => station.stop());
  return station;
}

/** The station's page after its first refresh, with the pairing panel's controls open. */
async function openPanel(t, station) {
  const page = await openPage(browser, station.pageUrl);
  t.after(() => page.context().close());
  await page.locator('body[data-state="ready"]').waitFor();
  const panel = page.getByRole('region', { name: 'Pairing, sync and encryption profiles' });
  await panel.getByRole('button', { name: 'Show pairing and profile controls' }).click();
  await panel.getByRole('button', { name: 'Hide pairing and profile controls' }).waitFor();
  return { page, panel };
}

/** The refusal text of a command expected to fail. */
async function refusal(station, name, args) {
  return invoke(station, name, args).then(
    () => assert.fail(`${name} succeeded`),
    (error) => (error instanceof InvokeError ? error.text : Promise.reject(error)));
}

describe('a desktop without a Secret Service', () => {
  test('the station answers its pairing status within 1 s and refuses pairing and sync with the reason', async (t) => {
    const station = await stationWithoutBus(t);

    const start = performance.now();
    const status = await invoke(station, 'get_pairing_status');
    const elapsed = performance.now() - start;
    assert.ok(elapsed < 1000, `get_pairing_status took ${Math.round(elapsed)} ms`);
    assert.equal(status.keyStore, 'unavailable');
    assert.equal(status.keyStoreReason, REASON);
    assert.equal(status.paired, false);

    assert.equal(await refusal(station, 'pair_station', { apiBaseUrl: 'http://127.0.0.1:9/', apiKey: 'qv_test_0d4e' }), REASON);
    assert.equal(await refusal(station, 'trigger_sync_now'), REASON);
    assert.equal((await invoke(station, 'get_pairing_status')).paired, false);
  });

  test('the pairing panel gives the reason and holds back Pair and Sync now; no error banner', async (t) => {
    const station = await stationWithoutBus(t);
    const { page, panel } = await openPanel(t, station);

    await panel.getByText('Not paired', { exact: true }).waitFor();
    await panel.getByText(REASON, { exact: true }).waitFor();
    const pairButton = panel.getByRole('button', { name: 'Pair', exact: true });
    const syncButton = panel.getByRole('button', { name: 'Sync now' });
    // Even with an address and a key typed there is nothing Pair could do.
    await panel.getByRole('textbox', { name: 'Server URL' }).fill('https://scanner.example.org');
    await panel.getByLabel('API key').fill('qv_test_0d4e');
    for (const button of [pairButton, syncButton]) {
      assert.equal(await button.isDisabled(), true);
      assert.equal(await button.getAttribute('title'), REASON);
    }
    await panel.getByLabel('API key').press('Enter');
    await saveScreenshot(page, 'key-store-unavailable');

    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(recordInvokes(page).map((i) => i.name).filter((n) => ['pair_station', 'trigger_sync_now'].includes(n)), []);
    assert.deepEqual(pageErrors(page), []);
  });
});

describe('a desktop with a Secret Service', () => {
  test('the station reports the key store available and the panel offers Sync now without a note', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const status = await invoke(station, 'get_pairing_status');
    assert.equal(status.keyStore, 'available');
    assert.equal(status.keyStoreReason, '');

    const { page, panel } = await openPanel(t, station);
    await panel.getByText('Not paired', { exact: true }).waitFor();
    const syncButton = panel.getByRole('button', { name: 'Sync now' });
    assert.equal(await syncButton.isEnabled(), true);
    assert.equal(await syncButton.getAttribute('title'), null);
    assert.equal(await panel.getByRole('note').count(), 0);
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(pageErrors(page), []);
  });
});
