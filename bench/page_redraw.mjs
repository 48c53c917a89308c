// How long the operator page takes to redraw when a snapshot arrives, as a booklet grows to
// 40 pages (every snapshot carries every page's preview, as the station sends them).
//
//   QV_STATION_BINARY=build/quorvane-vision QV_BUILD_DIR=build node bench/page_redraw.mjs [RUNS [PHOTO]]
//
// PHOTO: the page photograph the previews are made from (default: a plain written page).
//
// The page is opened without a token (it then reaches no station) and is handed synthetic
// snapshots through its own state module; each sample is the time from the change to the
// end of the next layout, for a booklet of N pages where page N is new. Also checks that
// the thumbnails already shown are kept, not re-created.

import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { launchBrowser, openPage } from '../tests/ui/support/browser.mjs';
import { makeInteriorPage } from '../tests/ui/support/pages.mjs';
import { startStation } from '../tests/ui/support/station.mjs';

const runs = Number(process.argv[2] ?? 5);
const PAGES = 40;

// A preview as the station makes it: 900 px on the long edge, JPEG quality 72.
const work = await mkdtemp(path.join(tmpdir(), 'qv-redraw-'));
let photo = process.argv[3];
if (!photo) {
  photo = path.join(work, 'page.jpg');
  await makeInteriorPage(photo);
}
await promisify(execFile)('convert', [photo, '-resize', '900x900', '-quality', '72', path.join(work, 'preview.jpg')]);
const preview = `data:image/jpeg;base64,${(await readFile(path.join(work, 'preview.jpg'))).toString('base64')}`;

const station = await startStation();
const browser = await launchBrowser();
try {
  const page = await openPage(browser, station.url);
  await page.locator('body[data-state="ready"]').waitFor();
  const result = await page.evaluate(async ({ preview, pages, runs }) => {
    const { state, changed } = await import('/store.js');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
    const snapshotWith = (n, run) => ({
      ...state.snapshot,
      watching: true,
      activeBatch: { id: 'bench', name: 'Bench', scanMode: 'with_count', outputFormat: 'pdf' },
      activeBooklet: {
        id: `booklet-${run}`, identifier: `BENCH-${run}`, idType: 'barcode', barcodeData: `BENCH-${run}`,
        rollNumber: '', mainPages: 32, supplementaryCount: 2, supplementaryPages: 4,
        pages: Array.from({ length: n }, (_, i) => ({
          id: `r${run}-p${i + 1}`, pageIndex: i + 1, previewDataUrl: preview,
          detectedBarcode: i === 0 ? `BENCH-${run}` : null, detectedBarcodeType: i === 0 ? 'code128' : null, isBlank: false,
        })),
      },
    });
    const samples = [];
    let recreated = 0;
    for (let run = 0; run < runs; run++) {
      for (let n = 1; n <= pages; n++) {
        const before = [...document.querySelectorAll('#preview img')].filter((img) => img.closest('[data-key]'));
        const t0 = performance.now();
        state.snapshot = snapshotWith(n, run);
        changed();
        await Promise.resolve();
        void document.body.offsetHeight; // the layout the redraw caused
        samples.push(performance.now() - t0);
        const after = new Set(document.querySelectorAll('#preview img'));
        if (n > 1) recreated += before.filter((img) => !after.has(img)).length;
        await frame();
      }
    }
    samples.sort((a, b) => a - b);
    const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
    return { count: samples.length, median: at(0.5), p95: at(0.95), max: samples.at(-1), recreated };
  }, { preview, pages: PAGES, runs });
  const ms = (v) => `${v.toFixed(2)} ms`;
  console.log(`preview ${Math.round(preview.length / 1024)} KB as a data URL; ${runs} booklets of 1..${PAGES} pages`);
  console.log(`redraw + layout per snapshot: median ${ms(result.median)}, p95 ${ms(result.p95)}, max ${ms(result.max)} (${result.count} snapshots)`);
  console.log(`thumbnails of earlier pages re-created while their booklet grew: ${result.recreated}`);
} finally {
  await browser.close();
  await station.stop();
  await rm(work, { recursive: true, force: true });
}
