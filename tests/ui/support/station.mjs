// A real station for page tests: the binary named by QV_STATION_BINARY, started headless on a
// free port of 127.0.0.1 with a data folder of its own, and ended with SIGTERM (or killed, to
// see what a crash leaves behind).
//
//   const station = await startStation();
//   await page.goto(station.pageUrl);
//   const status = await invoke(station, 'get_pairing_status');
//   const end = await station.stop();   // { code: 0, signal: null, killed: false } when clean
//
// Run under tests/ui/run.sh, so that the station's API key lands in a throwaway keyring.

import { spawn } from 'node:child_process';
import { mkdtemp, rm, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

const SETPRIV = '/usr/bin/setpriv';
const READY_LINE = /^Quorvane Vision is running at (http:\/\/127\.0\.0\.1:(\d+)\/)#token=([A-Za-z0-9_-]+)$/;
const START_TIMEOUT_MS = 20_000;
const STOP_TIMEOUT_MS = 15_000;
const LOG_LIMIT = 64 * 1024;

// Stations not stopped yet; killed by pid should the test process exit without stopping them
// (and by the kernel should it die without running this handler: see startStation).
const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

/**
 * Starts a station and waits for its one line on standard output.
 *
 * @param {object} [options]
 * @param {string} [options.dataDir] data folder to use; default: `data` in a fresh temporary
 *   folder. Folders this function made are removed by stop(); a given one is left alone.
 * @param {Record<string, string|undefined>} [options.env] extra environment (undefined unsets)
 * @param {string[]} [options.args] extra command-line arguments
 * @returns {Promise<Station>} with these members:
 *   url       'http://127.0.0.1:PORT/'
 *   origin    'http://127.0.0.1:PORT'
 *   port, token, pid
 *   pageUrl   url + '#token=' + token, the address the desktop window opens
 *   dataDir   the station's data folder (scanner.db, session.json)
 *   dir       a scratch folder of the test's own (watch and output folders go here); removed
 *             by stop() together with the data folder when that lies inside it
 *   log()     what the station wrote on stderr so far (its last 64 KiB)
 *   exited    Promise<{ code, signal }>, settled when the process ends
 *   stop()    SIGTERM, a wait of at most 15 s, then SIGKILL by pid; the folders go;
 *             Promise<{ code, signal, killed }>, the same promise on every call
 *   kill()    SIGKILL by pid, as a crash or a power cut ends it: nothing is shut down and
 *             the folders stay, so a new station can start on the same data folder (stop()
 *             still removes them afterwards); Promise<{ code, signal }> once it has ended
 */
export async function startStation({ dataDir, env = {}, args = [] } = {}) {
  const binary = process.env.QV_STATION_BINARY;
  if (!binary) throw new Error('QV_STATION_BINARY is not set (the station binary to test)');

  const dir = await mkdtemp(path.join(tmpdir(), 'qv-station-'));
  const data = dataDir ?? path.join(dir, 'data');
  await mkdir(data, { recursive: true });

  const childEnv = { ...process.env };
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete childEnv[name];
    else childEnv[name] = value;
  }
  // Through setpriv, which asks the kernel to kill the station when this process dies, even by
  // a signal that runs no 'exit' handler; it execs the station under the same pid. Node forks on
  // its main thread, which lives as long as the process.
  const child = spawn(
    SETPRIV,
    ['--pdeathsig', 'KILL', '--', binary, '--headless', '--data-dir', data, '--listen', '127.0.0.1:0', ...args],
    { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  running.add(child);

  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    log = (log + text).slice(-LOG_LIMIT);
  });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  const spawned = new Promise((resolve, reject) => {
    child.on('spawn', resolve);
    child.on('error', reject);
  });

  try {
    await spawned;
  } catch (error) {
    running.delete(child);
    await rm(dir, { recursive: true, force: true });
    throw new Error(`cannot start ${binary}: ${error.message}`);
  }
  let first;
  try {
    first = await firstLine(child, exited, () => log);
  } catch (error) {
    await endChild(child, exited);
    await rm(dir, { recursive: true, force: true });
    throw error;
  }
  const match = READY_LINE.exec(first);
  if (!match) {
    await endChild(child, exited);
    await rm(dir, { recursive: true, force: true });
    throw new Error(`unexpected first line from the station: ${JSON.stringify(first)}\n${log}`);
  }
  child.stdout.resume(); // anything printed later is not read, but must not fill the pipe

  const [, url, port, token] = match;
  let stopping;
  return {
    url,
    token,
    port: Number(port),
    origin: url.replace(/\/$/, ''),
    pageUrl: `${url}#token=${token}`,
    dataDir: data,
    dir,
    pid: child.pid,
    exited,
    log: () => log,
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
    stop() {
      stopping ??= (async () => {
        const end = await endChild(child, exited);
        await rm(dir, { recursive: true, force: true });
        return end;
      })();
      return stopping;
    },
  };
}

// The first line on the child's stdout; fails when the child exits first or after a timeout.
function firstLine(child, exited, log) {
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => {
      finish(new Error(`the station printed no line within ${START_TIMEOUT_MS} ms\n${log()}`));
    }, START_TIMEOUT_MS);
    const onData = (text) => {
      buffered += text;
      const end = buffered.indexOf('\n');
      if (end >= 0) finish(null, buffered.slice(0, end));
    };
    function finish(error, line) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      if (error) reject(error);
      else resolve(line);
    }
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', onData);
    exited.then(({ code, signal }) => {
      finish(new Error(`the station ended before it was ready (code ${code}, signal ${signal})\n${log()}`));
    });
  });
}

// SIGTERM, then a bounded wait, then SIGKILL by pid when the station hangs.
async function endChild(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return { ...(await exited), killed: false };
  child.kill('SIGTERM');
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), STOP_TIMEOUT_MS);
  });
  const end = await Promise.race([exited, late]);
  clearTimeout(timer);
  if (end) return { ...end, killed: false };
  child.kill('SIGKILL');
  return { ...(await exited), killed: true };
}

/** The error of a command the station refused: `status` is the HTTP status, `text` its body. */
export class InvokeError extends Error {
  constructor(name, status, text) {
    super(`${name} answered ${status}: ${text}`);
    this.name = 'InvokeError';
    this.status = status;
    this.text = text;
  }
}

/**
 * Runs a station command over HTTP as the page does (POST /api/invoke/NAME with the bearer
 * token and a JSON object body) and returns its parsed result (null for none). Throws an
 * InvokeError for any status but 200.
 *
 * @param {{ origin: string, token: string }} station
 * @param {string} name
 * @param {object} [args]
 * @param {{ timeoutMs?: number }} [options] default 30 s
 */
export async function invoke(station, name, args = {}, { timeoutMs = 30_000 } = {}) {
  const response = await fetch(`${station.origin}/api/invoke/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${station.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await response.text();
  if (response.status !== 200) throw new InvokeError(name, response.status, text);
  return JSON.parse(text);
}

/**
 * Starts a batch by command, as the page's form would: with count, barcode naming, 2 main
 * pages and 4 per supplementary sheet, 150 dpi, quality 70, a fresh watch folder and output
 * folder under the station's folder. `args` replace or add arguments (a given watchDir is
 * made if missing). Resolves the answer's snapshot and the arguments sent.
 *
 * @param {{ dir: string, origin: string, token: string }} station
 * @param {object} [args]
 */
export async function startBatchByCommand(station, args = {}) {
  const watchDir = args.watchDir ?? (await mkdtemp(path.join(station.dir, 'watch-')));
  await mkdir(watchDir, { recursive: true });
  const sent = {
    name: 'Batch',
    watchDir,
    outputDir: path.join(station.dir, `out-${path.basename(watchDir)}`),
    questionPaperId: '',
    scanningCenterId: '',
    scanMode: 'with_count',
    namingMode: 'auto_barcode',
    mainPages: 2,
    supplementaryPages: 4,
    jpegDpi: 150,
    jpegQuality: 70,
    ...args,
  };
  const snapshot = await invoke(station, 'start_batch_watch', { args: sent });
  return { snapshot, args: sent };
}

/**
 * Calls `check` every `intervalMs` until it returns a truthy value, and returns that value;
 * a throw counts as not yet. Throws after `timeoutMs`, naming `what` and the last error
 * `check` threw, if any.
 *
 * @template T
 * @param {() => T | Promise<T>} check
 * @param {{ timeoutMs?: number, intervalMs?: number, what?: string }} [options]
 */
export async function waitFor(check, { timeoutMs = 20_000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      lastError = undefined;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const why = lastError ? `: ${lastError.message}` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${why}`);
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}
