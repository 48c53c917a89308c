// The pairing, sync and encryption-profile panel against a real station, the organisation's
// stand-in on 127.0.0.1 and real .qvkey files made by the qvenc tool.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { launchBrowser, openPage, pageErrors, pageSettings, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { insertBatch, insertBooklet } from './support/db.mjs';
import { BOOTSTRAP_PATH, bootstrapReply, startOrgServer } from './support/org-server.mjs';
import { InvokeError, invoke, startStation, waitFor } from './support/station.mjs';

const run = promisify(execFile);
const API_KEY = 'qv_live_7c41d2e9a0b35f68';
const NOT_PAIRED = 'Station is not paired with an Quorvane Org API Key.';

const { PRESET_SERVERS } = await pageSettings();

/** Makes DIR/KEY.qvkey (and its private key) with the qvenc tool; returns the profile's path. */
async function makeProfile(dir, keyId, orgName) {
  await run(path.join(process.env.QV_BUILD_DIR, 'qvenc'), ['keygen', '--key-id', keyId, '--org-name', orgName, '--out', dir]);
  return path.join(dir, `${keyId}.qvkey`);
}

/**
 * Opens the station's page and waits for its first refresh. `prepare(page)` runs before the
 * page loads (routes of its own).
 */
async function openStationPage(browser, station, { viewport, prepare } = {}) {
  const page = await openPage(browser, 'about:blank', viewport ? { viewport } : undefined);
  await prepare?.(page);
  await page.goto(station.pageUrl);
  await page.locator('body[data-state="ready"]').waitFor();
  const panel = page.getByRole('region', { name: 'Pairing, sync and encryption profiles' });
  return { page, panel };
}

/** The page's uncaught exceptions (refused commands and cut-off requests are expected here). */
function uncaught(page) {
  return pageErrors(page).filter((e) => e.startsWith('uncaught'));
}

async function openControls(panel) {
  await panel.getByRole('button', { name: 'Show pairing and profile controls' }).click();
  await panel.getByRole('button', { name: 'Hide pairing and profile controls' }).waitFor();
}

/** Waits until the panel shows exactly `text` somewhere (a whole element's text). */
function shows(panel, text) {
  return panel.getByText(text, { exact: true }).first().waitFor({ timeout: 20_000 });
}

/** Makes `reply` the stand-in's only bootstrap answer (the default one is taken first). */
async function answerBootstrap(org, reply) {
  org.answer('GET', BOOTSTRAP_PATH, reply);
  await fetch(`${org.url}${BOOTSTRAP_PATH}`);
}

function names(page) {
  return recordInvokes(page).map((i) => i.name);
}

describe('pairing panel', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('first start: not paired, the first preset in the server field, presets switch it', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const { page, panel } = await openStationPage(browser, station);
    // The status is on the head, without opening the controls.
    await shows(panel, 'Not paired');

    await openControls(panel);
    const server = panel.getByRole('textbox', { name: 'Server URL' });
    const preset = panel.getByRole('combobox', { name: 'Server preset' });
    assert.equal(await server.inputValue(), PRESET_SERVERS[0].baseUrl);
    assert.equal(await preset.locator('option:checked').textContent(), PRESET_SERVERS[0].label);
    assert.equal(await panel.getByLabel('API key').getAttribute('type'), 'password');

    await preset.selectOption({ label: PRESET_SERVERS[1].label });
    assert.equal(await server.inputValue(), PRESET_SERVERS[1].baseUrl);
    await server.fill('https://scanner.example.org');
    assert.equal(await preset.locator('option:checked').textContent(), 'Other address');
    // Without a key there is nothing to send.
    assert.equal(await panel.getByRole('button', { name: 'Pair', exact: true }).isDisabled(), true);
    assert.deepEqual(uncaught(page), []);
  });

  const centreCases = [
    {
      what: 'one scanning centre is chosen without the operator',
      centers: [{ id: 'c-9', name: 'Ridge Hall', code: 'RH' }],
      chips: ['Ridge Hall (RH) — chosen'],
      counts: '2 papers · 1 centre cached',
    },
    {
      what: 'of two scanning centres none is chosen',
      centers: [{ id: 'c-1', name: 'Alpha Hall', code: 'AH' }, { id: 'c-2', name: 'Zeta Hall', code: 'ZH' }],
      chips: ['Alpha Hall (AH)', 'Zeta Hall (ZH)'],
      counts: '2 papers · 2 centres cached',
    },
  ];
  for (const c of centreCases) {
    test(`pairing with a typed URL and key: ${c.what}`, async (t) => {
      const org = await startOrgServer();
      t.after(() => org.stop());
      const station = await startStation();
      t.after(() => station.stop());
      const { page, panel } = await openStationPage(browser, station);
      await openControls(panel);

      // A slow server: the running pairing is shown until it answers.
      await answerBootstrap(org, { body: bootstrapReply({ scanningCenters: c.centers }), delayMs: 800 });
      await panel.getByRole('textbox', { name: 'Server URL' }).fill(`${org.url}/`);
      await panel.getByLabel('API key').fill(API_KEY);
      await panel.getByRole('button', { name: 'Pair', exact: true }).click();
      const running = panel.getByRole('button', { name: 'Pairing…' });
      await running.waitFor();
      assert.equal(await running.isDisabled(), true);

      await shows(panel, 'Paired with Northern Board.');
      await shows(panel, 'Paired');
      await shows(panel, 'Northern Board');
      await shows(panel, 'Board');
      await shows(panel, c.counts);
      const chips = await panel.getByRole('list', { name: 'Scanning centres' }).getByRole('listitem').allTextContents();
      assert.deepEqual(chips, c.chips);

      const pairCall = recordInvokes(page).find((i) => i.name === 'pair_station');
      assert.deepEqual(pairCall.args, { apiBaseUrl: `${org.url}/`, apiKey: API_KEY });
      // The panel read the pairing again (the choices follow the station), and the server
      // field holds the address the station stored.
      assert.ok(names(page).lastIndexOf('get_pairing_status') > names(page).indexOf('pair_station'));
      assert.equal(await panel.getByRole('textbox', { name: 'Server URL' }).inputValue(), `${org.url}/`);
      // The key is with the station now, and nowhere in the page.
      assert.equal(await panel.getByLabel('API key').inputValue(), '');
      assert.equal((await page.content()).includes(API_KEY), false);
      assert.equal(await page.evaluate((key) => document.documentElement.outerHTML.includes(key)
        || [...document.querySelectorAll('input')].some((i) => i.value.includes(key)), API_KEY), false);
      assert.deepEqual(uncaught(page), []);
    });
  }

  test('a refused pairing shows the station text and keeps the station unpaired', async (t) => {
    const org = await startOrgServer();
    t.after(() => org.stop());
    await answerBootstrap(org, { status: 403, body: 'forbidden' });
    const station = await startStation();
    t.after(() => station.stop());
    const { page, panel } = await openStationPage(browser, station);
    await openControls(panel);

    await panel.getByRole('textbox', { name: 'Server URL' }).fill(org.url);
    await panel.getByLabel('API key').fill(API_KEY);
    await panel.getByRole('button', { name: 'Pair', exact: true }).click();
    await shows(panel, 'Quorvane bootstrap failed (403 Forbidden): forbidden');
    await shows(panel, 'Not paired');
    // The operator may correct the address and try again with the same key.
    assert.equal(await panel.getByRole('button', { name: 'Pair', exact: true }).isEnabled(), true);
    assert.equal((await invoke(station, 'get_pairing_status')).paired, false);
    assert.deepEqual(uncaught(page), []);
  });

  test('unpair, then Sync now shows the station refusal; paired, it shows the summary', async (t) => {
    const org = await startOrgServer();
    t.after(() => org.stop());
    const station = await startStation();
    t.after(() => station.stop());
    await invoke(station, 'pair_station', { apiBaseUrl: org.url, apiKey: API_KEY });
    // One waiting booklet whose file does not exist: its upload fails and is counted.
    const batchId = await insertBatch(station.dataDir, { name: 'Sync batch' });
    await insertBooklet(station.dataDir, {
      batchId, identifier: 'ROLL-0042', status: 'ready', pdfPath: path.join(station.dir, 'gone.pdf'),
      sha256: 'a'.repeat(64), fileSizeBytes: 1000, actualPages: 2,
    });

    const { page, panel } = await openStationPage(browser, station);
    await shows(panel, 'Paired');
    await openControls(panel);

    await panel.getByRole('button', { name: 'Sync now' }).click();
    await shows(panel, 'Sync finished — attempted 1, synced 0, skipped 0, failed 1.');
    // The booklet list was read again after the run.
    assert.ok(names(page).lastIndexOf('list_booklets') > names(page).indexOf('trigger_sync_now'));

    await panel.getByRole('button', { name: 'Unpair' }).click();
    await shows(panel, 'Not paired');
    // The organisation's name and lists stay cached after unpairing.
    await shows(panel, 'Northern Board');
    assert.equal(await panel.getByRole('button', { name: 'Unpair' }).isVisible(), false);

    await panel.getByRole('button', { name: 'Sync now' }).click();
    await shows(panel, NOT_PAIRED);
    assert.deepEqual(names(page).filter((n) => ['trigger_sync_now', 'unpair_station'].includes(n)),
      ['trigger_sync_now', 'unpair_station', 'trigger_sync_now']);
    assert.deepEqual(uncaught(page), []);
  });
});

describe('encryption profiles', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test('three profiles: the newest is chosen; removing it keeps the choice; typed import lists one', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const keys = path.join(station.dir, 'keys');
    for (const keyId of ['K-OLD', 'K-MID', 'K-NEW']) {
      await invoke(station, 'import_encryption_key_file', { filePath: await makeProfile(keys, keyId, 'Northern Board') });
    }
    const typed = await makeProfile(keys, 'K-TYPED', 'Southern Trust');

    const { page, panel } = await openStationPage(browser, station);
    await shows(panel, '3 encryption profiles');
    await openControls(panel);
    const list = panel.getByRole('list', { name: 'Encryption profiles' });
    const rows = list.getByRole('listitem');
    assert.deepEqual(await rows.locator('code').allTextContents(), ['K-NEW', 'K-MID', 'K-OLD']);
    const chosen = list.getByText('Selected', { exact: true }).filter({ visible: true });
    assert.equal(await chosen.count(), 1);
    const chosenRow = rows.filter({ has: page.getByText('Selected', { exact: true }).filter({ visible: true }) });
    assert.equal(await chosenRow.locator('code').textContent(), 'K-NEW');
    assert.match(await rows.first().textContent(), /Northern Board \(K-NEW\)/);
    assert.match(await rows.first().textContent(), /Imported \d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d [ap]m/);

    await panel.getByRole('button', { name: 'Remove encryption profile Northern Board (K-NEW)' }).click();
    await waitFor(async () => (await rows.count()) === 2, { what: 'two profiles left' });
    assert.deepEqual(recordInvokes(page).filter((i) => i.name === 'remove_encryption_key').map((i) => i.args),
      [{ keyId: 'K-NEW' }]);
    // The removed profile stays the choice until the operator picks another: no row is marked.
    assert.equal(await chosen.count(), 0);

    await panel.getByLabel('Encryption profile file path').fill(typed);
    await panel.getByRole('button', { name: 'Import', exact: true }).click();
    await shows(panel, 'Imported encryption profile Southern Trust (K-TYPED).');
    assert.deepEqual(await rows.locator('code').allTextContents(), ['K-TYPED', 'K-MID', 'K-OLD']);
    assert.equal(await panel.getByLabel('Encryption profile file path').inputValue(), '');
    assert.deepEqual(recordInvokes(page).filter((i) => i.name === 'import_encryption_key_file').map((i) => i.args),
      [{ filePath: typed }]);
    assert.deepEqual(uncaught(page), []);
  });

  test('a bad profile file shows the station text exactly', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const notJson = path.join(station.dir, 'broken.qvkey');
    await writeFile(notJson, '{"keyId": 12');
    const noKey = path.join(station.dir, 'no-pem.qvkey');
    await writeFile(noKey, JSON.stringify({ keyId: 'K1', publicKeyPem: '   ' }));
    const cases = [path.join(station.dir, 'missing.qvkey'), notJson, noKey];

    const { page, panel } = await openStationPage(browser, station);
    await openControls(panel);
    for (const filePath of cases) {
      // What the station answers this path with, asked directly.
      const refusal = await invoke(station, 'import_encryption_key_file', { filePath }).then(
        () => assert.fail(`${filePath} was imported`),
        (error) => (error instanceof InvokeError ? error.text : Promise.reject(error)));
      await panel.getByLabel('Encryption profile file path').fill(filePath);
      await panel.getByRole('button', { name: 'Import', exact: true }).click();
      await shows(panel, refusal);
      // The path stays for the operator to correct.
      assert.equal(await panel.getByLabel('Encryption profile file path').inputValue(), filePath);
    }
    await shows(panel, 'No encryption profile imported yet.');
    assert.deepEqual(uncaught(page), []);
  });

  test('Choose file… appears with a window and imports the picked file; a cancelled pick sends nothing', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const picked = await makeProfile(path.join(station.dir, 'keys'), 'K-PICKED', 'Northern Board');

    // Headless, the station has no window and no picker: the button is not offered.
    const headless = await openStationPage(browser, station);
    await openControls(headless.panel);
    assert.equal(await headless.panel.getByRole('button', { name: 'Choose file…' }).count(), 0);

    // Its answers stand in for a station with a window: first a cancelled pick, then a file.
    const picks = [null, picked];
    const { page, panel } = await openStationPage(browser, station, {
      prepare: async (p) => {
        await p.route('**/api/invoke/get_station_info', async (route) => {
          const info = await (await route.fetch()).json();
          await route.fulfill({ json: { ...info, window: true } });
        });
        await p.route('**/api/invoke/pick_file', (route) => route.fulfill({ json: picks.shift() }));
      },
    });
    await openControls(panel);
    const choose = panel.getByRole('button', { name: 'Choose file…' });

    await choose.click();
    await waitFor(() => picks.length === 1, { what: 'the first pick' });
    await choose.click();
    await shows(panel, 'Imported encryption profile Northern Board (K-PICKED).');
    const sent = recordInvokes(page).filter((i) => ['pick_file', 'import_encryption_key_file'].includes(i.name));
    const pickArgs = { title: 'Select encryption profile (.qvkey)', extension: 'qvkey' };
    assert.deepEqual(sent, [
      { name: 'pick_file', args: pickArgs },
      { name: 'pick_file', args: pickArgs },
      { name: 'import_encryption_key_file', args: { filePath: picked } },
    ]);
  });
});

describe('panel screenshots', () => {
  test('paired, with profiles, at both window sizes', async (t) => {
    const org = await startOrgServer();
    t.after(() => org.stop());
    const station = await startStation();
    t.after(() => station.stop());
    await invoke(station, 'pair_station', { apiBaseUrl: org.url, apiKey: API_KEY });
    const keys = path.join(station.dir, 'keys');
    await invoke(station, 'import_encryption_key_file', { filePath: await makeProfile(keys, 'NB-2026', 'Northern Board') });
    await invoke(station, 'import_encryption_key_file', { filePath: await makeProfile(keys, 'NB-2025', 'Northern Board') });
    const browser = await launchBrowser();
    t.after(() => browser.close());
    for (const [name, viewport] of [['panels-paired', { width: 1360, height: 860 }], ['panels-paired-1024', { width: 1024, height: 700 }]]) {
      const { page, panel } = await openStationPage(browser, station, { viewport });
      await openControls(panel);
      await shows(panel, '2 encryption profiles');
      await saveScreenshot(page, name);
    }
  });
});
