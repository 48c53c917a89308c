// The scanning screen (a first, plain form): the whole state lives in one object and the
// view is redrawn from it after every change.

import { initialSnapshot, invoke, onSnapshot, previewMode } from './bridge.js';

const TITLE = 'Quorvane Vision — Offline Exam Digitization';

const state = {
  preview: previewMode,
  connected: false,
  station: null, // get_station_info: version, window, default folders
  snapshot: initialSnapshot(),
  form: {
    name: 'VOVE-Batch-01',
    watchDir: '',
    outputDir: '',
    mainPages: 32,
    supplementaryPages: 4,
    namingMode: 'auto_barcode',
  },
  error: null,
  busy: false,
  loaded: false, // the first read has been answered (or has failed)
};

const $ = (id) => document.getElementById(id);

// Form fields and the state member each one edits.
const FIELDS = [
  ['name', 'name'],
  ['main-pages', 'mainPages'],
  ['supplementary-pages', 'supplementaryPages'],
  ['watch-dir', 'watchDir'],
  ['output-dir', 'outputDir'],
  ['naming-mode', 'namingMode'],
];

function errorText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

function wholeNumber(text, fallback) {
  const n = Number.parseInt(String(text), 10);
  return Number.isFinite(n) && n >= 1 ? n : fallback;
}

/** The StartBatchArgs of the form, in the station's order. */
function startArgs(form) {
  return {
    name: form.name.trim() || 'Scan-Batch',
    watchDir: form.watchDir.trim(),
    outputDir: form.outputDir.trim(),
    questionPaperId: '',
    scanningCenterId: '',
    scanMode: 'with_count',
    namingMode: form.namingMode,
    sequencePrefix: 'BOOKLET-',
    sequenceNext: 1,
    mainPages: wholeNumber(form.mainPages, 32),
    supplementaryPages: wholeNumber(form.supplementaryPages, 4),
    jpegDpi: 180,
    jpegQuality: 78,
    outputFormat: 'pdf',
    encryptionKeyId: null,
  };
}

function statusText() {
  if (state.preview) return 'Browser Preview Mode';
  return state.connected ? 'Connected to station' : 'Connecting to station…';
}

function render() {
  const { snapshot, form } = state;
  const booklet = snapshot.activeBooklet;
  const page = snapshot.latestPreviewPage;

  document.body.dataset.state = state.loaded ? 'ready' : 'loading';
  $('status').textContent = statusText();
  $('status').className = `pill ${state.preview ? 'preview' : state.connected ? 'live' : ''}`;
  $('error').hidden = !state.error;
  $('error-text').textContent = state.error ?? '';

  $('drift').hidden = !snapshot.driftAlert;
  $('drift-message').textContent = snapshot.driftAlert?.message ?? '';

  $('watching').textContent = snapshot.watching ? 'yes' : 'no';
  $('batch-name').textContent = snapshot.activeBatch?.name ?? '—';
  $('booklet').textContent = booklet?.identifier ?? (snapshot.watching ? 'Waiting for first cover page…' : '—');
  $('booklet-pages').textContent = booklet ? `${booklet.pages.length} pages` : '—';

  const preview = $('preview');
  const url = page?.previewDataUrl ?? null;
  preview.hidden = !url;
  if (url && preview.getAttribute('src') !== url) preview.src = url;
  if (!url) preview.removeAttribute('src');
  preview.alt = page ? `Scanned page ${page.pageIndex}` : 'Scanned page';
  $('preview-empty').hidden = Boolean(url);

  const locked = snapshot.watching || state.busy;
  for (const [id, key] of FIELDS) {
    const field = $(id);
    if (field.value !== String(form[key])) field.value = form[key];
    field.disabled = locked;
  }
  const pickers = Boolean(state.station?.window);
  for (const id of ['browse-watch', 'browse-output']) {
    $(id).hidden = !pickers;
    $(id).disabled = locked;
  }
  $('start').hidden = snapshot.watching;
  $('start').disabled = state.busy;
  $('stop').hidden = !snapshot.watching;
  $('stop').disabled = state.busy;
  // A stopped batch keeps its open booklet, which can still be closed and written.
  $('close-booklet').disabled = !booklet || state.busy;
}

/** Runs one command; a snapshot answer replaces the shown one, a failure shows its text. */
async function run(name, args) {
  state.busy = true;
  state.error = null;
  render();
  try {
    const snapshot = await invoke(name, args);
    if (snapshot) state.snapshot = snapshot;
  } catch (failure) {
    state.error = errorText(failure);
  } finally {
    state.busy = false;
    render();
  }
}

async function browse(key, title) {
  try {
    const folder = await invoke('pick_folder', { title });
    if (folder) state.form[key] = folder;
  } catch (failure) {
    state.error = errorText(failure);
  }
  render();
}

function wire() {
  for (const [id, key] of FIELDS) {
    $(id).addEventListener('input', (event) => { state.form[key] = event.target.value; });
  }
  $('batch-form').addEventListener('submit', (event) => {
    event.preventDefault();
    run('start_batch_watch', { args: startArgs(state.form) });
  });
  $('stop').addEventListener('click', () => run('stop_batch_watch'));
  $('close-booklet').addEventListener('click', () => run('force_close_booklet'));
  $('browse-watch').addEventListener('click', () => browse('watchDir', 'Select CZUR Raw Output Folder'));
  $('browse-output').addEventListener('click', () => browse('outputDir', 'Select Output Folder'));
  $('dismiss-error').addEventListener('click', () => { state.error = null; render(); });
}

async function load() {
  document.title = TITLE;
  wire();
  render();
  // Listen first, so that nothing sent while the first reads are answered is missed.
  onSnapshot(
    (snapshot) => { state.snapshot = snapshot; render(); },
    (connected) => { state.connected = connected; render(); },
  );
  try {
    const [station, snapshot] = await Promise.all([
      invoke('get_station_info'),
      invoke('get_runtime_snapshot'),
    ]);
    state.station = station;
    state.form.watchDir = station.defaultWatchDir;
    state.form.outputDir = station.defaultOutputDir;
    state.snapshot = snapshot;
  } catch (failure) {
    state.error = errorText(failure);
  }
  state.loaded = true;
  render();
}

load();
