// The page's one way to the station: named commands with JSON arguments, and the pushed
// events (scanner:snapshot, scanner:notice).
//
// The station opens the page as http://127.0.0.1:PORT/#token=TOKEN. The token is taken from
// the address once, kept for this tab (so a reload still reaches the station) and removed
// from the address bar. A page opened without a token runs in Browser Preview Mode: reads
// answer with the initial values and empty lists, pickers answer null, nothing is sent.

import { initialSnapshot, unpairedStatus } from './model.js';

const TOKEN_KEY = 'quorvane.token';

function takeToken() {
  const fromAddress = new URLSearchParams(location.hash.slice(1)).get('token');
  if (fromAddress) {
    sessionStorage.setItem(TOKEN_KEY, fromAddress);
    history.replaceState(history.state, '', location.pathname + location.search);
    return fromAddress;
  }
  return sessionStorage.getItem(TOKEN_KEY);
}

const token = takeToken();

/** True when the page runs without a station behind it. */
export const previewMode = !token;

// Booklet commands answer the whole RuntimeSnapshot; without a station they leave it idle.
const SNAPSHOT_COMMANDS = new Set([
  'get_runtime_snapshot', 'stop_batch_watch', 'force_close_booklet', 'undo_last_page',
  'set_supplementary_count', 'adjust_supplementary_count', 'set_active_roll_number', 'resolve_drift',
  'update_active_identifier', 'confirm_roll_number',
]);

const PREVIEW_REFUSAL = 'Not available in Browser Preview Mode: open the address the station prints to scan.';

// Without a station: reads answer with a fresh station's values and empty lists, pickers
// with null; a command that would start, pair, sync or import something is refused.
function previewAnswer(name) {
  if (SNAPSHOT_COMMANDS.has(name)) return initialSnapshot();
  if (name === 'get_pairing_status') return unpairedStatus();
  if (name === 'get_station_info') {
    return {
      version: '1.0.0',
      window: false,
      defaultWatchDir: '~/QuorvaneScan/RawWatch',
      defaultOutputDir: '~/QuorvaneScan/Output',
    };
  }
  if (name.startsWith('list_')) return [];
  if (name === 'pick_folder' || name === 'pick_file') return null;
  throw PREVIEW_REFUSAL;
}

/** A command the station refused: `message` is its display text, `status` the HTTP status. */
export class CommandError extends Error {
  constructor(text, status) {
    super(text);
    this.name = 'CommandError';
    this.status = status;
  }
}

/** True when the station does not know the command at all (a station older than the page). */
export function isUnknownCommand(failure) {
  return failure instanceof CommandError && failure.status === 404;
}

/**
 * Runs a station command. Resolves with its JSON result (null for none); rejects with a
 * CommandError holding the station's display text when the command fails.
 */
export async function invoke(name, args = {}) {
  if (previewMode) return previewAnswer(name);
  const response = await fetch(`/api/invoke/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Authorization': `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw new CommandError(text || `${response.status} ${response.statusText}`, response.status);
  return text ? JSON.parse(text) : null;
}

/**
 * The address the bridge serves a booklet's file at, for a browser to open: a PDF shows in
 * the browser, a .qvenc file downloads. The token goes in the query, as for the event stream,
 * since a new tab sends no Authorization header. Null without a station.
 */
export function bookletFileUrl(bookletId) {
  if (previewMode) return null;
  return `/api/booklets/${encodeURIComponent(bookletId)}/file?token=${encodeURIComponent(token)}`;
}

// Wait before opening a new event stream after the station refused one.
const STREAM_RETRY_MS = 3000;

/**
 * Follows the station's event stream: `handlers` maps event names (scanner:snapshot,
 * scanner:notice) to functions called with each event's parsed data; `onConnected` is called
 * with true or false as the stream opens and drops. An event whose data is not JSON is
 * skipped. The browser reconnects a dropped stream by itself but gives up on a refused one
 * (for example while the station has too many streams open), so a refused stream is opened
 * again after a pause. Returns a function that ends the subscription.
 */
export function followEvents(handlers, onConnected = () => {}) {
  if (previewMode) return () => {};
  let events = null;
  let retry = null;
  let ended = false;
  const open = () => {
    events = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    for (const [name, handle] of Object.entries(handlers)) {
      events.addEventListener(name, (event) => {
        let data;
        try {
          data = JSON.parse(event.data);
        } catch {
          console.warn(`${name}: data is not JSON`);
          return;
        }
        handle(data);
      });
    }
    events.addEventListener('open', () => onConnected(true));
    events.addEventListener('error', () => {
      onConnected(false);
      if (!ended && events.readyState === EventSource.CLOSED) retry = setTimeout(open, STREAM_RETRY_MS);
    });
  };
  open();
  return () => {
    ended = true;
    clearTimeout(retry);
    events.close();
  };
}
