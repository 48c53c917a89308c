// The sponsored-message strip: the manifest and its media are served, refused or cut off by
// Chromium's request routing (the manifest address is https, outside this machine), local
// storage is seeded before the page's own script runs, and time is Playwright's fake clock.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage, pageErrors, pageSettings, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { convert, dropPage } from './support/pages.mjs';
import { invoke, startStation, waitFor } from './support/station.mjs';

const CACHE_KEY = 'quorvane_scanner_ads_manifest_v1';

const { SPONSORED_MANIFEST_URL } = await pageSettings();
const MEDIA = new URL('/scanner/media/', SPONSORED_MANIFEST_URL).href;

// One picture for every banner, made once by ImageMagick.
const pictureDir = await mkdtemp(path.join(tmpdir(), 'qv-ads-'));
const PICTURE = path.join(pictureDir, 'banner.png');
await convert(['-size', '360x128', 'gradient:#1d3b8b-#38bdf8', PICTURE]);

/** A valid banner advertisement; `fields` replace or add members. */
function ad(id, fields = {}) {
  return {
    id,
    type: 'banner',
    mediaUrl: `${MEDIA}${id}.png`,
    clickUrl: `https://sponsor.example.com/${id}`,
    title: `Title ${id}`,
    ...fields,
  };
}

const SERVE = (manifest) => (route) => route.fulfill({ json: manifest });
const NETWORK_DOWN = (route) => route.abort('internetdisconnected');

/**
 * Opens the station's page with the strip's network scripted before the page loads.
 *   manifest(route)  answers the manifest request (count in `manifestRequests`)
 *   cache            written to local storage before the page's script runs (a value or text)
 *   failing          ids of advertisements whose media cannot be loaded
 *   loading          ids whose media is never answered (still loading: there is no video
 *                    encoder here to make a real one, and a picture is no video)
 *   clock            install the fake clock (it runs until paused)
 */
async function openStrip(browser, station, { manifest, cache, failing = [], loading = [], clock = false }) {
  const page = await openPage(browser, 'about:blank');
  const manifestRequests = [];
  await page.route(SPONSORED_MANIFEST_URL, (route) => {
    manifestRequests.push(route.request());
    return manifest(route);
  });
  await page.route(`${MEDIA}**`, (route) => {
    const id = path.basename(new URL(route.request().url()).pathname).replace(/\.\w+$/, '');
    if (loading.includes(id)) return undefined;
    return failing.includes(id) ? route.abort('connectionrefused') : route.fulfill({ path: PICTURE, contentType: 'image/png' });
  });
  if (cache !== undefined) {
    const text = typeof cache === 'string' ? cache : JSON.stringify(cache);
    await page.addInitScript(([key, value]) => {
      if (location.protocol === 'http:') localStorage.setItem(key, value);
    }, [CACHE_KEY, text]);
  }
  if (clock) await page.clock.install();
  await page.goto(station.pageUrl);
  await page.locator('body[data-state="ready"]').waitFor();
  const strip = page.getByRole('complementary', { name: 'Sponsored message' });
  return { page, strip, manifestRequests };
}

/** The title the strip shows, or null while it shows its fallback message. */
async function shownTitle(strip) {
  const title = strip.locator('strong');
  return (await title.isVisible()) ? title.textContent() : null;
}

function showsTitle(strip, text) {
  return strip.getByText(text, { exact: true }).waitFor({ timeout: 15_000 });
}

const cachedAds = (page) => page.evaluate((key) => localStorage.getItem(key), CACHE_KEY);

/** Pauses the page's clock a second ahead of now: from then on only runFor() moves time. */
async function pauseClock(page) {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

describe('sponsored strip', () => {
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

  test('invalid entries are dropped, the rest shown in order and cached', async () => {
    const manifest = {
      version: 3,
      ads: [
        ad('a', { sponsorName: 'Acme Scanners', subtitle: 'Scan faster this exam season', ctaLabel: 'Get the offer' }),
        ad('popup', { type: 'popup' }),
        ad('no-click', { type: 'video', clickUrl: '' }),
        ad('no-media', { mediaUrl: '   ' }),
        { ...ad('no-id'), id: undefined },
        ad('script-link', { clickUrl: 'javascript:alert(1)' }),
        ad('b', { type: 'video', mediaUrl: `${MEDIA}b.webm`, posterUrl: `${MEDIA}b-poster.png`, ctaLabel: '' }),
      ],
    };
    const { page, strip, manifestRequests } = await openStrip(browser, station, {
      manifest: SERVE(manifest), loading: ['b'], clock: true,
    });
    await showsTitle(strip, 'Title a');
    await pauseClock(page);

    // The first advertisement, whole.
    await strip.getByText('Sponsored', { exact: true }).waitFor();
    await strip.getByText('Acme Scanners', { exact: true }).waitFor();
    await strip.getByText('Scan faster this exam season', { exact: true }).waitFor();
    const link = strip.getByRole('link', { name: 'Get the offer' });
    assert.equal(await link.getAttribute('href'), 'https://sponsor.example.com/a');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.match(await link.textContent(), /↗/);
    const img = strip.getByRole('img', { name: 'Title a' });
    assert.equal(await img.getAttribute('src'), `${MEDIA}a.png`);
    await waitFor(() => img.evaluate((node) => node.complete && node.naturalWidth === 360), { what: 'the banner picture' });
    await saveScreenshot(page, 'sponsored-strip');

    // The cache holds the valid entries as the manifest gave them.
    const cache = JSON.parse(await cachedAds(page));
    assert.deepEqual(cache, { version: 3, ads: [manifest.ads[0], manifest.ads.at(-1)] });

    // The next valid one after 30 s: a video, muted and looping, with the default link text.
    await page.clock.runFor(30_000);
    await waitFor(async () => (await shownTitle(strip)) === 'Title b', { what: 'the second advertisement' });
    const video = strip.locator('video');
    assert.deepEqual(await video.evaluate((v) => [v.muted, v.loop, v.autoplay, v.playsInline, v.getAttribute('poster')]),
      [true, true, true, true, `${MEDIA}b-poster.png`]);
    await strip.getByRole('link', { name: 'Learn More' }).waitFor();
    // ... and back to the first.
    await page.clock.runFor(30_000);
    await waitFor(async () => (await shownTitle(strip)) === 'Title a', { what: 'the first advertisement again' });
    assert.equal(manifestRequests.length, 1);
    assert.equal(manifestRequests[0].method(), 'GET');
    assert.deepEqual(pageErrors(page), []);
  });

  test('with the network down the cached advertisements are shown and rotate', async () => {
    const cache = { version: 2, ads: [ad('c1', { durationSec: 12 }), ad('c2', { durationSec: 20 })] };
    const { page, strip, manifestRequests } = await openStrip(browser, station, { manifest: NETWORK_DOWN, cache, clock: true });
    await showsTitle(strip, 'Title c1');
    await pauseClock(page);
    await waitFor(() => manifestRequests.length === 1, { what: 'the manifest request' });

    await page.clock.runFor(12_000);
    await waitFor(async () => (await shownTitle(strip)) === 'Title c2', { what: 'the second cached advertisement' });
    await page.clock.runFor(20_000);
    await waitFor(async () => (await shownTitle(strip)) === 'Title c1', { what: 'the first cached advertisement again' });
    assert.deepEqual(JSON.parse(await cachedAds(page)), cache);
  });

  const ignoredReplies = [
    { what: 'only invalid entries', reply: SERVE({ version: 9, ads: [ad('x', { type: 'popup' }), ad('y', { clickUrl: '' })] }) },
    { what: 'an empty list', reply: SERVE({ version: 9, ads: [] }) },
    { what: 'no ads array', reply: SERVE({ version: 9, ads: { id: 'x' } }) },
    { what: 'text that is not JSON', reply: (route) => route.fulfill({ body: '<html>maintenance</html>', contentType: 'text/html' }) },
    { what: 'a server error', reply: (route) => route.fulfill({ status: 503, json: { ads: [ad('z')] } }) },
  ];
  for (const { what, reply } of ignoredReplies) {
    test(`a manifest with ${what} leaves the list and the cache as they were`, async () => {
      const cache = JSON.stringify({ version: 1, ads: [ad('kept', { subtitle: 'From the cache' })] });
      const { page, strip, manifestRequests } = await openStrip(browser, station, { manifest: reply, cache });
      await showsTitle(strip, 'Title kept');
      await waitFor(() => manifestRequests.length === 1, { what: 'the manifest request' });
      await manifestRequests[0].response();
      // Let the page read the reply.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
      assert.equal(await cachedAds(page), cache);
      assert.equal(await shownTitle(strip), 'Title kept');
      assert.deepEqual(pageErrors(page).filter((e) => !e.includes('503')), []);
    });
  }

  test('an unreadable cache reads as empty and the fetched manifest replaces it', async () => {
    const { page, strip } = await openStrip(browser, station, { manifest: SERVE({ ads: [ad('fresh')] }), cache: '{not json' });
    await showsTitle(strip, 'Title fresh');
    assert.deepEqual(JSON.parse(await cachedAds(page)), { version: 1, ads: [ad('fresh')] });
  });

  test('the manifest request is cancelled when the strip leaves the page', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const { page, manifestRequests } = await openStrip(browser, station, {
      manifest: async (route) => {
        await held;
        await route.fulfill({ json: { ads: [ad('late')] } }).catch(() => {});
      },
    });
    await waitFor(() => manifestRequests.length === 1, { what: 'the manifest request' });
    const failed = page.waitForEvent('requestfailed', (request) => request === manifestRequests[0]);
    await page.evaluate(() => document.getElementById('sponsored').remove());
    assert.match((await failed).failure().errorText, /ABORTED/);
    release();
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), CACHE_KEY), null);
  });

  const durations = [
    { what: 'durationSec 4 stays 10 s', durationSec: 4, stays: 10_000 },
    { what: 'a missing durationSec stays 30 s', durationSec: undefined, stays: 30_000 },
    { what: 'durationSec 15 stays 15 s', durationSec: 15, stays: 15_000 },
  ];
  for (const { what, durationSec, stays } of durations) {
    test(`an advertisement with ${what}`, async () => {
      // The manifest is held back until the clock stands still, so the advertisement's time
      // starts at a known instant.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      const manifest = { ads: [ad('timed', { durationSec }), ad('next')] };
      const { page, strip, manifestRequests } = await openStrip(browser, station, {
        manifest: async (route) => {
          await held;
          await route.fulfill({ json: manifest });
        },
        clock: true,
      });
      await waitFor(() => manifestRequests.length === 1, { what: 'the manifest request' });
      await pauseClock(page);
      release();
      await showsTitle(strip, 'Title timed');

      await page.clock.runFor(stays - 500);
      assert.equal(await shownTitle(strip), 'Title timed');
      await page.clock.runFor(500);
      await waitFor(async () => (await shownTitle(strip)) === 'Title next', { what: 'the next advertisement' });
    });
  }

  test('a single advertisement whose video fails keeps the fallback', async () => {
    const manifest = { ads: [ad('broken', { type: 'video', mediaUrl: `${MEDIA}broken.webm` })] };
    const { page, strip } = await openStrip(browser, station, { manifest: SERVE(manifest), failing: ['broken'], clock: true });
    await strip.getByText(/Offline answer-sheet digitization/).waitFor();
    await pauseClock(page);
    assert.equal(await shownTitle(strip), null);
    await page.clock.runFor(120_000);
    assert.equal(await shownTitle(strip), null);
    await strip.getByText(/Offline answer-sheet digitization/).waitFor();
    // The fallback keeps the strip's height.
    assert.equal(await strip.evaluate((node) => node.getBoundingClientRect().height), 84);
    await saveScreenshot(page, 'sponsored-fallback');
  });

  test('a failed picture gives way to the fallback until the rotation moves on, then is tried again', async () => {
    const manifest = { ads: [ad('bad'), ad('good')] };
    const { page, strip } = await openStrip(browser, station, { manifest: SERVE(manifest), failing: ['bad'], clock: true });
    await strip.getByText(/Offline answer-sheet digitization/).waitFor();
    await pauseClock(page);
    await page.clock.runFor(30_000);
    await waitFor(async () => (await shownTitle(strip)) === 'Title good', { what: 'the next advertisement' });
    await page.clock.runFor(30_000);
    await strip.getByText(/Offline answer-sheet digitization/).waitFor();
    assert.equal(await shownTitle(strip), null);
  });
});

describe('the strip never takes the focus', () => {
  test('after a click on the call-to-action, Space still reaches the scanning shortcuts', async (t) => {
    // The shortcuts act while a batch is watching with an open booklet: that is the scene.
    const station = await startStation();
    t.after(() => station.stop());
    const watchDir = path.join(station.dir, 'watch');
    const outputDir = path.join(station.dir, 'out');
    await mkdir(watchDir, { recursive: true });
    await invoke(station, 'start_batch_watch', {
      args: {
        name: 'Focus batch', watchDir, outputDir, questionPaperId: '', scanningCenterId: '',
        scanMode: 'without_count', namingMode: 'auto_sequence', sequencePrefix: 'BOOKLET-', sequenceNext: 1,
        mainPages: 0, supplementaryPages: 0, jpegDpi: 180, jpegQuality: 78, outputFormat: 'pdf', encryptionKeyId: null,
      },
    });
    await dropPage(watchDir, 'cover', 'ROLL-7001');
    await waitFor(async () => (await invoke(station, 'get_runtime_snapshot')).activeBooklet, { what: 'an open booklet', timeoutMs: 30_000 });

    const browser = await launchBrowser();
    t.after(() => browser.close());
    const manifest = { ads: [ad('focus', { ctaLabel: 'Visit sponsor' })] };
    const { page, strip } = await openStrip(browser, station, { manifest: SERVE(manifest) });
    const link = strip.getByRole('link', { name: 'Visit sponsor' });
    await link.waitFor();
    await page.context().route('https://sponsor.example.com/**', (route) => route.fulfill({ body: 'sponsor' }));

    // Nothing of the strip is in the tab order.
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#sponsored, #sponsored a, #sponsored img, #sponsored video')]
      .map((node) => node.getAttribute('tabindex'))), ['-1', '-1', '-1']);

    await page.evaluate(() => {
      window.spaceSeen = [];
      window.addEventListener('keydown', (event) => { if (event.code === 'Space') window.spaceSeen.push(event.target.tagName); });
    });
    const focusedBefore = await page.evaluate(() => document.activeElement.tagName);
    const [popup] = await Promise.all([page.context().waitForEvent('page'), link.click()]);
    await popup.close();
    assert.equal(await page.evaluate(() => document.activeElement.tagName), focusedBefore);

    // The key reaches the window's listeners from where the focus was, and the shortcut saves
    // the open booklet.
    await page.keyboard.press('Space');
    assert.deepEqual(await page.evaluate(() => window.spaceSeen), [focusedBefore]);
    await waitFor(() => recordInvokes(page).some((i) => i.name === 'force_close_booklet'),
      { what: 'force_close_booklet sent by Space' });
    await waitFor(async () => (await invoke(station, 'get_runtime_snapshot')).activeBooklet === null,
      { what: 'the booklet saved' });
  });

  test('a text field keeps the focus and its caret through clicks on the strip', async (t) => {
    const station = await startStation();
    t.after(() => station.stop());
    const browser = await launchBrowser();
    t.after(() => browser.close());
    const { page, strip } = await openStrip(browser, station, { manifest: SERVE({ ads: [ad('keep', { ctaLabel: 'Open' })] }) });
    await strip.getByRole('link', { name: 'Open' }).waitFor();
    await page.context().route('https://sponsor.example.com/**', (route) => route.fulfill({ body: 'sponsor' }));
    const panel = page.getByRole('region', { name: 'Pairing, sync and encryption profiles' });
    await panel.getByRole('button', { name: 'Show pairing and profile controls' }).click();
    const field = panel.getByLabel('Encryption profile file path');
    await field.fill('/home/operator/keys/');

    await strip.getByText('Title keep', { exact: true }).click();
    const [popup] = await Promise.all([page.context().waitForEvent('page'), strip.getByRole('link', { name: 'Open' }).click()]);
    await popup.close();
    await page.keyboard.type('k.qvkey');
    assert.equal(await field.inputValue(), '/home/operator/keys/k.qvkey');
  });
});
