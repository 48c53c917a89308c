// The totals strip and the list of finished booklets of the selected batch, with their
// output format, page count, size, time and upload state; above that list, the booklets the
// station could not write (the snapshot's `unsavedBooklets`), each with a Retry button.
//
// Each row puts its booklet right: Rename (rename-dialog.js), Set aside or Restore, and
// Open, which shows the file in the desktop's viewer from the station's window and in a new
// tab (a .qvenc file downloads) from a browser. A booklet on the organisation's server can
// only be opened. Set-aside booklets show under All and their own tab, in no total.
//
// Rows are keyed by booklet id. Their cells are rebuilt only when their booklet changed, so a
// reload of the same list (one per snapshot while a batch runs) touches nothing on screen;
// their buttons are made once and updated in place, so a correction keeps the focus on them.

import { bookletFileUrl } from './bridge.js';
import { h, setAttr, setText, setValue, show, syncList } from './dom.js';
import { icon } from './icons.js';
import {
  baseName, bookletFixes, bookletTotals, filterBooklets, istDateText, rollCallText, sizeText, unsavedBooklets,
} from './model.js';
import { openRename } from './rename-dialog.js';
import { changed, onRender, rendered, state } from './store.js';
import * as actions from './actions.js';

const TOTAL_CARDS = [
  { key: 'booklets', label: 'Total Booklets Scanned' },
  { key: 'mainBooklets', label: 'Total Main Booklets' },
  { key: 'supplementaries', label: 'Total Supplementaries Attached' },
  { key: 'pages', label: 'Total Pages Scanned' },
];

const FILTER_TABS = [
  { filter: 'all', label: 'All', count: (t) => t.listed },
  { filter: 'quarantine', label: 'Quarantine', count: (t) => t.quarantine },
  { filter: 'pending', label: 'Pending', count: (t) => t.ready + t.failed },
  { filter: 'synced', label: 'Synced', count: (t) => t.synced },
  { filter: 'set_aside', label: 'Set aside', count: (t) => t.setAside },
];

const COLUMNS = ['Identifier', 'Format', 'Pages', 'Size', 'Digitized (IST)', 'Status', 'Actions'];
const ACTIONS_COLUMN = COLUMNS.length - 1;


const view = {};

function mountTotals() {
  const container = document.getElementById('totals');
  view.totals = TOTAL_CARDS.map(({ key, label }) => {
    const value = h('strong', { className: 'total-value' }, '0');
    container.append(h('div', { className: 'total-card', 'attr:role': 'group', 'attr:aria-label': label },
      h('span', { className: 'total-label' }, label), value));
    return { key, value };
  });
  // Beside the totals while the watched batch has a candidate list: scanned of expected.
  view.rollValue = h('strong', { className: 'total-value roll-total-value' });
  view.rollCard = h('div', { className: 'total-card roll-total', 'attr:role': 'group', 'attr:aria-label': 'Candidates', hidden: true },
    h('span', { className: 'total-label' }, 'Candidates'), view.rollValue);
  container.append(view.rollCard);
}

function mountList() {
  const container = document.getElementById('booklets');
  container.setAttribute('aria-labelledby', 'booklets-title');
  view.counts = document.createTextNode('');
  view.batch = h('select', {
    className: 'batch-choice',
    'attr:aria-label': 'Batch',
    onChange: () => actions.loadBooklets(view.batch.value),
  });
  view.tabs = FILTER_TABS.map((tab) => h('button', {
    type: 'button',
    className: 'tab',
    onClick: () => {
      state.listFilter = tab.filter;
      changed();
    },
  }));
  view.rows = h('tbody');
  view.table = h('table', { className: 'booklet-table' },
    h('thead', {}, h('tr', {}, COLUMNS.map((c) => h('th', { scope: 'col' }, c)))),
    view.rows);
  view.empty = h('p', { className: 'empty' }, 'No digitized booklets in this view yet.');

  container.append(
    h('div', { className: 'card-head' },
      h('div', {},
        h('h2', { id: 'booklets-title' }, '3. Digitized Booklets (Local PDF Output)'),
        h('p', { className: 'list-counts' }, view.counts, h('code', {}, 'scan-log.csv'))),
      h('div', { className: 'head-side' },
        view.batch,
        h('button', {
          type: 'button',
          className: 'small refresh',
          title: 'Refresh',
          'attr:aria-label': 'Refresh',
          onClick: () => actions.refresh(),
        }, icon('refresh')))),
    mountUnsaved(),
    h('div', { className: 'tabs', 'attr:role': 'group', 'attr:aria-label': 'Show booklets' }, view.tabs),
    h('div', { className: 'table-wrap' }, view.table),
    view.empty,
  );
}

// Booklets whose file could not be written: shown whatever the batch and filter chosen,
// since their pages live only in the station's memory until a retry writes them.
function mountUnsaved() {
  view.unsavedTitle = h('h3', { id: 'unsaved-title' });
  view.unsavedList = h('ul', { className: 'unsaved-list', 'attr:aria-labelledby': 'unsaved-title' });
  view.unsaved = h('div', { className: 'unsaved', hidden: true },
    view.unsavedTitle,
    h('p', { className: 'unsaved-hint' },
      'The station keeps their pages until the file is written. Put the output folder right, then press Retry; ' +
      'the station also tries again when it saves the next booklet.'),
    view.unsavedList);
  return view.unsaved;
}

function createUnsavedRow(booklet) {
  const identifier = h('span', { className: 'identifier' });
  const meta = h('div', { className: 'unsaved-meta' });
  const reason = h('div', { className: 'unsaved-reason' });
  const retry = h('button', {
    type: 'button',
    className: 'small primary',
    onClick: () => actions.retryCommit(row.booklet.id),
  });
  const row = h('li', { className: 'unsaved-booklet' },
    h('div', { className: 'unsaved-text' },
      h('div', { className: 'unsaved-name' }, identifier, h('span', { className: 'pill red' }, 'Not saved')),
      meta, reason),
    retry);
  Object.assign(row, { booklet, parts: { identifier, meta, reason, retry } });
  return row;
}

function updateUnsavedRow(row, booklet) {
  row.booklet = booklet;
  const { identifier, meta, reason, retry } = row.parts;
  setText(identifier, booklet.identifier || booklet.id);
  const batch = state.batches.find((b) => b.id === booklet.batchId);
  const pages = Number(booklet.pageCount) || 0;
  const failed = istDateText(booklet.failedAt);
  setText(meta, [
    `${pages} ${pages === 1 ? 'page' : 'pages'}`,
    batch ? `batch ${batch.name}` : '',
    failed ? `not written at ${failed}` : '',
  ].filter(Boolean).join(' · '));
  setText(reason, booklet.reason ?? '');
  show(reason, booklet.reason);
  const busy = state.retrying.has(booklet.id);
  retry.disabled = busy;
  setText(retry, busy ? 'Retrying…' : 'Retry');
  setAttr(retry, 'aria-label', `${busy ? 'Retrying' : 'Retry'} saving ${booklet.identifier || booklet.id}`);
}

function renderUnsaved() {
  const list = unsavedBooklets(state.snapshot);
  show(view.unsaved, list.length > 0);
  setText(view.unsavedTitle, list.length === 1 ? '1 booklet not saved' : `${list.length} booklets not saved`);
  syncList(view.unsavedList, list, (b) => b.id, createUnsavedRow, updateUnsavedRow);
}

export function mount() {
  mountTotals();
  mountList();
  onRender(render);
}

function batchOptionText(batch) {
  return `${batch.name} (${batch.outputFormat === 'qvenc' ? '.qvenc' : '.pdf'})`;
}

function renderBatchChoice() {
  const { batch } = view;
  show(batch, state.batches.length > 0);
  syncList(batch, state.batches, (b) => b.id, () => h('option'), (option, b) => {
    setAttr(option, 'value', b.id);
    setText(option, batchOptionText(b));
  });
  setValue(batch, state.selectedBatchId ?? '');
  // While a batch runs, every snapshot selects it again: browsing others is for idle times.
  const locked = state.snapshot.watching;
  if (batch.disabled !== locked) batch.disabled = locked;
}

function statusPill(booklet) {
  switch (booklet.status) {
    case 'synced':
      return h('span', { className: 'pill green' }, icon('tick'), ' Synced');
    case 'quarantine':
      return h('span', { className: 'pill amber' }, icon('warning'), ' Quarantine');
    case 'failed':
      return h('span', { className: 'pill red' }, `Failed (${booklet.syncAttempts ?? 0})`);
    case 'set_aside':
      return h('span', { className: 'pill grey' }, 'Set aside');
    default:
      return h('span', { className: 'pill indigo' }, 'Saved Locally');
  }
}

function formatBadge(booklet) {
  return booklet.outputFormat === 'qvenc'
    ? h('span', { className: 'badge green' }, icon('lock'), ' .qvenc')
    : h('span', { className: 'badge grey' }, '.pdf');
}

function pagesCell(booklet) {
  return [
    `${booklet.actualPages}/${booklet.expectedPages}`,
    booklet.supplementaryCount > 0 ? h('span', { className: 'badge indigo supp' }, `+${booklet.supplementaryCount}s`) : null,
  ];
}

function identifierCell(booklet) {
  return [
    h('div', { className: 'identifier' }, booklet.identifier),
    booklet.quarantineReason ? h('div', { className: 'reason' }, booklet.quarantineReason) : null,
    booklet.lastSyncError ? h('div', { className: 'sync-error' }, booklet.lastSyncError) : null,
  ];
}

// The date above the time, so the row's buttons find room on one line.
function dateCell(booklet) {
  const text = istDateText(booklet.createdAt);
  const at = text.indexOf(' ');
  if (at < 0) return text;
  return [
    h('span', { className: 'date-day' }, text.slice(0, at)), ' ',
    h('span', { className: 'date-time' }, text.slice(at + 1)),
  ];
}

// ---- a row's buttons ----

// Where the focus goes when a row's button it was on has gone (its row left the filter):
// the pressed filter tab.
function pressedTab() {
  return view.tabs[FILTER_TABS.findIndex((tab) => tab.filter === state.listFilter)] ?? null;
}

// The row's own button again if the row is still listed, else the pressed filter tab.
function focusAfter(button) {
  return button.isConnected ? button : pressedTab();
}

function rename(row) {
  const button = row.parts.rename;
  if (state.fixing.has(row.booklet.id)) return;
  openRename(row.booklet, { returnFocus: () => focusAfter(button) });
}

async function toggleAside(row) {
  const { booklet } = row;
  const button = row.parts.aside;
  if (state.fixing.has(booklet.id)) return;
  const hadFocus = document.activeElement === button;
  await actions.setBookletAside(booklet.id, !bookletFixes(booklet).restore);
  await rendered();
  if (hadFocus && document.activeElement !== button) focusAfter(button)?.focus();
}

// From the station's window the desktop's viewer shows the file; from a browser the bridge
// serves it: a PDF opens in a new tab, a .qvenc file downloads.
function openFile(booklet) {
  if (state.station.window === true) {
    actions.openBookletFile(booklet.id);
    return;
  }
  const url = bookletFileUrl(booklet.id);
  if (!url) return;
  const link = h('a', { href: url, rel: 'noopener' });
  if (booklet.outputFormat === 'qvenc') link.download = baseName(booklet.pdfPath);
  else link.target = '_blank';
  link.click();
}

function createRow() {
  const button = (onClick) => h('button', { type: 'button', className: 'small', onClick: () => onClick(row) });
  const parts = {
    cells: COLUMNS.map((_, i) => h('td', { className: `col-${i}` })),
    rename: button(rename),
    aside: button(toggleAside),
    open: button((r) => openFile(r.booklet)),
  };
  setText(parts.rename, 'Rename');
  setText(parts.open, 'Open');
  parts.cells[ACTIONS_COLUMN].append(h('div', { className: 'row-actions' }, parts.rename, parts.aside, parts.open));
  const row = h('tr', {}, parts.cells);
  row.parts = parts;
  return row;
}

// A button that is not there for this booklet is disabled with the reason as its title; one
// whose correction is on its way only says so (aria-disabled), so it keeps the focus.
function updateButton(button, { label, allowed, reason, busy }) {
  button.disabled = !allowed;
  setAttr(button, 'aria-label', label);
  setAttr(button, 'title', allowed ? null : reason);
  setAttr(button, 'aria-disabled', allowed && busy ? 'true' : null);
}

// A row's cells are rebuilt only when its booklet record changed since the last redraw; its
// buttons follow the booklet and its correction on the way.
function fillRow(row, booklet) {
  row.booklet = booklet;
  const signature = JSON.stringify(booklet);
  if (row.dataset.signature !== signature) {
    row.dataset.signature = signature;
    const contents = [
      identifierCell(booklet),
      formatBadge(booklet),
      pagesCell(booklet),
      sizeText(booklet.fileSizeBytes),
      dateCell(booklet),
      statusPill(booklet),
    ];
    contents.forEach((content, i) => row.parts.cells[i].replaceChildren(...[content].flat().filter((c) => c != null)));
  }
  const fixes = bookletFixes(booklet);
  const busy = state.fixing.has(booklet.id);
  const name = booklet.identifier;
  const synced = "Already on the organisation's server";
  updateButton(row.parts.rename, {
    label: `Rename ${name}`, allowed: fixes.rename, busy,
    reason: fixes.restore ? 'Restore the booklet to rename it' : synced,
  });
  setText(row.parts.aside, fixes.restore ? 'Restore' : 'Set aside');
  updateButton(row.parts.aside, {
    label: `${fixes.restore ? 'Restore' : 'Set aside'} ${name}`, allowed: fixes.setAside, busy, reason: synced,
  });
  updateButton(row.parts.open, { label: `Open ${name}`, allowed: true, busy: false });
}

function render() {
  const totals = bookletTotals(state.booklets, state.snapshot.activeBooklet);
  for (const { key, value } of view.totals) setText(value, totals[key]);
  const rollCall = state.snapshot.rollCall ?? null;
  show(view.rollCard, Boolean(rollCall));
  setText(view.rollValue, rollCallText(rollCall));

  setText(view.counts, `Saved: ${totals.ready} · Quarantine: ${totals.quarantine} · Log: `);
  renderBatchChoice();
  renderUnsaved();
  FILTER_TABS.forEach((tab, i) => {
    setText(view.tabs[i], `${tab.label} (${tab.count(totals)})`);
    setAttr(view.tabs[i], 'aria-pressed', String(state.listFilter === tab.filter));
  });

  const shown = filterBooklets(state.booklets, state.listFilter);
  syncList(view.rows, shown, (b) => b.id, createRow, fillRow);
  show(view.table, shown.length > 0);
  show(view.empty, shown.length === 0);
}
