// The totals strip and the list of finished booklets of the selected batch, with their
// output format, page count, size, time and upload state; above that list, the booklets the
// station could not write (the snapshot's `unsavedBooklets`), each with a Retry button.
//
// Rows are keyed by booklet id and rebuilt only when their booklet changed, so a reload of
// the same list (one per snapshot while a batch runs) touches nothing on screen.

import { h, setAttr, setText, setValue, show, syncList } from './dom.js';
import { icon } from './icons.js';
import { bookletTotals, filterBooklets, istDateText, rollCallText, sizeText, unsavedBooklets } from './model.js';
import { changed, onRender, state } from './store.js';
import * as actions from './actions.js';

const TOTAL_CARDS = [
  { key: 'booklets', label: 'Total Booklets Scanned' },
  { key: 'mainBooklets', label: 'Total Main Booklets' },
  { key: 'supplementaries', label: 'Total Supplementaries Attached' },
  { key: 'pages', label: 'Total Pages Scanned' },
];

const FILTER_TABS = [
  { filter: 'all', label: 'All', count: (t) => t.booklets },
  { filter: 'quarantine', label: 'Quarantine', count: (t) => t.quarantine },
  { filter: 'pending', label: 'Pending', count: (t) => t.ready + t.failed },
  { filter: 'synced', label: 'Synced', count: (t) => t.synced },
];

const COLUMNS = ['Identifier', 'Format', 'Pages', 'Size', 'Digitized (IST)', 'Status'];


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

// A row's cells are rebuilt only when its booklet record changed since the last redraw.
function fillRow(row, booklet) {
  const signature = JSON.stringify(booklet);
  if (row.dataset.signature === signature) return;
  row.dataset.signature = signature;
  const cells = [
    identifierCell(booklet),
    formatBadge(booklet),
    pagesCell(booklet),
    sizeText(booklet.fileSizeBytes),
    istDateText(booklet.createdAt),
    statusPill(booklet),
  ];
  row.replaceChildren(...cells.map((content, i) => h('td', { className: `col-${i}` }, content)));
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
  syncList(view.rows, shown, (b) => b.id, () => h('tr'), fillRow);
  show(view.table, shown.length > 0);
  show(view.empty, shown.length === 0);
}
