// What the page does with the station: the refresh, the booklet list's loads, booklet
// commands, batch start, resume and stop, notices, retries of unsaved booklets, corrections
// of written booklets, and the event stream.
// Every answer lands in `state`.

import { followEvents, invoke, isUnknownCommand } from './bridge.js';
import {
  errorText, mergeNotices, noticeBannerText, noticeFrom, pageCountText, rollCallKey, rollCallText, startArgs,
} from './model.js';
import { changed, state } from './store.js';

/** Replaces the shown snapshot with the station's. */
function showSnapshot(snapshot) {
  state.snapshot = snapshot;
  changed();
  syncRollCall();
}

// ---- the roll call ----

// Answers of get_roll_call arrive in any order; only the latest load's answer is applied.
let rollCallLoad = 0;
let rollCallLoading = null; // the key of the load on its way

/**
 * Reads the watched batch's roll call again when its counts in the snapshot differ from the
 * ones the shown rows were read for, or always with `force` (after a correction, which may
 * move a booklet from one candidate to another and leave every count as it was); forgets the
 * rows when the snapshot has no list. A failed read is only logged and keeps the rows shown:
 * the next snapshot tries again.
 */
export async function syncRollCall({ force = false } = {}) {
  const batchId = state.snapshot.activeBatch?.id ?? null;
  const key = rollCallKey(batchId, state.snapshot.rollCall ?? null);
  if (!key) {
    rollCallLoad++;
    rollCallLoading = null;
    if (state.rollCall.key !== null) {
      state.rollCall = { key: null, batchId: null, rows: null };
      changed();
    }
    return;
  }
  if (!force && (key === state.rollCall.key || key === rollCallLoading)) return;
  const load = ++rollCallLoad;
  rollCallLoading = key;
  let rows;
  try {
    rows = await invoke('get_roll_call', { batchId });
  } catch (failure) {
    if (load === rollCallLoad) rollCallLoading = null;
    console.warn(`get_roll_call failed: ${errorText(failure)}`);
    return;
  }
  if (load !== rollCallLoad) return;
  rollCallLoading = null;
  state.rollCall = { key, batchId, rows: Array.isArray(rows) ? rows : [] };
  changed();
}

// The text of the last failed attach, while it may still be in the banner.
let attachFailure = null;

/**
 * Attaches the candidate list at `filePath` to the watched batch (replacing any). The counts
 * it answers go into the shown snapshot at once, so the roll call is read again without
 * waiting for the station's next snapshot. A refusal (a bad line, a missing file) shows the
 * station's text in the error banner. True when the list was attached.
 */
export async function attachCandidateList(filePath) {
  const batchId = state.snapshot.activeBatch?.id;
  if (!batchId || !filePath || state.attachingList) return false;
  state.attachingList = true;
  changed();
  try {
    const counts = await invoke('set_candidate_list', { batchId, filePath });
    if (state.error === attachFailure) state.error = null;
    attachFailure = null;
    if (state.snapshot.activeBatch?.id === batchId) state.snapshot = { ...state.snapshot, rollCall: counts };
    state.notice = `Candidate list attached: ${rollCallText(counts)}.`;
    syncRollCall();
    return true;
  } catch (failure) {
    state.error = errorText(failure);
    attachFailure = state.error;
    return false;
  } finally {
    state.attachingList = false;
    changed();
  }
}

// Answers of list_booklets arrive in any order; only the latest load's answer is applied.
let bookletLoad = 0;

/**
 * Selects a batch of the list and loads its booklets. A failed load keeps the rows shown and
 * puts its text in the error banner when `reportErrors` is set.
 */
export async function loadBooklets(batchId, { reportErrors = true } = {}) {
  state.selectedBatchId = batchId;
  changed();
  if (!batchId) return;
  const load = ++bookletLoad;
  try {
    const booklets = await invoke('list_booklets', { batchId });
    if (load !== bookletLoad) return;
    state.booklets = booklets;
  } catch (failure) {
    if (reportErrors) state.error = errorText(failure);
  }
  changed();
}

/**
 * Reads pairing, snapshot, batches and profiles together and applies them only if all four
 * answer; then selects a batch and loads its booklets. Failures go to the error banner.
 */
export async function refresh() {
  // Notices load beside the four reads, not among them: a station without notices answers
  // list_notices with 404, and that must not cost the page its other reads.
  const notices = loadNotices();
  let pairing, snapshot, batches, profiles;
  try {
    [pairing, snapshot, batches, profiles] = await Promise.all([
      invoke('get_pairing_status'),
      invoke('get_runtime_snapshot'),
      invoke('list_batches'),
      invoke('list_encryption_keys'),
    ]);
  } catch (failure) {
    state.error = errorText(failure);
    changed();
    await notices;
    return;
  }
  state.pairing = pairing;
  state.profiles = profiles;
  state.snapshot = snapshot;
  state.batches = batches;
  syncRollCall();
  const { form } = state;
  if (profiles.length > 0 && !form.encryptionKeyId) form.encryptionKeyId = profiles[0].keyId;
  if (pairing.apiBaseUrl) state.serverUrl = pairing.apiBaseUrl;
  if (pairing.centers.length === 1 && !form.scanningCenterId) form.scanningCenterId = pairing.centers[0].id;
  changed();
  const batchId = snapshot.activeBatch?.id ?? state.selectedBatchId ?? batches[0]?.id ?? null;
  if (batchId) await loadBooklets(batchId);
  await notices;
}

// ---- notices ----

// Ids this page has dismissed. A list_notices answer read before the dismissal reached the
// station could still hold them; they are forgotten once a list read after it has arrived.
const dismissed = new Set();
// Notices pushed while the latest list_notices is on its way: the list may have been read
// before they were stored, so they are kept beside it.
let arrivedDuringLoad = null;
let noticeLoad = 0;

/**
 * Replaces the shown notices with the station's list (plus any pushed meanwhile). A station
 * that does not know list_notices is remembered as one without notices and not asked again
 * unless `retryUnknown` is set; any other failure goes to the error banner and keeps the
 * notices shown.
 */
export async function loadNotices({ retryUnknown = false } = {}) {
  if (state.noticesSupported === false && !retryUnknown) return;
  const load = ++noticeLoad;
  const arrived = new Map();
  arrivedDuringLoad = arrived;
  const settled = [...dismissed];
  let list;
  try {
    list = await invoke('list_notices');
  } catch (failure) {
    if (load !== noticeLoad) return;
    arrivedDuringLoad = null;
    if (isUnknownCommand(failure)) state.noticesSupported = state.notices.length > 0;
    else state.error = errorText(failure);
    changed();
    return;
  }
  if (load !== noticeLoad) return;
  arrivedDuringLoad = null;
  for (const id of settled) dismissed.delete(id);
  const known = Array.isArray(list) ? list.map(noticeFrom).filter(Boolean) : [];
  state.notices = mergeNotices(known, [...arrived.values()], dismissed);
  state.noticesSupported = true;
  changed();
}

/**
 * A scanner:notice event: the notice joins the list; an error also takes the error banner. A
 * booklet saved at last settles the notices of its failed commit (the station has dismissed
 * them), and their banner.
 */
function noticeArrived(data) {
  const notice = noticeFrom(data);
  if (!notice || dismissed.has(notice.id)) return;
  arrivedDuringLoad?.set(notice.id, notice);
  state.noticesSupported = true;
  if (notice.code === 'booklet_saved' && notice.bookletId) {
    for (const old of state.notices) {
      if (old.code !== 'commit_failed' || old.bookletId !== notice.bookletId) continue;
      dismissed.add(old.id);
      if (state.error === noticeBannerText(old)) state.error = null;
    }
  }
  state.notices = mergeNotices(state.notices, [notice], dismissed);
  if (notice.level === 'error') state.error = noticeBannerText(notice);
  changed();
}

/**
 * Dismisses a notice at the station; it leaves the list (and the error banner, when the
 * banner shows its text) once the station has taken it. A failure goes to the error banner.
 */
export async function dismissNotice(id) {
  if (state.dismissing.has(id)) return;
  state.dismissing.add(id);
  changed();
  try {
    await invoke('dismiss_notice', { id });
    dismissed.add(id);
    const notice = state.notices.find((n) => n.id === id);
    state.notices = state.notices.filter((n) => n.id !== id);
    if (notice && state.error === noticeBannerText(notice)) state.error = null;
  } catch (failure) {
    state.error = errorText(failure);
  } finally {
    state.dismissing.delete(id);
    changed();
  }
}

// ---- unsaved booklets ----

// The text of the last failed retry of each booklet, while it may still be in the banner.
const retryFailures = new Map();

/**
 * Asks the station to write an unsaved booklet again. Its snapshot replaces the shown one
 * (a written booklet is no longer among `unsavedBooklets`) and the selected batch's list is
 * read again, so the saved booklet shows there; an error banner that told of this booklet's
 * failure (its notice, or an earlier failed retry) goes. A failure shows the station's text
 * in the error banner.
 */
export async function retryCommit(bookletId) {
  if (state.retrying.has(bookletId)) return;
  state.retrying.add(bookletId);
  changed();
  try {
    const snapshot = await invoke('retry_commit', { bookletId });
    if (snapshot && typeof snapshot === 'object') showSnapshot(snapshot);
    const told = state.notices.filter((n) => n.bookletId === bookletId).map(noticeBannerText);
    if (retryFailures.has(bookletId)) told.push(retryFailures.get(bookletId));
    retryFailures.delete(bookletId);
    if (told.includes(state.error)) state.error = null;
    changed();
    if (state.selectedBatchId) await loadBooklets(state.selectedBatchId, { reportErrors: false });
  } catch (failure) {
    state.error = errorText(failure);
    retryFailures.set(bookletId, state.error);
  } finally {
    state.retrying.delete(bookletId);
    changed();
  }
}

// ---- corrections of written booklets ----

// The text of the last correction failure shown in the banner for each booklet, while it may
// still be there.
const fixFailures = new Map();

/**
 * Reads a batch's roll call, for the rename dialog's candidates: its rows (none for a batch
 * without a list), or null when the read failed, which is only logged: the dialog then
 * offers no candidates and renames all the same.
 */
export async function readRollCall(batchId) {
  try {
    const rows = await invoke('get_roll_call', { batchId });
    return Array.isArray(rows) ? rows : [];
  } catch (failure) {
    console.warn(`get_roll_call failed: ${errorText(failure)}`);
    return null;
  }
}

// A corrected booklet's row replaces the shown one at once, so the totals and filter tabs
// follow before anything is read again; then the selected batch's list and the watched
// batch's roll call are read again.
function showFixed(booklet) {
  if (booklet && typeof booklet.id === 'string') {
    state.booklets = state.booklets.map((b) => (b.id === booklet.id ? booklet : b));
  }
  changed();
  if (state.selectedBatchId) loadBooklets(state.selectedBatchId, { reportErrors: false });
  syncRollCall({ force: true });
}

// Sends one correction of a booklet; see renameBooklet for what it resolves.
async function fixBooklet(name, bookletId, args) {
  if (state.fixing.has(bookletId)) return null;
  state.fixing.add(bookletId);
  changed();
  try {
    const booklet = await invoke(name, { bookletId, ...args });
    if (fixFailures.has(bookletId) && state.error === fixFailures.get(bookletId)) state.error = null;
    fixFailures.delete(bookletId);
    showFixed(booklet);
    return { booklet };
  } catch (failure) {
    return { error: errorText(failure) };
  } finally {
    state.fixing.delete(bookletId);
    changed();
  }
}

/**
 * Renames a written booklet: the station writes its file again under `identifier`, as typed.
 * Resolves `{ booklet }` with the updated row (the list and roll call are then read again),
 * `{ error }` with the station's text when it refuses (shown by the caller: the rename dialog
 * keeps it in itself), or null while another correction of the booklet is on its way.
 */
export function renameBooklet(bookletId, identifier) {
  return fixBooklet('rename_booklet', bookletId, { identifier });
}

/**
 * Sets a booklet aside (`aside`) or restores it. A refusal shows the station's text in the
 * error banner. Resolves true when the station did it.
 */
export async function setBookletAside(bookletId, aside) {
  const result = await fixBooklet(aside ? 'set_aside_booklet' : 'restore_booklet', bookletId, {});
  if (result?.error !== undefined) showFixFailure(bookletId, result.error);
  return Boolean(result?.booklet);
}

/** Shows a correction's refusal in the error banner, until a correction of that booklet succeeds. */
export function showFixFailure(bookletId, text) {
  state.error = text;
  fixFailures.set(bookletId, text);
  changed();
}

/**
 * Opens a booklet's file in the desktop's viewer; only the station's own window can. A
 * failure shows the station's text in the error banner.
 */
export async function openBookletFile(bookletId) {
  try {
    await invoke('open_booklet_file', { bookletId });
  } catch (failure) {
    state.error = errorText(failure);
    changed();
  }
}

// Booklet commands go to the station one after another, in the order the operator gave them.
// Requests sent side by side may reach the station in any order, and then the name box's
// last keystroke could be overtaken by an earlier, shorter text.
let bookletCommands = Promise.resolve();

// The text of the last failure shown for each command sent with `reportErrors`, while it may
// still be in the banner.
const commandFailures = new Map();

/**
 * Sends a booklet command from a key, a counter button, the name box or the drift panel.
 * Its snapshot replaces the shown one; a failure changes nothing and shows no banner (the
 * next event tells the truth), unless `reportErrors` is set: then the station's text goes to
 * the error banner, until the same command succeeds.
 */
export function sendBookletCommand(name, args = {}, { reportErrors = false } = {}) {
  const send = async () => {
    try {
      const snapshot = await invoke(name, args);
      if (state.error === commandFailures.get(name)) state.error = null;
      commandFailures.delete(name);
      showSnapshot(snapshot);
    } catch (failure) {
      if (!reportErrors) {
        console.warn(`${name} failed: ${errorText(failure)}`);
        return;
      }
      state.error = errorText(failure);
      commandFailures.set(name, state.error);
      changed();
    }
  };
  bookletCommands = bookletCommands.then(send);
  return bookletCommands;
}

export async function startBatch() {
  state.error = null;
  state.notice = null;
  changed();
  const args = startArgs(state.form);
  let snapshot;
  try {
    snapshot = await invoke('start_batch_watch', { args });
  } catch (failure) {
    state.error = errorText(failure);
    changed();
    return;
  }
  state.selectedPreviewPageId = null;
  showSnapshot(snapshot);
  await refresh();
  state.notice = args.scanMode === 'without_count'
    ? 'Folder watcher started (Without Count mode). Flip pages and press Save Booklet (Enter / Space) after each student.'
    : 'Folder watcher started (With Count mode). Begin flipping booklets on CZUR ET18 Pro.';
  changed();
}

/**
 * Reads the batch list again, which tells whether a batch's open booklet can be resumed. A
 * failure keeps the list shown and is only logged: whoever asked goes on with what it knows.
 */
export async function loadBatches() {
  try {
    state.batches = await invoke('list_batches');
  } catch (failure) {
    console.warn(`list_batches failed: ${errorText(failure)}`);
    return;
  }
  changed();
}

/**
 * Watches an interrupted batch again, with its open booklet as the station recorded it. The
 * answer replaces the snapshot as after a start, and the refresh that follows selects the
 * batch in the booklet list and reads the batch list, which no longer offers it. A refusal
 * shows the station's text in the error banner; the list is read again, so the offer stays
 * for as long as the station still keeps the booklet.
 */
export async function resumeBatch(batchId) {
  state.error = null;
  state.notice = null;
  changed();
  let snapshot;
  try {
    snapshot = await invoke('resume_batch_watch', { batchId });
  } catch (failure) {
    state.error = errorText(failure);
    changed();
    await loadBatches();
    return;
  }
  state.selectedPreviewPageId = null;
  showSnapshot(snapshot);
  await refresh();
  const name = snapshot.activeBatch?.name ?? state.batches.find((b) => b.id === batchId)?.name ?? '';
  const pages = snapshot.activeBooklet?.pages?.length ?? 0;
  state.notice = `Folder watcher resumed for batch ${name}: the open booklet is back with ${pageCountText(pages)}.`;
  changed();
}

/** Stops watching; a failed stop shows nothing (the next snapshot tells the truth). */
export async function stopBatch() {
  try {
    showSnapshot(await invoke('stop_batch_watch'));
  } catch (failure) {
    console.warn(`stop_batch_watch failed: ${errorText(failure)}`);
    return;
  }
  state.notice = 'Watcher paused.';
  changed();
}

/**
 * Follows the station's pushed snapshots and notices for as long as the page lives. Notices
 * pushed while the stream was down are missed, so every reopened stream reads the list again
 * (also from a station that did not know notices before: it may have been updated).
 */
export function followStation() {
  let opened = false;
  return followEvents(
    {
      'scanner:snapshot': (snapshot) => {
        state.selectedPreviewPageId = null;
        showSnapshot(snapshot);
        if (snapshot.activeBatch) loadBooklets(snapshot.activeBatch.id, { reportErrors: false });
      },
      'scanner:notice': noticeArrived,
    },
    (connected) => {
      if (connected && !state.connected && opened) loadNotices({ retryUnknown: true });
      if (connected) opened = true;
      state.connected = connected;
      changed();
    },
  );
}

/** Opens the folder picker; a cancelled dialog (null) leaves the field as it was. */
export async function pickFolder(title) {
  try {
    return await invoke('pick_folder', { title });
  } catch (failure) {
    state.error = errorText(failure);
    changed();
    return null;
  }
}

/** Opens the file picker for a CSV file; a cancelled dialog answers null. */
export async function pickCsvFile(title) {
  try {
    return await invoke('pick_file', { title, extension: 'csv' });
  } catch (failure) {
    state.error = errorText(failure);
    changed();
    return null;
  }
}
