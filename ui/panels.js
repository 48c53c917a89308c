// The pairing, sync and encryption-profile panel. Its head shows the pairing at a glance and
// stays visible; the controls below it fold away, as scanning rarely needs them.
//
// Each command's outcome is shown inside the panel, on the result line of the block that ran
// it: the station's failure text exactly as sent (red), or what was done (green). Only one of
// the panel's commands runs at a time; its button says what is running meanwhile.

import { refresh } from './actions.js';
import { invoke } from './bridge.js';
import { h, setAttr, setText, setValue, show, syncList } from './dom.js';
import { errorText, istDateText } from './model.js';
import { PRESET_SERVERS } from './settings.js';
import { changed, onRender, state } from './store.js';

const CUSTOM_SERVER = 'custom';

// What only this panel needs to remember.
const local = {
  open: false,
  running: null, // the name of the panel's command in flight
  pairingResult: null, // { ok, text } shown in the pairing and sync block
  profileResult: null, // { ok, text } shown in the profiles block
  importPath: '',
};

let els;

function countText(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

/**
 * Runs one of the panel's commands: marks it running, then shows on `where`'s result line
 * either the text `work` answers or the failure's text, and always redraws.
 */
async function run(name, where, work) {
  if (local.running) return;
  local.running = name;
  local[where] = null;
  changed();
  try {
    local[where] = { ok: true, text: await work() };
  } catch (failure) {
    local[where] = { ok: false, text: errorText(failure) };
  } finally {
    local.running = null;
    changed();
  }
}

function pair() {
  return run('pair_station', 'pairingResult', async () => {
    const status = await invoke('pair_station', { apiBaseUrl: state.serverUrl, apiKey: state.apiKey });
    // The key now lives in the station's credential store only.
    state.apiKey = '';
    state.pairing = status;
    changed();
    await refresh();
    return `Paired with ${status.orgName || 'the organisation'}.`;
  });
}

function unpair() {
  return run('unpair_station', 'pairingResult', async () => {
    await invoke('unpair_station');
    await refresh();
    return 'Station unpaired. Booklets stay on this computer until it is paired again.';
  });
}

function syncNow() {
  return run('trigger_sync_now', 'pairingResult', async () => {
    const s = await invoke('trigger_sync_now');
    await refresh(); // the list shows each booklet's new sync status
    return `Sync finished — attempted ${s.attempted}, synced ${s.synced}, skipped ${s.skipped}, failed ${s.failed}.`;
  });
}

function importProfile(filePath) {
  return run('import_encryption_key_file', 'profileResult', async () => {
    const profile = await invoke('import_encryption_key_file', { filePath });
    if (filePath === local.importPath) local.importPath = '';
    await refresh();
    return `Imported encryption profile ${profile.label}.`;
  });
}

async function chooseProfileFile() {
  if (local.running) return;
  let filePath;
  try {
    filePath = await invoke('pick_file', { title: 'Select encryption profile (.qvkey)', extension: 'qvkey' });
  } catch (failure) {
    local.profileResult = { ok: false, text: errorText(failure) };
    changed();
    return;
  }
  if (filePath) await importProfile(filePath);
}

function removeProfile(profile) {
  return run(`remove_encryption_key:${profile.keyId}`, 'profileResult', async () => {
    await invoke('remove_encryption_key', { keyId: profile.keyId });
    await refresh();
    return `Removed encryption profile ${profile.label}.`;
  });
}

function resultLine() {
  return h('p', { className: 'panel-result', 'attr:role': 'status', hidden: true });
}

function showResult(node, result) {
  show(node, result);
  if (!result) return;
  setText(node, result.text);
  node.classList.toggle('ok', result.ok);
  node.classList.toggle('failed', !result.ok);
}

function buildHead() {
  const toggle = h('button', {
    type: 'button',
    className: 'small',
    'attr:aria-expanded': 'false',
    'attr:aria-controls': 'panels-body',
    onclick: () => {
      local.open = !local.open;
      changed();
    },
  });
  const pill = h('span', { className: 'pill' });
  const org = h('span', { className: 'panel-org' });
  const board = h('span', { className: 'badge indigo' }, 'Board');
  const counts = h('span', { className: 'panel-counts' });
  const profiles = h('span', { className: 'panel-counts' });
  const head = h('div', { className: 'card-head panel-head' },
    h('div', { className: 'head-side' }, h('h2', {}, 'Pairing, Sync & Encryption'), pill, org, board, counts),
    h('div', { className: 'head-side' }, profiles, toggle));
  return { head, toggle, pill, org, board, counts, profiles };
}

function buildPairing() {
  const serverUrl = h('input', {
    type: 'url',
    className: 'text',
    spellcheck: false,
    autocomplete: 'off',
    'attr:aria-label': 'Server URL',
    oninput: () => {
      state.serverUrl = serverUrl.value;
      changed();
    },
  });
  const preset = h('select', {
    className: 'text',
    'attr:aria-label': 'Server preset',
    onchange: () => {
      if (preset.value === CUSTOM_SERVER) return;
      state.serverUrl = PRESET_SERVERS[Number(preset.value)].baseUrl;
      changed();
    },
  },
  PRESET_SERVERS.map((server, i) => h('option', { value: String(i) }, server.label)),
  h('option', { value: CUSTOM_SERVER }, 'Other address'));
  const apiKey = h('input', {
    type: 'password',
    className: 'text',
    spellcheck: false,
    autocomplete: 'new-password',
    placeholder: 'Organisation API key',
    'attr:aria-label': 'API key',
    oninput: () => {
      state.apiKey = apiKey.value;
      changed();
    },
    onkeydown: (event) => {
      if (event.key === 'Enter' && !pairButton.disabled) pair();
    },
  });
  const pairButton = h('button', { type: 'button', className: 'primary', onclick: pair });
  const unpairButton = h('button', { type: 'button', onclick: unpair });
  const syncButton = h('button', { type: 'button', className: 'success', onclick: syncNow });
  // Why this desktop cannot pair or sync at all (no place to keep the API key).
  const keyStoreNote = h('p', { className: 'panel-note', 'attr:role': 'note', hidden: true });
  const papers = h('p', { className: 'panel-line' });
  const centers = h('ul', { className: 'panel-chips', 'attr:aria-label': 'Scanning centres' });
  const result = resultLine();
  const block = h('div', { className: 'panel-block' },
    h('h3', {}, 'Organisation server'),
    h('div', { className: 'panel-row' },
      h('label', { className: 'field grow' }, 'Server URL', serverUrl),
      h('label', { className: 'field' }, 'Preset', preset)),
    h('div', { className: 'panel-row' },
      h('label', { className: 'field grow' }, 'API key', apiKey),
      pairButton, unpairButton),
    keyStoreNote,
    papers, centers,
    h('div', { className: 'panel-row sync' }, syncButton,
      h('span', { className: 'panel-hint' }, 'Uploads up to 25 waiting booklets')),
    result);
  return { block, serverUrl, preset, apiKey, pairButton, unpairButton, syncButton, keyStoreNote, papers, centers, result };
}

function buildProfiles() {
  const list = h('ul', { className: 'profile-list', 'attr:aria-label': 'Encryption profiles' });
  const empty = h('p', { className: 'panel-line' }, 'No encryption profile imported yet.');
  const path = h('input', {
    type: 'text',
    className: 'text',
    spellcheck: false,
    placeholder: '/path/to/profile.qvkey',
    'attr:aria-label': 'Encryption profile file path',
    oninput: () => {
      local.importPath = path.value;
      changed();
    },
    onkeydown: (event) => {
      if (event.key === 'Enter' && !importButton.disabled) importProfile(local.importPath.trim());
    },
  });
  const importButton = h('button', {
    type: 'button',
    className: 'primary',
    onclick: () => importProfile(local.importPath.trim()),
  });
  const chooseButton = h('button', { type: 'button', onclick: chooseProfileFile }, 'Choose file…');
  const result = resultLine();
  const block = h('div', { className: 'panel-block' },
    h('h3', {}, 'Encryption profiles (.qvkey)'),
    list, empty,
    h('div', { className: 'panel-row' },
      h('label', { className: 'field grow' }, 'Import a profile file', path),
      importButton, chooseButton),
    result);
  return { block, list, empty, path, importButton, chooseButton, result };
}

function createProfileRow(profile) {
  const label = h('strong', { className: 'profile-label' });
  const chosen = h('span', { className: 'badge green', title: 'Used by the next encrypted batch' }, 'Selected');
  const details = h('span', { className: 'profile-details' });
  const keyId = h('code', {});
  const imported = h('span', { className: 'profile-details' });
  const remove = h('button', { type: 'button', className: 'small', onclick: () => removeProfile(row.profile) });
  const row = h('li', { className: 'profile' },
    h('div', { className: 'profile-text' },
      h('div', { className: 'profile-title' }, label, chosen),
      h('div', { className: 'profile-meta' }, details, keyId, imported)),
    remove);
  Object.assign(row, { profile, parts: { label, chosen, details, keyId, imported, remove } });
  return row;
}

function updateProfileRow(row, profile) {
  row.profile = profile;
  const { label, chosen, details, keyId, imported, remove } = row.parts;
  setText(label, profile.label);
  show(chosen, state.form.encryptionKeyId === profile.keyId);
  setText(details, profile.orgName);
  show(details, profile.orgName);
  setText(keyId, profile.keyId);
  setText(imported, `Imported ${istDateText(profile.importedAt)}`);
  const removing = local.running === `remove_encryption_key:${profile.keyId}`;
  setText(remove, removing ? 'Removing…' : 'Remove');
  remove.disabled = Boolean(local.running);
  setAttr(remove, 'aria-label', `Remove encryption profile ${profile.label}`);
}

export function mount() {
  const container = document.getElementById('panels');
  const head = buildHead();
  const pairing = buildPairing();
  const profiles = buildProfiles();
  const body = h('div', { className: 'panel-body', id: 'panels-body' }, pairing.block, profiles.block);
  container.classList.add('card', 'panels');
  container.setAttribute('aria-label', 'Pairing, sync and encryption profiles');
  container.append(head.head, body);
  els = { head, pairing, profiles, body };
  onRender(render);
}

function render() {
  const { head, pairing, profiles, body } = els;
  const status = state.pairing;
  const paired = Boolean(status?.paired);
  const busy = Boolean(local.running);
  // Without a key store the station refuses to pair and to sync; the panel says why instead.
  const noKeyStore = status?.keyStore === 'unavailable';
  const keyStoreReason = noKeyStore ? status.keyStoreReason ?? '' : null;

  // Head: always visible.
  setText(head.pill, status ? (paired ? 'Paired' : 'Not paired') : 'Pairing unknown');
  head.pill.classList.toggle('green', paired);
  head.pill.classList.toggle('grey', !paired);
  setText(head.org, status?.orgName ?? '');
  show(head.org, status?.orgName);
  show(head.board, status?.isBoard);
  const papers = status?.papers ?? [];
  const centers = status?.centers ?? [];
  setText(head.counts, status?.orgName || paired
    ? `${countText(papers.length, 'paper', 'papers')} · ${countText(centers.length, 'centre', 'centres')} cached`
    : '');
  setText(head.profiles, countText(state.profiles.length, 'encryption profile', 'encryption profiles'));
  setText(head.toggle, local.open ? 'Hide' : 'Show');
  setAttr(head.toggle, 'aria-label', local.open ? 'Hide pairing and profile controls' : 'Show pairing and profile controls');
  setAttr(head.toggle, 'aria-expanded', String(local.open));
  show(body, local.open);

  // Pairing and sync.
  setValue(pairing.serverUrl, state.serverUrl);
  const presetIndex = PRESET_SERVERS.findIndex((s) => s.baseUrl === state.serverUrl.trim());
  setValue(pairing.preset, presetIndex >= 0 ? String(presetIndex) : CUSTOM_SERVER);
  setValue(pairing.apiKey, state.apiKey);
  const canPair = state.serverUrl.trim() !== '' && state.apiKey.trim() !== '';
  pairing.pairButton.disabled = busy || !canPair || noKeyStore;
  setAttr(pairing.pairButton, 'title', keyStoreReason ?? (canPair ? null : 'Enter the server URL and the API key'));
  setText(pairing.pairButton, local.running === 'pair_station' ? 'Pairing…' : 'Pair');
  show(pairing.unpairButton, paired);
  pairing.unpairButton.disabled = busy;
  setText(pairing.unpairButton, local.running === 'unpair_station' ? 'Unpairing…' : 'Unpair');
  pairing.syncButton.disabled = busy || noKeyStore;
  setAttr(pairing.syncButton, 'title', keyStoreReason);
  setText(pairing.syncButton, local.running === 'trigger_sync_now' ? 'Syncing…' : 'Sync now');
  setText(pairing.keyStoreNote, keyStoreReason ?? '');
  show(pairing.keyStoreNote, noKeyStore);
  setText(pairing.papers, papers.length
    ? `Question papers: ${papers.map((p) => p.title).join(' · ')}`
    : 'No question papers cached.');
  syncList(pairing.centers, centers, (c) => c.id,
    () => h('li', { className: 'chip' }),
    (node, center) => {
      const chosen = state.form.scanningCenterId === center.id;
      const name = center.code ? `${center.name} (${center.code})` : center.name;
      setText(node, chosen ? `${name} — chosen` : name);
      node.classList.toggle('chosen', chosen);
    });
  show(pairing.centers, centers.length);
  showResult(pairing.result, local.pairingResult);

  // Encryption profiles.
  syncList(profiles.list, state.profiles, (p) => p.keyId, createProfileRow, updateProfileRow);
  show(profiles.list, state.profiles.length);
  show(profiles.empty, !state.profiles.length);
  setValue(profiles.path, local.importPath);
  profiles.importButton.disabled = busy || local.importPath.trim() === '';
  setText(profiles.importButton, local.running === 'import_encryption_key_file' ? 'Importing…' : 'Import');
  show(profiles.chooseButton, state.station.window);
  profiles.chooseButton.disabled = busy;
  showResult(profiles.result, local.profileResult);
}
