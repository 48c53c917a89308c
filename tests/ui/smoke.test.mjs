// The page test room itself: a real station serves the page to Chromium, a page without a
// token stays in preview, pairing against the organisation's stand-in stores its key in the
// room's keyring, and dropped page photographs become a booklet.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage, pageErrors, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { BOOTSTRAP_PATH, startOrgServer } from './support/org-server.mjs';
import { query } from './support/db.mjs';
import { dropPage } from './support/pages.mjs';
import { invoke, startStation, waitFor } from './support/station.mjs';

const TITLE = 'Quorvane Vision — Offline Exam Digitization';

describe('station and browser', () => {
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

  test('the page from the station has its title and talks to the station', async () => {
    const page = await openPage(browser, station.pageUrl);
    assert.equal(await page.title(), TITLE);
    await saveScreenshot(page, 'smoke-with-token');
    assert.ok(recordInvokes(page).length > 0, 'the page sent no command to the station');
    assert.deepEqual(pageErrors(page), []);
  });

  test('without a token the page runs in Browser Preview Mode and sends nothing', async () => {
    const page = await openPage(browser, station.url);
    assert.equal(await page.title(), TITLE);
    await page.getByText('Browser Preview Mode', { exact: true }).first().waitFor({ timeout: 10_000 });
    await saveScreenshot(page, 'smoke-preview');
    assert.deepEqual(recordInvokes(page), []);
  });
});

describe('pairing in the private keyring', () => {
  test('pair_station against the stand-in reports paired, and the station ends cleanly', async (t) => {
    const org = await startOrgServer();
    t.after(() => org.stop());
    const station = await startStation();
    t.after(() => station.stop());

    const paired = await invoke(station, 'pair_station', { apiBaseUrl: org.url, apiKey: 'qv_test_5e1f0c9b' });
    assert.equal(paired.paired, true);
    assert.equal(paired.orgName, 'Northern Board');

    const status = await invoke(station, 'get_pairing_status');
    assert.equal(status.paired, true);
    assert.equal(status.apiBaseUrl, org.url);
    assert.deepEqual(status.papers.map((p) => p.id).sort(), ['p-1', 'p-2']);

    const bootstrap = org.requests.filter((r) => r.path === BOOTSTRAP_PATH);
    assert.equal(bootstrap.length, 1);
    assert.equal(bootstrap[0].headers.authorization, 'Bearer qv_test_5e1f0c9b');

    // The key is in the room's keyring, where any other program on that bus finds it.
    const stored = execFileSync('secret-tool',
      ['lookup', 'service', 'in.quorvane.scan', 'account', 'org_scanner_api_key']);
    assert.equal(stored.toString(), 'qv_test_5e1f0c9b');

    const end = await station.stop();
    assert.deepEqual(end, { code: 0, signal: null, killed: false });
  });
});

describe('page photographs', () => {
  test('a dropped cover and written page make one booklet named by the barcode', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const watchDir = path.join(station.dir, 'watch');
    const outputDir = path.join(station.dir, 'out');
    await mkdir(watchDir);
    await mkdir(outputDir);
    await invoke(station, 'start_batch_watch', {
      args: {
        name: 'Smoke', watchDir, outputDir, questionPaperId: '', scanningCenterId: '',
        mainPages: 2, supplementaryPages: 1, jpegDpi: 150, jpegQuality: 70,
      },
    });

    await dropPage(watchDir, 'cover', 'QV-000123');
    await dropPage(watchDir, 'interior');
    const booklets = await waitFor(async () => {
      const rows = await query(station.dataDir, 'SELECT identifier, actual_pages FROM booklets');
      return rows.length > 0 && rows[0].actual_pages === 2 && rows;
    }, { timeoutMs: 60_000, what: 'a booklet of two pages' });
    assert.deepEqual(booklets, [{ identifier: 'QV-000123', actual_pages: 2 }]);
  });
});
