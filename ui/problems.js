// The problems the station reports while it scans (a page it could not read, a booklet it
// could not write, a watch folder that went away, …): a Problems button in the header with
// the number of notices not dismissed yet, and a panel below the header that lists them,
// newest first, each with its Dismiss button.
//
// Notices arrive while the operator scans, so nothing here ever takes the focus on its own:
// the panel opens only from its button, and the focus moves only after a Dismiss pressed from
// the keyboard, to the next Dismiss button, so that the keyboard does not lose its place.

import { dismissNotice } from './actions.js';
import { h, setAttr, setText, show, syncList } from './dom.js';
import { icon } from './icons.js';
import { baseName, istDateText, worstLevel } from './model.js';
import { changed, onRender, state } from './store.js';

const LEVEL_TEXT = { error: 'Error', warning: 'Warning', info: 'Info' };
const LEVEL_COLOUR = { error: 'red', warning: 'amber', info: 'indigo' };

let els;
let nextId = 0;

function setClass(node, className) {
  if (node.className !== className) node.className = className;
}

function countText(n) {
  return n === 1 ? '1 problem not dismissed' : `${n} problems not dismissed`;
}

function setOpen(open) {
  state.problemsOpen = open;
  changed();
}

// After a notice left the list, a focus that went with its button goes to the Dismiss button
// now at the same place, else the last one, else the Problems button.
function keepFocus(index) {
  if (document.activeElement && document.activeElement !== document.body) return;
  const buttons = els.list.querySelectorAll('button.dismiss');
  const next = buttons[Math.min(index, buttons.length - 1)] ?? els.toggle;
  next.focus();
}

async function dismiss(row) {
  const { button } = row.parts;
  const hadFocus = document.activeElement === button;
  const index = [...els.list.children].indexOf(row);
  await dismissNotice(row.notice.id);
  // The list has been redrawn by now (the redraw was queued before the dismissal resolved).
  if (hadFocus && !button.isConnected) keepFocus(index);
}

function createRow(notice) {
  const messageId = `notice-message-${++nextId}`;
  const level = h('span', { className: 'pill' });
  const message = h('p', { className: 'notice-message', id: messageId });
  const file = h('code', { className: 'notice-file' });
  const time = h('time', { className: 'notice-time' });
  const button = h('button', {
    type: 'button',
    className: 'small dismiss',
    'attr:aria-describedby': messageId,
    onclick: () => dismiss(row),
  }, 'Dismiss');
  const row = h('li', { className: 'notice' },
    level,
    h('div', { className: 'notice-text' }, message, h('p', { className: 'notice-meta' }, file, time)),
    button);
  row.notice = notice;
  row.parts = { level, message, file, time, button };
  return row;
}

function updateRow(row, notice) {
  row.notice = notice;
  const { level, message, file, time, button } = row.parts;
  setText(level, LEVEL_TEXT[notice.level]);
  setClass(level, `pill ${LEVEL_COLOUR[notice.level]}`);
  row.dataset.level = notice.level;
  setText(message, notice.message);
  const name = baseName(notice.file);
  setText(file, name);
  show(file, name);
  setAttr(file, 'title', notice.file);
  setText(time, istDateText(notice.at));
  setAttr(time, 'datetime', notice.at || null);
  const busy = state.dismissing.has(notice.id);
  button.disabled = busy;
  setText(button, busy ? 'Dismissing…' : 'Dismiss');
}

function mountToggle(container) {
  const count = h('span', { className: 'problems-count' });
  const toggle = h('button', {
    type: 'button',
    className: 'problems-toggle',
    'attr:aria-expanded': 'false',
    'attr:aria-controls': 'problems',
    onclick: () => setOpen(!state.problemsOpen),
  }, icon('warning'), ' Problems ', count);
  // Read out when the number changes, without taking the focus.
  const status = h('span', { className: 'visually-hidden', 'attr:role': 'status' });
  container.append(toggle, status);
  return { toggle, count, status };
}

function mountPanel(section) {
  const summary = h('span', { className: 'panel-counts' });
  const hide = h('button', { type: 'button', className: 'small', onclick: () => setOpen(false) }, 'Hide');
  const list = h('ul', { className: 'notice-list', 'attr:aria-label': 'Problems not dismissed' });
  const empty = h('p', { className: 'notice-empty' }, 'No problems reported.');
  section.classList.add('card', 'problems');
  section.setAttribute('aria-labelledby', 'problems-title');
  section.hidden = true;
  section.append(
    h('div', { className: 'card-head' },
      h('div', { className: 'head-side' }, h('h2', { id: 'problems-title' }, 'Problems'), summary),
      hide),
    h('p', { className: 'notice-hint' },
      'Scanning goes on meanwhile. Dismiss a problem once it is dealt with; it stays listed until then, also after a restart.'),
    list, empty);
  // Escape folds the panel from anywhere inside it and gives the focus back to its button.
  section.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    setOpen(false);
    els.toggle.focus();
  });
  return { section, summary, list, empty };
}

export function mount() {
  els = {
    ...mountToggle(document.getElementById('header-tools')),
    ...mountPanel(document.getElementById('problems')),
  };
  onRender(render);
}

function render(s) {
  const { toggle, count, status, section, summary, list, empty } = els;
  const n = s.notices.length;
  show(toggle, s.noticesSupported === true);
  show(count, n > 0);
  setText(count, n);
  const worst = worstLevel(s.notices);
  setClass(toggle, `problems-toggle${worst ? ` ${LEVEL_COLOUR[worst]}` : ''}`);
  setAttr(toggle, 'aria-expanded', String(s.problemsOpen));
  setAttr(toggle, 'title', n ? countText(n) : 'No problems reported');
  setText(status, s.noticesSupported === true && n ? countText(n) : '');

  show(section, s.problemsOpen && s.noticesSupported === true);
  setText(summary, n ? countText(n) : '');
  syncList(list, s.notices, (notice) => notice.id, createRow, updateRow);
  show(list, n > 0);
  show(empty, n === 0);
}
