// The dialog that puts a written booklet's name right. Its field holds the booklet's
// identifier, all of it selected, so the operator types the new one over it and presses
// Enter. When the booklet's batch has a candidate list, the candidates whose roll number or
// name starts with the typed text are listed under the field (a combobox with its listbox):
// the arrow keys mark one and Enter renames to it, a click renames to the one clicked;
// without a mark, Enter renames to the field's text as typed.
//
// The station writes the file again under the new name. A refusal keeps the dialog open with
// the station's text in it (an alert) and the field as typed; one that arrives after the
// dialog was cancelled goes to the error banner. Escape cancels. When the dialog closes the
// focus goes where the opener's `returnFocus` says, else back where it was. Built on first
// use and reused; while it is open, a second one is not opened.

import { h, setAttr, setText, show, syncList } from './dom.js';
import { renameChoices } from './model.js';
import { rendered } from './store.js';
import * as actions from './actions.js';

let view = null;
// The booklet being renamed and the dialog's own state; null while the dialog is closed.
//   rows: the batch's roll call (null until read), edited: typed into since it opened,
//   active: index of the marked candidate (-1 for none), busy: the rename is on its way,
//   error: the station's refusal, before / returnFocus: where the focus goes afterwards.
let current = null;
let opens = 0; // a late roll call fills only the dialog it was read for

const STATUS_NOTES = { scanned: 'already scanned', 'scanned twice': 'already scanned' };

function build() {
  const title = h('h2', { id: 'rename-title' });
  const input = h('input', {
    type: 'text',
    id: 'rename-identifier',
    className: 'text rename-input',
    autocomplete: 'off',
    spellcheck: false,
    'attr:role': 'combobox',
    'attr:aria-autocomplete': 'list',
    'attr:aria-controls': 'rename-choices',
    'attr:aria-expanded': 'false',
    'attr:aria-describedby': 'rename-hint',
    onInput: () => {
      if (!current) return;
      current.edited = true;
      current.active = -1;
      current.error = null;
      render();
    },
    onKeydown: onKey,
  });
  const choices = h('ul', {
    id: 'rename-choices',
    className: 'rename-choices',
    'attr:role': 'listbox',
    'attr:aria-label': 'Candidates on the list',
    hidden: true,
  });
  const hint = h('p', { id: 'rename-hint', className: 'rename-hint' });
  const error = h('p', { className: 'rename-error', 'attr:role': 'alert', hidden: true });
  const cancel = h('button', { type: 'button', onClick: () => dialog.close('cancel') }, 'Cancel');
  const submit = h('button', { type: 'submit', className: 'primary' }, 'Rename');
  const label = h('label', { className: 'caption', htmlFor: 'rename-identifier' }, 'New identifier');
  const buttons = h('div', { className: 'confirm-actions' }, cancel, submit);
  const onSubmit = (event) => {
    event.preventDefault();
    submitChosen();
  };
  const form = h('form', { onSubmit }, title, label, input, choices, hint, error, buttons);
  const dialog = h('dialog', { className: 'confirm rename', 'attr:aria-labelledby': 'rename-title' }, form);
  dialog.addEventListener('close', closed);
  document.body.append(dialog);
  return { dialog, title, input, choices, hint, error, submit };
}

/**
 * Opens the dialog for `booklet` (a row of list_booklets). `returnFocus()`, asked when the
 * dialog closes, names the element to focus then (the row's button, which a redraw may have
 * replaced); without one, or when it answers nothing connected, the focus goes back where it
 * was. False when the dialog is open already.
 *
 * @param {{ id: string, batchId: string, identifier: string }} booklet
 * @param {{ returnFocus?: () => Element | null }} [options]
 */
export function openRename(booklet, { returnFocus } = {}) {
  view ??= build();
  if (view.dialog.open) return false;
  const open = ++opens;
  current = {
    booklet, rows: null, edited: false, active: -1, busy: false, error: null,
    before: document.activeElement, returnFocus,
  };
  setText(view.title, `Rename booklet ${booklet.identifier}`);
  view.input.value = booklet.identifier;
  render();
  view.dialog.returnValue = '';
  view.dialog.showModal();
  view.input.focus();
  view.input.select();
  actions.readRollCall(booklet.batchId).then((rows) => {
    if (open !== opens || !current) return;
    current.rows = rows;
    render();
  });
  return true;
}

// The candidates offered for the field's text: none before the operator has typed, so the
// booklet's own name does not offer itself.
function choicesNow() {
  return current?.edited ? renameChoices(current.rows, view.input.value) : [];
}

function onKey(event) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const count = choicesNow().length;
  if (!current || count === 0) return;
  event.preventDefault();
  const at = current.active;
  if (event.key === 'ArrowDown') current.active = at >= count - 1 ? 0 : at + 1;
  else current.active = at <= 0 ? count - 1 : at - 1;
  render();
}

// Enter or the Rename button: the marked candidate when there is one, else the typed text.
function submitChosen() {
  const chosen = choicesNow()[current?.active ?? -1];
  if (chosen) view.input.value = chosen.rollNumber;
  submit(view.input.value);
}

async function submit(identifier) {
  const run = current;
  if (!run || run.busy) return;
  run.busy = true;
  run.error = null;
  render();
  const result = await actions.renameBooklet(run.booklet.id, identifier);
  run.busy = false;
  if (current !== run) {
    // Cancelled while the station worked: a refusal is told in the banner instead.
    if (result?.error !== undefined) actions.showFixFailure(run.booklet.id, result.error);
    return;
  }
  if (result?.booklet) {
    // The list shows the new name before the focus goes back to its row.
    await rendered();
    if (current === run) view.dialog.close('renamed');
    return;
  }
  run.error = result?.error ?? 'Another change of this booklet is on its way. Try again when it is done.';
  render();
  view.input.focus();
}

function closed() {
  const run = current;
  current = null;
  render();
  if (!run) return;
  const target = run.returnFocus?.() ?? null;
  const usable = (e) => e instanceof HTMLElement && e.isConnected && e !== document.body;
  if (usable(target)) target.focus();
  else if (usable(run.before)) run.before.focus();
}

function createChoice() {
  const number = h('span', { className: 'rename-choice-number' });
  const name = h('span', { className: 'rename-choice-name' });
  const note = h('span', { className: 'rename-choice-note' });
  const item = h('li', {
    className: 'rename-choice',
    'attr:role': 'option',
    // The focus stays in the field; the click chooses.
    onMousedown: (event) => event.preventDefault(),
    onClick: () => {
      if (!current || current.busy) return;
      view.input.value = item.candidate.rollNumber;
      submit(item.candidate.rollNumber);
    },
  }, number, ' ', name, ' ', note);
  item.parts = { number, name, note };
  return item;
}

function updateChoice(item, candidate) {
  item.candidate = candidate;
  setText(item.parts.number, candidate.rollNumber);
  setText(item.parts.name, candidate.name ?? '');
  setText(item.parts.note, STATUS_NOTES[candidate.status] ?? '');
  show(item.parts.note, Boolean(STATUS_NOTES[candidate.status]));
}

function hasCandidates(rows) {
  return Array.isArray(rows) && rows.some((r) => r && r.status !== 'not on list');
}

function render() {
  if (!view) return;
  const run = current;
  const list = run ? choicesNow() : [];
  syncList(view.choices, list, (c) => c.rollNumber, createChoice, updateChoice);
  [...view.choices.children].forEach((item, i) => {
    setAttr(item, 'id', `rename-choice-${i}`);
    setAttr(item, 'aria-selected', String(i === run?.active));
  });
  const expanded = list.length > 0;
  show(view.choices, expanded);
  setAttr(view.input, 'aria-expanded', String(expanded));
  setAttr(view.input, 'aria-activedescendant', expanded && run.active >= 0 ? `rename-choice-${run.active}` : null);
  setText(view.hint, 'The file in the output folder is written again under the new name.' +
    (hasCandidates(run?.rows) ? ' Candidates on the list whose roll number or name starts with what you type are ' +
      'offered: ↓ and ↑ mark one, Enter renames to it.' : ''));
  setText(view.error, run?.error ?? '');
  show(view.error, Boolean(run?.error));
  const busy = Boolean(run?.busy);
  view.input.readOnly = busy;
  setAttr(view.submit, 'aria-disabled', busy ? 'true' : null);
  setText(view.submit, busy ? 'Renaming…' : 'Rename');
}
