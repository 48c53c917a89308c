// The batch rules form: how the next batch scans, names, encrypts and where its files go,
// and the button that starts or stops the folder watcher. Beside it, while nothing is
// watched, the offer to resume a batch whose open booklet the station kept (after a crash or
// a stop); a new start would discard that booklet, so Start asks first.
//
// Every field writes the text typed into it straight into state.form; startArgs() turns that
// text into the station's values when Start is pressed. The whole form is built once and
// updated in place, so a redraw (one per snapshot while pages arrive) never moves the caret.

import { ask } from './dialog.js';
import { h, setAttr, setText, setValue, show } from './dom.js';
import { icon } from './icons.js';
import { discardText, resumableBatch, resumeOfferText, sequenceFileName, startNumber } from './model.js';
import { changed, onRender, state } from './store.js';
import * as actions from './actions.js';

const SCAN_MODES = [
  { value: 'with_count', title: 'Proceed With Count', line: 'Auto-split at exact page count + F1–F5 / ± supplementaries' },
  { value: 'without_count', title: 'Proceed Without Count', line: 'Flip continuously & press Enter/Space to save 1 booklet' },
];

const NAMING_MODES = [
  { value: 'auto_barcode', title: 'Barcode', line: 'Names the PDF from the barcode on page 1' },
  { value: 'roll_number', title: 'Roll number', line: 'Names the PDF from the roll number printed on page 1' },
  { value: 'manual_roll', title: 'Manual name', line: 'Type the file name for each booklet' },
  { value: 'auto_sequence', title: 'Auto Sequence', line: 'Sequential numbering' },
];

const OUTPUT_FORMATS = [
  { value: 'pdf', title: 'PDF' },
  { value: 'qvenc', title: 'Encrypted (.qvenc)' },
];

const DPI_CHOICES = [
  { value: 150, text: '150 DPI (Fastest / Smallest)' },
  { value: 180, text: '180 DPI (Recommended)' },
  { value: 220, text: '220 DPI (Fine Math/Diagrams)' },
];

// Every control of the form: all of them lock while the watcher runs.
const controls = [];
// Functions that copy state into the elements they own, run on every redraw.
const updates = [];
let busy = false; // a start, resume or stop is on its way; a second press would only be refused

function control(element) {
  controls.push(element);
  return element;
}

function setForm(key, value) {
  state.form[key] = value;
  changed();
}

let nextId = 0;
const newId = (stem) => `bf-${stem}-${++nextId}`;

// The caption labels its control through `for`, not by wrapping it: a label around a
// drop-down would add the chosen entry's text to the drop-down's accessible name.
function fieldLabel(text, input) {
  if (!input.id) input.id = newId('field');
  const caption = h('label', { className: 'caption', htmlFor: input.id }, text);
  return { label: h('div', { className: 'field' }, caption, input), caption };
}

/** A text or number field bound to state.form[key]. */
function inputField(text, key, props = {}) {
  const input = control(h('input', {
    type: 'text',
    spellcheck: false,
    autocomplete: 'off',
    ...props,
    onInput: () => setForm(key, input.value),
  }));
  updates.push(() => setValue(input, state.form[key]));
  return fieldLabel(text, input).label;
}

function numberField(text, key, min, max) {
  return inputField(text, key, { type: 'number', min, max, step: 1, inputMode: 'numeric' });
}

/**
 * A drop-down bound to state.form[key]. `entries(state)` gives {value, text}; a chosen value
 * that is no longer listed (a removed profile, a paper gone from the server) stays chosen
 * and is shown as such until the operator picks another.
 */
function selectField(text, key, entries, missingText) {
  const select = control(h('select', { onChange: () => setForm(key, select.value) }));
  updates.push(() => {
    const list = entries(state);
    const chosen = state.form[key] ?? '';
    if (!list.some((e) => e.value === chosen)) list.push({ value: chosen, text: missingText(chosen) });
    syncOptions(select, list);
    setValue(select, chosen);
  });
  return fieldLabel(text, select).label;
}

function syncOptions(select, entries) {
  const options = [...select.options];
  entries.forEach((entry, i) => {
    let option = options[i];
    if (!option) {
      option = h('option');
      select.append(option);
    }
    // The attribute, not the property: an option without one takes its text as its value.
    setAttr(option, 'value', entry.value);
    setText(option, entry.text);
  });
  for (const stale of options.slice(entries.length)) stale.remove();
}

/** A title and a line below it; the line describes the button to screen readers. */
function titledButton(choice, props) {
  const lineId = choice.line ? newId('line') : null;
  return control(h('button', {
    type: 'button',
    'attr:aria-label': choice.title,
    'attr:aria-describedby': lineId,
    ...props,
  },
  h('span', { className: 'choice-title' }, choice.title),
  choice.line ? h('span', { className: 'choice-line', id: lineId }, choice.line) : null));
}

function scanModeChoice() {
  const buttons = SCAN_MODES.map((choice) => {
    const button = titledButton(choice, { className: 'scan-mode', onClick: () => setForm('scanMode', choice.value) });
    updates.push(() => setAttr(button, 'aria-pressed', String(state.form.scanMode === choice.value)));
    return button;
  });
  return h('div', { className: 'group' },
    h('div', { className: 'group-title' }, 'Scanning Mode (Choose Before Starting Batch)'),
    h('div', { className: 'scan-modes' }, buttons));
}

/**
 * A radio group of buttons bound to state.form[key]: one tab stop, arrow keys move the
 * choice, as screen-reader users expect of a radio group.
 */
function radioGroup(label, key, choices, className) {
  const group = h('div', { className, 'attr:role': 'radiogroup', 'attr:aria-label': label });
  const buttons = choices.map((choice) => titledButton(choice, {
    className: 'radio',
    'attr:role': 'radio',
    onClick: () => setForm(key, choice.value),
  }));
  group.addEventListener('keydown', (event) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
    const at = buttons.indexOf(event.target);
    if (!step || at < 0) return;
    event.preventDefault();
    const next = (at + step + buttons.length) % buttons.length;
    buttons[next].focus();
    setForm(key, choices[next].value);
  });
  group.append(...buttons);
  updates.push(() => buttons.forEach((button, i) => {
    const checked = state.form[key] === choices[i].value;
    setAttr(button, 'aria-checked', String(checked));
    if (button.tabIndex !== (checked ? 0 : -1)) button.tabIndex = checked ? 0 : -1;
  }));
  return group;
}

function sequenceBox() {
  const firstFile = h('span', { className: 'first-file' });
  const box = h('div', { className: 'sequence' },
    h('div', { className: 'pair' },
      inputField('Prefix', 'sequencePrefix', { placeholder: 'BOOKLET-' }),
      numberField('Start #', 'sequenceStart', 1, 999999)),
    h('p', { className: 'first-file-line' }, 'First file: ', firstFile));
  updates.push(() => {
    const { form } = state;
    show(box, form.namingMode === 'auto_sequence');
    setText(firstFile, sequenceFileName(form.sequencePrefix.trim() || 'BOOKLET-', startNumber(form.sequenceStart), form.outputFormat));
  });
  return box;
}

function paperText(paper) {
  const set = paper.paperSet ? `Set ${paper.paperSet}` : '';
  return [paper.title, paper.subjectCode, paper.className, set].filter(Boolean).join(' · ') || paper.id;
}

function batchChoices() {
  const profileField = selectField('Encryption Profile', 'encryptionKeyId',
    (s) => (s.profiles.length === 0
      ? [{ value: '', text: 'No profile imported' }]
      : s.profiles.map((p) => ({ value: p.keyId, text: [p.label || p.keyId, p.orgName].filter(Boolean).join(' · ') }))),
    (keyId) => (keyId ? `${keyId} (removed)` : 'No profile chosen'));
  const hint = h('p', { className: 'hint', 'attr:role': 'note' },
    'No encryption profile yet: import the organisation\u2019s .qvkey profile before starting an encrypted batch.');
  profileField.classList.add('profile');
  updates.push(() => {
    const encrypted = state.form.outputFormat === 'qvenc';
    show(profileField, encrypted);
    show(hint, encrypted && state.profiles.length === 0);
  });
  return h('div', { className: 'choices' },
    selectField('Question Paper', 'questionPaperId',
      (s) => [{ value: '', text: 'No question paper' }, ...(s.pairing?.papers ?? []).map((p) => ({ value: p.id, text: paperText(p) }))],
      (id) => `${id} (no longer listed)`),
    selectField('Scanning Centre', 'scanningCenterId',
      (s) => [{ value: '', text: 'No scanning centre' },
        ...(s.pairing?.centers ?? []).map((c) => ({ value: c.id, text: c.code ? `${c.name} (${c.code})` : c.name }))],
      (id) => `${id} (no longer listed)`),
    h('div', { className: 'field format-field' },
      h('span', { className: 'caption', 'attr:aria-hidden': 'true' }, 'Output Format'),
      radioGroup('Output Format', 'outputFormat', OUTPUT_FORMATS, 'formats')),
    profileField,
    hint);
}

/**
 * A folder field with a Browse button; the button exists only where a dialog can open. A
 * file field passes its own `pick` (the dialog, answering a path or null).
 */
function folderField(text, key, dialogTitle, { pick = actions.pickFolder, placeholder } = {}) {
  const input = control(h('input', {
    type: 'text', spellcheck: false, autocomplete: 'off', placeholder, onInput: () => setForm(key, input.value),
  }));
  const { label, caption } = fieldLabel(text, input);
  const browse = control(h('button', {
    type: 'button',
    className: 'browse',
    title: 'Browse',
    'attr:aria-label': `Browse: ${dialogTitle}`,
    onClick: async () => {
      const chosen = await pick(dialogTitle);
      if (chosen) setForm(key, chosen);
    },
  }, icon('folder')));
  updates.push(() => {
    setValue(input, state.form[key]);
    show(browse, state.station.window === true);
  });
  return { row: h('div', { className: 'folder-row' }, label, browse), caption };
}

function layoutFields() {
  const counts = h('div', { className: 'pair' },
    numberField('Main Booklet Pages', 'mainPages', 1, 200),
    numberField('Supplementary Pages (Each)', 'supplementaryPages', 1, 64));
  const watch = folderField('CZUR Raw Watch Folder', 'watchDir', 'Select CZUR Raw Output Folder');
  const output = folderField('Merged PDF Output Folder', 'outputDir', 'Select Output Folder');
  // The hall's candidates: empty for none (null is sent). The station reads the file when
  // the batch starts and refuses a bad one, naming the file and the line.
  const candidates = folderField('Candidate list (CSV)', 'candidateListPath', 'Select Candidate List (CSV)', {
    pick: actions.pickCsvFile,
    placeholder: 'Optional: roll numbers and names of the hall',
  });
  const dpi = control(h('select', { onChange: () => setForm('jpegDpi', Number(dpi.value)) },
    DPI_CHOICES.map((c) => h('option', { value: String(c.value) }, c.text))));
  updates.push(() => {
    show(counts, state.form.scanMode === 'with_count');
    setText(output.caption, state.form.outputFormat === 'qvenc' ? 'Encrypted Output Folder (.qvenc)' : 'Merged PDF Output Folder');
    setValue(dpi, state.form.jpegDpi);
  });
  return [
    inputField('Batch Name', 'name'),
    counts,
    watch.row,
    output.row,
    candidates.row,
    h('div', { className: 'pair' },
      fieldLabel('Target DPI', dpi).label,
      numberField('JPEG Quality', 'jpegQuality', 55, 92)),
  ];
}


async function whileBusy(work) {
  busy = true;
  changed();
  try {
    await work();
  } finally {
    busy = false;
    changed();
  }
}

/**
 * Asks before a start that would discard the open booklet of a resumable batch. The list is
 * read again first: a batch stopped since the last read may have become resumable. True when
 * nothing would be lost or the operator chose to start anyway.
 */
async function startConfirmed() {
  await actions.loadBatches();
  const kept = resumableBatch(state.batches);
  if (!kept) return true;
  return ask({
    title: 'Start a new batch?',
    message: discardText(kept),
    confirmText: 'Start anyway',
    cancelText: 'Go back',
  });
}

function headButtons() {
  const start = h('button', { type: 'button', className: 'primary', onClick: () => startPressed(start) },
    icon('play'), ' Start Auto-Scan Watch');
  const stop = h('button', { type: 'button', className: 'danger', onClick: () => whileBusy(actions.stopBatch) },
    icon('stop'), ' Stop Watcher');
  updates.push(() => {
    const watching = state.snapshot.watching;
    show(start, !watching);
    show(stop, watching);
    start.disabled = busy;
    stop.disabled = busy;
  });
  return [start, stop];
}

async function startPressed(start) {
  let wentBack = false;
  await whileBusy(async () => {
    if (await startConfirmed()) await actions.startBatch();
    else wentBack = true;
  });
  // The operator is back where the question came from, ready to press Start again.
  if (wentBack && !state.snapshot.watching) {
    start.disabled = false;
    start.focus();
  }
}

/**
 * The offer to resume the batch whose open booklet the station kept. Shown while nothing is
 * watched; its button names the batch and the pages waiting.
 */
function resumeOffer() {
  let offered = null;
  const button = h('button', {
    type: 'button',
    className: 'primary',
    onClick: async () => {
      if (!offered) return;
      const hadFocus = document.activeElement === button;
      await whileBusy(() => actions.resumeBatch(offered.id));
      // A refused resume leaves the offer where it was, and the keyboard on it.
      if (hadFocus && !state.snapshot.watching && resumableBatch(state.batches)) {
        button.disabled = false;
        button.focus();
      }
    },
  });
  const offer = h('div', { className: 'resume-offer', hidden: true },
    h('p', { className: 'resume-line' },
      'The station kept the open booklet of an interrupted batch. Resume to scan on into it; ' +
      'starting a new batch discards it.'),
    button);
  updates.push(() => {
    offered = state.snapshot.watching ? null : resumableBatch(state.batches);
    show(offer, Boolean(offered));
    setText(button, offered ? resumeOfferText(offered) : '');
    button.disabled = busy || !offered;
  });
  return offer;
}

export function mount() {
  const container = document.getElementById('batch-form');
  container.setAttribute('aria-labelledby', 'batch-form-title');
  container.append(
    h('div', { className: 'card-head' },
      h('h2', { id: 'batch-form-title' }, '1. Batch & Booklet Rules'),
      h('div', { className: 'head-side' }, headButtons())),
    resumeOffer(),
    scanModeChoice(),
    h('div', { className: 'group' },
      h('div', { className: 'group-title', 'attr:aria-hidden': 'true' }, 'PDF File Naming'),
      radioGroup('PDF File Naming', 'namingMode', NAMING_MODES, 'namings'),
      sequenceBox()),
    batchChoices(),
    h('div', { className: 'fields' }, layoutFields()),
  );
  onRender(render);
}

function render() {
  for (const update of updates) update();
  const locked = state.snapshot.watching;
  for (const element of controls) {
    if (element.disabled !== locked) element.disabled = locked;
  }
}
