// Page photographs made by the real tools, and dropped into a station's watch folder the way a
// scanner's software finishes a file.
//
//   await dropPage(watchDir, 'cover', 'QV-000123');   // watchDir/p001.jpg, a booklet's first page
//   await dropPage(watchDir, 'interior');             // watchDir/p002.jpg, a written page
//   await dropPhotograph(watchDir, file);             // watchDir/p003.jpg, a page made here
//
// Made once per code and kind in each test process, under the process's temporary folder. Each
// file dropped differs by a JPEG comment of its own, as two photographs always do: the station
// takes a page's content only once per batch.

import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rename, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

const CONVERT = '/usr/bin/convert';
const ZINT = '/usr/bin/zint';
const FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const WIDTH = 1200;
const HEIGHT = 1600;

/**
 * The environment ImageMagick runs with here: on one thread, since how its noise and some of
 * its sums come out depends on how many threads share the work.
 */
export function magickEnv() {
  return { ...process.env, MAGICK_THREAD_LIMIT: '1' };
}

/**
 * Runs ImageMagick's convert with `args` in magickEnv(); `options` go to execFile (a 60 s
 * timeout unless given). Resolves to { stdout, stderr }.
 */
export function convert(args, options = {}) {
  return run(CONVERT, args, { timeout: 60_000, ...options, env: magickEnv() });
}

async function tool(program, args) {
  try {
    await run(program, args, { timeout: 60_000, env: magickEnv() });
  } catch (error) {
    throw new Error(`${path.basename(program)} failed: ${error.stderr || error.message}`);
  }
}

/**
 * A 1200×1600 white cover page: a Code 128 barcode of `code` made by zint (scale 2) at
 * (150, 150) and one line of text without digits below it. Written to `file` (the extension
 * picks the format, e.g. .jpg or .png).
 *
 * @param {string} file
 * @param {string} code
 */
export async function makeCoverPage(file, code) {
  if (typeof code !== 'string' || code === '') throw new Error('a cover page needs a code');
  const stamp = `${file}.code.png`;
  await tool(ZINT, ['-b', '20', '-d', code, '--scale', '2', '-o', stamp]);
  try {
    await tool(CONVERT, [
      '-size', `${WIDTH}x${HEIGHT}`, 'xc:white',
      stamp, '-geometry', '+150+150', '-composite',
      '-font', FONT, '-pointsize', '40', '-fill', 'black',
      '-draw', "text 150,600 'Answer Booklet of the Candidate'",
      file,
    ]);
  } finally {
    await rm(stamp, { force: true });
  }
}

/**
 * A 1200×1600 white written page: two lines of text, no code. Written to `file`.
 *
 * @param {string} file
 */
export async function makeInteriorPage(file) {
  await tool(CONVERT, [
    '-size', `${WIDTH}x${HEIGHT}`, 'xc:white',
    '-font', FONT, '-pointsize', '40', '-fill', 'black',
    '-draw', "text 100,200 'Answer: the mitochondria'",
    '-draw', "text 100,400 'is the powerhouse of the cell.'",
    file,
  ]);
}

/**
 * A 1200×1600 written page: slightly grey paper, `lines` of text one under the other from
 * (`left`, `top`), `gap` apart, at `size` points, and a pen stroke under the last line. Pages
 * with other lines or another layout are other pages. Written to `file`.
 *
 * @param {string} file
 * @param {string[]} lines text without quotes
 * @param {{ left?: number, top?: number, gap?: number, size?: number }} [layout]
 */
export async function makeWrittenPage(file, lines, { left = 100, top = 200, gap = 110, size = 40 } = {}) {
  if (lines.some((line) => line.includes("'"))) throw new Error('lines are drawn in quotes: no quote in them');
  const last = top + gap * (lines.length - 1) + 40;
  await tool(CONVERT, [
    '-size', `${WIDTH}x${HEIGHT}`, 'xc:#f3f2ee',
    '-font', FONT, '-pointsize', String(size), '-fill', '#1e2a44',
    ...lines.flatMap((line, i) => ['-draw', `text ${left},${top + gap * i} '${line}'`]),
    '-fill', 'none', '-stroke', '#1e2a44', '-strokewidth', '4',
    '-draw', `bezier ${left},${last} ${left + 250},${last + 60} ${left + 500},${last - 40} ${left + 800},${last + 20}`,
    file,
  ]);
}

/**
 * The page of `source` photographed again without turning it: moved by (`dx`, `dy`) pixels
 * and in a little less light (every channel times `light`). Written to `file`.
 *
 * @param {string} source
 * @param {string} file
 */
export async function makeReshotPage(source, file, { dx = 4, dy = 3, light = 0.9 } = {}) {
  const offset = (n) => (n < 0 ? String(n) : `+${n}`);
  await tool(CONVERT, [source, '-roll', `${offset(dx)}${offset(dy)}`, '-evaluate', 'multiply', String(light), file]);
}

/**
 * The page of `source` out of focus: a Gaussian blur of `sigma` pixels (10 leaves no letter
 * readable). Written to `file`.
 *
 * @param {string} source
 * @param {string} file
 */
export async function makeBlurredPage(source, file, { sigma = 10 } = {}) {
  await tool(CONVERT, [source, '-blur', `0x${sigma}`, file]);
}

let cacheDir; // Promise<path>, made on first use
let cacheDirPath;
let pagesMade = 0;
const cached = new Map(); // 'cover:CODE' or 'interior' -> Promise<path>

// The cached photograph of one kind (and code), made on first use.
function cachedPage(kind, code) {
  if (kind !== 'cover' && kind !== 'interior') throw new Error(`unknown page kind ${JSON.stringify(kind)}`);
  const key = kind === 'cover' ? `cover:${code}` : 'interior';
  if (!cached.has(key)) {
    const index = pagesMade++;
    const made = (async () => {
      cacheDir ??= mkdtemp(path.join(tmpdir(), 'qv-pages-'));
      cacheDirPath = await cacheDir;
      const file = path.join(cacheDirPath, `page-${index}.jpg`);
      if (kind === 'cover') await makeCoverPage(file, code);
      else await makeInteriorPage(file);
      return file;
    })();
    made.catch(() => cached.delete(key));
    cached.set(key, made);
  }
  return cached.get(key);
}

const nextNumber = new Map(); // watch folder -> number of its next file

/** The JPEG `bytes` with a comment segment (FF FE) holding `text` right after its start marker. */
function withComment(bytes, text) {
  const body = Buffer.from(text, 'utf8');
  const header = Buffer.from([0xff, 0xfe, (body.length + 2) >> 8, (body.length + 2) & 0xff]);
  return Buffer.concat([bytes.subarray(0, 2), header, body, bytes.subarray(2)]);
}

/**
 * Copies a page photograph into `${watchDir}.stage` (a sibling folder, so on the same file
 * system) and renames it into `watchDir`, so the station only ever sees the finished file.
 * Files are named p001.jpg, p002.jpg, … in the order of the calls for that folder.
 *
 * @param {string} watchDir an existing folder
 * @param {'cover'|'interior'} kind
 * @param {string} [code] the cover's barcode text (cover pages only)
 * @returns {Promise<string>} the path of the file in the watch folder
 */
export async function dropPage(watchDir, kind, code) {
  const name = nextName(watchDir);
  return place(watchDir, name, await cachedPage(kind, code));
}

/**
 * Drops the JPEG `source` (for example one made by makeWrittenPage) as dropPage drops its
 * pages: with a comment of its own, named in the same count as dropPage's files.
 *
 * @param {string} watchDir an existing folder
 * @param {string} source a JPEG file
 * @returns {Promise<string>} the path of the file in the watch folder
 */
export async function dropPhotograph(watchDir, source) {
  return place(watchDir, nextName(watchDir), source);
}

// The name of the next file dropped into `watchDir`, taken at the call: p001.jpg, p002.jpg, …
function nextName(watchDir) {
  const dir = path.resolve(watchDir);
  const number = nextNumber.get(dir) ?? 1;
  nextNumber.set(dir, number + 1);
  return `p${String(number).padStart(3, '0')}.jpg`;
}

// Writes `source` with a comment of its own as `${watchDir}.stage/NAME` and renames it into
// `watchDir`.
async function place(watchDir, name, source) {
  const dir = path.resolve(watchDir);
  const stage = `${dir}.stage`;
  await mkdir(stage, { recursive: true });
  await writeFile(path.join(stage, name), withComment(await readFile(source), `${dir}/${name}`));
  const target = path.join(dir, name);
  await rename(path.join(stage, name), target);
  return target;
}

// The cache goes with the process (run.sh also removes its whole temporary folder).
process.on('exit', () => {
  if (cacheDirPath) rmSync(cacheDirPath, { recursive: true, force: true });
});
