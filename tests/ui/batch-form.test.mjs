// The batch rules form against a real station: what Start sends, how the form follows the
// watcher, and what a refused start leaves behind.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPage, pageErrors, recordInvokes, saveScreenshot } from './support/browser.mjs';
import { startOrgServer } from './support/org-server.mjs';
import { invoke, startStation, waitFor } from './support/station.mjs';

const run = promisify(execFile);

// The members of StartBatchArgs, in the order the station reads them.
const ARG_ORDER = [
  'name', 'watchDir', 'outputDir', 'questionPaperId', 'scanningCenterId', 'scanMode', 'namingMode',
  'sequencePrefix', 'sequenceNext', 'mainPages', 'supplementaryPages', 'jpegDpi', 'jpegQuality',
  'outputFormat', 'encryptionKeyId', 'candidateListPath',
];

const WITH_COUNT_NOTICE = 'Folder watcher started (With Count mode). Begin flipping booklets on CZUR ET18 Pro.';
const WITHOUT_COUNT_NOTICE =
  'Folder watcher started (Without Count mode). Flip pages and press Save Booklet (Enter / Space) after each student.';

/** Makes an encryption profile file with the organisation's tool and imports it. */
async function importProfile(station, keyId, label) {
  const dir = path.join(station.dir, 'keys');
  await mkdir(dir, { recursive: true });
  await run(path.join(process.env.QV_BUILD_DIR, 'qvenc'),
    ['keygen', '--key-id', keyId, '--org-name', 'Northern Board', '--label', label, '--out', dir]);
  return invoke(station, 'import_encryption_key_file', { filePath: path.join(dir, `${keyId}.qvkey`) });
}

/** Opens the page and waits until its first refresh has been answered. */
async function openForm(browser, station, options) {
  const page = await openPage(browser, station.pageUrl, options);
  await page.locator('body[data-state="ready"]').waitFor({ timeout: 15_000 });
  return page;
}

function formOf(page) {
  return page.getByRole('region', { name: '1. Batch & Booklet Rules' });
}

const field = (page, label) => formOf(page).getByLabel(label, { exact: true });
const radio = (page, name) => formOf(page).getByRole('radio', { name, exact: true });
const button = (page, name) => formOf(page).getByRole('button', { name, exact: true });

/** The arguments of the page's last start_batch_watch, once it has been sent. */
function sentStart(page) {
  return waitFor(() => recordInvokes(page).findLast((c) => c.name === 'start_batch_watch')?.args.args,
    { what: 'start_batch_watch from the page' });
}

/** The form's enabled controls (the Start and Stop buttons aside), by label or text. */
function enabledControls(page) {
  return formOf(page).locator('input, select, button').evaluateAll((elements) => elements
    .filter((e) => !e.disabled && !['Start Auto-Scan Watch', 'Stop Watcher'].includes(e.textContent.trim()))
    .map((e) => e.getAttribute('aria-label') || e.labels?.[0]?.textContent || e.textContent.trim()));
}

describe('batch form', () => {
  let station;
  let browser;
  let org;
  let watchDir;
  let outputDir;

  before(async () => {
    station = await startStation();
    browser = await launchBrowser();
    org = await startOrgServer();
    watchDir = path.join(station.dir, 'watch');
    outputDir = path.join(station.dir, 'out');
    await mkdir(watchDir, { recursive: true });
    // Two centres and two papers to choose from, and one profile the refresh chooses.
    await invoke(station, 'pair_station', { apiBaseUrl: org.url, apiKey: 'qv_test_form_key' });
    await importProfile(station, 'K', 'Exam Cell 2026');
  });
  after(async () => {
    await browser?.close();
    await station?.stop();
    await org?.stop();
  });

  const common = (overrides) => ({
    name: 'VOVE-Batch-01',
    watchDir: '',
    outputDir: '',
    questionPaperId: '',
    scanningCenterId: '',
    scanMode: 'with_count',
    namingMode: 'auto_barcode',
    sequencePrefix: 'BOOKLET-',
    sequenceNext: 1,
    mainPages: 32,
    supplementaryPages: 4,
    jpegDpi: 180,
    jpegQuality: 78,
    outputFormat: 'pdf',
    encryptionKeyId: null,
    candidateListPath: null,
    ...overrides,
  });

  // Each case fills the form of a freshly loaded page, presses Start and compares what was sent.
  const startCases = [
    {
      name: 'blank name and prefix and start number 0 take their defaults; blanks around text go',
      fill: async (page) => {
        await radio(page, 'Auto Sequence').click();
        await field(page, 'Batch Name').fill('   ');
        await field(page, 'Prefix').fill('  ');
        await field(page, 'Start #').fill('0');
        await field(page, 'Main Booklet Pages').fill('40');
        await field(page, 'Supplementary Pages (Each)').fill('6');
        await field(page, 'Target DPI').selectOption({ label: '220 DPI (Fine Math/Diagrams)' });
        await field(page, 'JPEG Quality').fill('60');
      },
      expected: {
        name: 'Scan-Batch', namingMode: 'auto_sequence', sequencePrefix: 'BOOKLET-', sequenceNext: 1,
        mainPages: 40, supplementaryPages: 6, jpegDpi: 220, jpegQuality: 60,
      },
    },
    {
      name: 'empty counts send the defaults, a typed prefix and number go as typed',
      fill: async (page) => {
        await radio(page, 'Auto Sequence').click();
        await field(page, 'Prefix').fill(' EX- ');
        await field(page, 'Start #').fill('12');
        await field(page, 'Main Booklet Pages').fill('');
        await field(page, 'Supplementary Pages (Each)').fill('0');
        await field(page, 'JPEG Quality').fill('');
      },
      expected: { namingMode: 'auto_sequence', sequencePrefix: 'EX-', sequenceNext: 12 },
    },
    {
      name: 'without count sends 0 main and 0 supplementary pages whatever the hidden fields hold',
      fill: async (page) => {
        await field(page, 'Main Booklet Pages').fill('50');
        await field(page, 'Supplementary Pages (Each)').fill('8');
        await button(page, 'Proceed Without Count').click();
        assert.equal(await field(page, 'Main Booklet Pages').isVisible(), false);
        assert.equal(await field(page, 'Supplementary Pages (Each)').isVisible(), false);
        await radio(page, 'Manual name').click();
      },
      expected: { scanMode: 'without_count', namingMode: 'manual_roll', mainPages: 0, supplementaryPages: 0 },
    },
    {
      name: 'a PDF batch sends no profile although one is chosen',
      fill: async (page) => {
        await radio(page, 'Encrypted (.qvenc)').click();
        assert.equal(await field(page, 'Encryption Profile').inputValue(), 'K');
        await radio(page, 'PDF').click();
      },
      expected: {},
    },
    {
      name: 'an encrypted batch sends the chosen profile, paper and centre',
      fill: async (page) => {
        await field(page, 'Batch Name').fill('  Physics-A ');
        await radio(page, 'Roll number').click();
        await radio(page, 'Encrypted (.qvenc)').click();
        await field(page, 'Question Paper').selectOption({ label: 'Physics · PHY · 12 · Set B' });
        await field(page, 'Scanning Centre').selectOption({ label: 'Zeta Hall (ZH)' });
      },
      expected: {
        name: 'Physics-A', namingMode: 'roll_number', outputFormat: 'qvenc', encryptionKeyId: 'K',
        questionPaperId: 'p-2', scanningCenterId: 'c-2',
      },
    },
  ];

  for (const c of startCases) {
    test(`start: ${c.name}`, async (t) => {
      const page = await openForm(browser, station);
      t.after(async () => {
        await invoke(station, 'stop_batch_watch');
        await page.context().close();
      });
      await field(page, 'CZUR Raw Watch Folder').fill(`  ${watchDir}  `);
      await field(page, 'Merged PDF Output Folder').fill(` ${outputDir}`);
      await c.fill(page);
      await button(page, 'Start Auto-Scan Watch').click();

      const args = await sentStart(page);
      assert.deepEqual(Object.keys(args), ARG_ORDER);
      assert.deepEqual(args, common({ watchDir, outputDir, ...c.expected }));
      await button(page, 'Stop Watcher').waitFor();
      assert.deepEqual(pageErrors(page), []);
    });
  }

  test('the form shows what the choices mean before anything is sent', async (t) => {
    const page = await openForm(browser, station);
    t.after(() => page.context().close());
    const firstFile = formOf(page).getByText(/^First file:/);

    // Folders start from the station's defaults; no folder dialog without a window.
    const info = await invoke(station, 'get_station_info');
    assert.equal(await field(page, 'CZUR Raw Watch Folder').inputValue(), info.defaultWatchDir);
    assert.equal(await field(page, 'Merged PDF Output Folder').inputValue(), info.defaultOutputDir);
    assert.equal(await formOf(page).getByTitle('Browse').filter({ visible: true }).count(), 0);

    assert.deepEqual(await field(page, 'Target DPI').locator('option').allTextContents(),
      ['150 DPI (Fastest / Smallest)', '180 DPI (Recommended)', '220 DPI (Fine Math/Diagrams)']);
    assert.equal(await field(page, 'Target DPI').inputValue(), '180');
    assert.deepEqual(await field(page, 'Question Paper').locator('option').allTextContents(),
      ['No question paper', 'Chemistry · CHE · 12 · Set A', 'Physics · PHY · 12 · Set B']);
    assert.equal(await field(page, 'Scanning Centre').inputValue(), '', 'two centres: none chosen');

    assert.equal(await button(page, 'Proceed With Count').getAttribute('aria-pressed'), 'true');
    assert.equal(await button(page, 'Proceed Without Count').getAttribute('aria-pressed'), 'false');
    assert.equal(await radio(page, 'Barcode').getAttribute('aria-checked'), 'true');
    assert.equal(await firstFile.isVisible(), false, 'no sequence box unless Auto Sequence is chosen');

    const cases = [
      { format: 'PDF', prefix: '', start: '', file: 'First file: BOOKLET-001.pdf', folder: 'Merged PDF Output Folder' },
      { format: 'Encrypted (.qvenc)', prefix: 'EX-', start: '12', file: 'First file: EX-012.qvenc', folder: 'Encrypted Output Folder (.qvenc)' },
      { format: 'PDF', prefix: ' R ', start: '1234', file: 'First file: R1234.pdf', folder: 'Merged PDF Output Folder' },
    ];
    await radio(page, 'Auto Sequence').click();
    for (const c of cases) {
      await radio(page, c.format).click();
      await field(page, 'Prefix').fill(c.prefix);
      await field(page, 'Start #').fill(c.start);
      assert.equal((await firstFile.textContent()).trim(), c.file, c.file);
      assert.equal(await field(page, c.folder).isVisible(), true, c.folder);
      assert.equal(await radio(page, c.format).getAttribute('aria-checked'), 'true');
    }

    // The naming choices are one radio group: arrow keys move the choice.
    await radio(page, 'Auto Sequence').focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await radio(page, 'Barcode').getAttribute('aria-checked'), 'true');
    assert.equal(await formOf(page).getByRole('radiogroup', { name: 'PDF File Naming' }).getByRole('radio').count(), 4);

    await radio(page, 'Barcode').click();
    await radio(page, 'PDF').click();
    await saveScreenshot(page, 'idle-form');
    await page.setViewportSize({ width: 1024, height: 700 });
    await saveScreenshot(page, 'idle-form-1024');
  });

  const lockCases = [
    { mode: 'Proceed With Count', notice: WITH_COUNT_NOTICE, shot: 'with-count' },
    { mode: 'Proceed Without Count', notice: WITHOUT_COUNT_NOTICE, shot: 'without-count' },
  ];
  for (const c of lockCases) {
    test(`the form locks while watching and Stop frees it (${c.mode})`, async (t) => {
      const page = await openForm(browser, station);
      t.after(async () => {
        await invoke(station, 'stop_batch_watch');
        await page.context().close();
      });
      await field(page, 'CZUR Raw Watch Folder').fill(watchDir);
      await field(page, 'Merged PDF Output Folder').fill(outputDir);
      await button(page, c.mode).click();
      const idleControls = await enabledControls(page);
      assert.ok(idleControls.length >= 15, `controls while idle: ${idleControls}`);

      await button(page, 'Start Auto-Scan Watch').click();
      await page.getByText(c.notice, { exact: true }).waitFor();
      await button(page, 'Stop Watcher').waitFor();
      assert.equal(await button(page, 'Start Auto-Scan Watch').isVisible(), false);
      assert.deepEqual(await enabledControls(page), []);
      assert.equal((await invoke(station, 'get_runtime_snapshot')).watching, true);
      await saveScreenshot(page, `watching-form-${c.shot}`);

      await button(page, 'Stop Watcher').click();
      await page.getByText('Watcher paused.', { exact: true }).waitFor();
      await button(page, 'Start Auto-Scan Watch').waitFor();
      assert.deepEqual(await enabledControls(page), idleControls);
      assert.equal(await page.getByText(c.notice, { exact: true }).count(), 0);
      assert.equal((await invoke(station, 'get_runtime_snapshot')).watching, false);
      assert.ok(recordInvokes(page).some((call) => call.name === 'stop_batch_watch'));
    });
  }
});

describe('refused starts', () => {
  let station;
  let browser;
  before(async () => {
    station = await startStation(); // no encryption profile here
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await station?.stop();
  });

  const cases = [
    {
      name: 'an encrypted batch without a profile',
      fill: async (page, dir) => {
        await field(page, 'CZUR Raw Watch Folder').fill(path.join(dir, 'watch'));
        await radio(page, 'Encrypted (.qvenc)').click();
        await formOf(page).getByRole('note').filter({ hasText: 'No encryption profile yet' }).waitFor();
        assert.equal(await field(page, 'Encryption Profile').inputValue(), '');
      },
      banner: 'Please select an imported Encryption Profile before starting an encrypted (.qvenc) batch.',
    },
    {
      name: 'a watch folder that cannot be made (its parent is a file)',
      fill: async (page, dir) => {
        await writeFile(path.join(dir, 'plain-file'), 'not a folder');
        await field(page, 'CZUR Raw Watch Folder').fill(path.join(dir, 'plain-file', 'watch'));
      },
    },
  ];

  for (const c of cases) {
    test(`${c.name}: the station's message in the banner, form and watcher as they were`, async (t) => {
      const page = await openForm(browser, station);
      t.after(() => page.context().close());
      await field(page, 'Batch Name').fill('Refused-1');
      await c.fill(page, station.dir);
      const before = await formOf(page).locator('input, select').evaluateAll((els) => els.map((e) => e.value));
      const idleControls = await enabledControls(page);

      await button(page, 'Start Auto-Scan Watch').click();
      const args = await sentStart(page);
      // The same arguments from here give the station's own text for this refusal.
      const refusal = await invoke(station, 'start_batch_watch', { args }).then(
        () => assert.fail('the station accepted the start'),
        (error) => error.text);
      if (c.banner) assert.equal(refusal, c.banner);

      await page.getByText(refusal, { exact: true }).waitFor();
      await button(page, 'Start Auto-Scan Watch').waitFor();
      assert.equal(await button(page, 'Start Auto-Scan Watch').isEnabled(), true);
      assert.deepEqual(await formOf(page).locator('input, select').evaluateAll((els) => els.map((e) => e.value)), before);
      assert.deepEqual(await enabledControls(page), idleControls);
      assert.equal(await page.getByText(/^Folder watcher started/).count(), 0);
      assert.equal((await invoke(station, 'get_runtime_snapshot')).watching, false);
    });
  }
});
