// What the page does with the station: the refresh, the booklet list's loads, booklet
// commands, batch start and stop, and the event stream. Every answer lands in `state`.

import { invoke, onSnapshot } from './bridge.js';
import { errorText, startArgs } from './model.js';
import { changed, state } from './store.js';

/** Replaces the shown snapshot with the station's. */
function showSnapshot(snapshot) {
  state.snapshot = snapshot;
  changed();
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
    return;
  }
  state.pairing = pairing;
  state.profiles = profiles;
  state.snapshot = snapshot;
  state.batches = batches;
  const { form } = state;
  if (profiles.length > 0 && !form.encryptionKeyId) form.encryptionKeyId = profiles[0].keyId;
  if (pairing.apiBaseUrl) state.serverUrl = pairing.apiBaseUrl;
  if (pairing.centers.length === 1 && !form.scanningCenterId) form.scanningCenterId = pairing.centers[0].id;
  changed();
  const batchId = snapshot.activeBatch?.id ?? state.selectedBatchId ?? batches[0]?.id ?? null;
  if (batchId) await loadBooklets(batchId);
}

// Booklet commands go to the station one after another, in the order the operator gave them.
// Requests sent side by side may reach the station in any order, and then the name box's
// last keystroke could be overtaken by an earlier, shorter text.
let bookletCommands = Promise.resolve();

/**
 * Sends a booklet command from a key, a counter button, the name box or the drift panel.
 * Its snapshot replaces the shown one; a failure changes nothing and shows no banner (the
 * next event tells the truth).
 */
export function sendBookletCommand(name, args = {}) {
  const send = async () => {
    try {
      showSnapshot(await invoke(name, args));
    } catch (failure) {
      console.warn(`${name} failed: ${errorText(failure)}`);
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
  state.snapshot = snapshot;
  state.selectedPreviewPageId = null;
  changed();
  await refresh();
  state.notice = args.scanMode === 'without_count'
    ? 'Folder watcher started (Without Count mode). Flip pages and press Save Booklet (Enter / Space) after each student.'
    : 'Folder watcher started (With Count mode). Begin flipping booklets on CZUR ET18 Pro.';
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

/** Follows the station's pushed snapshots for as long as the page lives. */
export function followStation() {
  return onSnapshot(
    (snapshot) => {
      state.snapshot = snapshot;
      state.selectedPreviewPageId = null;
      changed();
      if (snapshot.activeBatch) loadBooklets(snapshot.activeBatch.id, { reportErrors: false });
    },
    (connected) => {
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
