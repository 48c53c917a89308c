// Debian's Chromium driven by playwright-core: headless, no sandbox (tests run as root), no GPU,
// and none of the browser's own network traffic (this machine has no network beyond loopback).
//
//   const browser = await launchBrowser();
//   const page = await openPage(browser, station.pageUrl);
//   await page.getByText('Browser Preview Mode').waitFor();
//   recordInvokes(page);          // [{ name: 'get_pairing_status', args: {} }, ...]
//   await saveScreenshot(page, 'smoke-start');
//   await browser.close();

import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const DEFAULT_VIEWPORT = { width: 1360, height: 860 };

/** Starts a headless Chromium; close it with `await browser.close()`. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
      '--no-first-run',
    ],
  });
}

/**
 * The page's build-time settings (PRESET_SERVERS, SPONSORED_MANIFEST_URL), read from the
 * module the build generated for the page.
 */
export async function pageSettings() {
  const text = await readFile(path.join(process.env.QV_BUILD_DIR, 'generated/page/settings.js'), 'utf8');
  return import(`data:text/javascript,${encodeURIComponent(text)}`);
}

const { SPONSORED_MANIFEST_URL } = await pageSettings();
const EMPTY_MANIFEST = JSON.stringify({ version: 1, ads: [] });

/**
 * Opens `url` in a page of its own browser context (own cookies and storage) and waits for its
 * load event. Invokes are recorded from the start (see recordInvokes), and so are the page's
 * uncaught errors and console errors (see pageErrors). Close with `page.context().close()`, or
 * let browser.close() do it.
 *
 * @param {import('playwright-core').Browser} browser
 * @param {string} url
 * @param {{ viewport?: { width: number, height: number } }} [options] default 1360×860
 * @returns {Promise<import('playwright-core').Page>}
 */
export async function openPage(browser, url, { viewport = DEFAULT_VIEWPORT } = {}) {
  const context = await browser.newContext({ viewport });
  // The sponsored manifest lives on the internet, which tests never reach: by default it is
  // answered with an empty one. A test's own page.route() for it takes precedence.
  await context.route(SPONSORED_MANIFEST_URL, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: EMPTY_MANIFEST }));
  const page = await context.newPage();
  recordInvokes(page);
  pageErrors(page);
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

/**
 * The station's page at `station.pageUrl`, loaded and following the station's events
 * (connected, not "Reconnecting to station…"); its context is closed when the test `t` ends.
 *
 * @param {import('node:test').TestContext} t
 * @param {import('playwright-core').Browser} browser
 * @param {{ pageUrl: string }} station
 * @returns {Promise<import('playwright-core').Page>}
 */
export async function openScreen(t, browser, station) {
  const page = await openPage(browser, station.pageUrl);
  t.after(() => page.context().close());
  await page.locator('body[data-state="ready"]').waitFor();
  await page.getByText('Reconnecting to station…').waitFor({ state: 'hidden' });
  return page;
}

/** The scanning screen's card headed "2. Live Booklet Counter". */
export const counterOf = (page) =>
  page.locator('section', { has: page.getByRole('heading', { name: '2. Live Booklet Counter', exact: true }) });

/** The scanning screen's card headed "Live Page Validation Preview". */
export const previewOf = (page) =>
  page.locator('section', { has: page.getByRole('heading', { name: 'Live Page Validation Preview', exact: true }) });

const invokeLists = new WeakMap();
const errorLists = new WeakMap();

/**
 * The commands the page has sent to the station, in order: one `{ name, args }` for every
 * POST to /api/invoke/NAME (args: the parsed JSON body, or the raw text when it is not JSON).
 * The same live list on every call for one page; recording starts at the first call, which
 * openPage() makes before loading the page.
 *
 * @param {import('playwright-core').Page} page
 * @returns {{ name: string, args: any }[]}
 */
export function recordInvokes(page) {
  let list = invokeLists.get(page);
  if (list) return list;
  list = [];
  invokeLists.set(page, list);
  page.on('request', (request) => {
    if (request.method() !== 'POST') return;
    const match = /^\/api\/invoke\/([^/]+)$/.exec(new URL(request.url()).pathname);
    if (!match) return;
    const body = request.postData() ?? '';
    let args;
    try {
      args = JSON.parse(body);
    } catch {
      args = body;
    }
    list.push({ name: decodeURIComponent(match[1]), args });
  });
  return list;
}

/**
 * The page's uncaught exceptions and console errors so far, as text, in order. The same live
 * list on every call for one page; openPage() starts it before loading the page.
 *
 * @param {import('playwright-core').Page} page
 * @returns {string[]}
 */
export function pageErrors(page) {
  let list = errorLists.get(page);
  if (list) return list;
  list = [];
  errorLists.set(page, list);
  page.on('pageerror', (error) => list.push(`uncaught: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') list.push(`console: ${message.text()}`);
  });
  return list;
}

/**
 * Saves a full-page PNG as `${QV_BUILD_DIR}/ui-screenshots/NAME.png` and returns its path.
 * NAME: letters, digits, '.', '_' and '-' only.
 *
 * @param {import('playwright-core').Page} page
 * @param {string} name
 */
export async function saveScreenshot(page, name) {
  if (!/^[A-Za-z0-9._-]+$/.test(name) || name.startsWith('.')) {
    throw new Error(`bad screenshot name ${JSON.stringify(name)}`);
  }
  const buildDir = process.env.QV_BUILD_DIR;
  if (!buildDir) throw new Error('QV_BUILD_DIR is not set (screenshots go to its ui-screenshots/)');
  const dir = path.join(buildDir, 'ui-screenshots');
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

/**
 * Runs `act`, waits until the station has answered the command `name` that `act` caused (not
 * one sent before it: booklet commands go one after another, so an earlier one may still be
 * answered after `act`), and returns that command's arguments.
 * @param {import('playwright-core').Page} page
 * @param {string} name
 * @param {() => Promise<unknown>} act
 */
export async function nextCommand(page, name, act) {
  const sent = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === `/api/invoke/${name}`,
    { timeout: 20_000 });
  await act();
  const request = await sent;
  await request.response();
  return JSON.parse(request.postData() || '{}');
}
