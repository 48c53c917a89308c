// The roll call of the watched batch: how many of the hall's candidates have a booklet, who
// is still missing, who was scanned twice (with the booklets) and which booklets name no
// candidate of the list; and the field that attaches a candidate list (a CSV file) to the
// batch, or replaces it, while it runs.
//
// The rows are the station's answer to get_roll_call, read again whenever the snapshot's
// counts change (actions.syncRollCall); the panel only shows them.

import { h, setAttr, setText, setValue, show, syncList } from './dom.js';
import { rollCallGroups, rollCallText } from './model.js';
import { changed, onRender, state } from './store.js';
import * as actions from './actions.js';

const view = {};

// One group of rows: a heading with its count and a list, "None." when empty.
function group(title, line) {
  const heading = h('h3', { className: 'roll-group-title' });
  const list = h('ul', { className: 'roll-group-list' });
  const none = h('p', { className: 'roll-group-none' }, 'None.');
  const node = h('div', { className: 'roll-group', 'attr:role': 'group' }, heading, list, none);
  return {
    node,
    render(rows) {
      setText(heading, `${title} (${rows.length})`);
      setAttr(node, 'aria-label', title);
      syncList(list, rows, (r) => `${r.rollNumber}\n${r.status}`, () => h('li'), (item, r) => setText(item, line(r)));
      show(list, rows.length > 0);
      show(none, rows.length === 0);
    },
  };
}

const named = (r) => (r.name ? `${r.rollNumber} · ${r.name}` : r.rollNumber);
const bookletsOf = (r) => (Array.isArray(r.booklets) ? r.booklets.join(', ') : '');

async function attachTyped() {
  const filePath = state.candidateListPath.trim();
  if (!filePath) return;
  if (await actions.attachCandidateList(filePath)) {
    state.candidateListPath = '';
    changed();
  }
}

async function attachPicked() {
  const filePath = await actions.pickCsvFile('Select Candidate List (CSV)');
  if (filePath) await actions.attachCandidateList(filePath);
}

export function mount() {
  const container = document.getElementById('roll-call');
  container.setAttribute('aria-labelledby', 'roll-call-title');
  view.counts = h('span', { className: 'roll-call-counts' });
  view.noList = h('p', { className: 'roll-call-none' });
  view.groups = [
    { pick: (g) => g.notScanned, ...group('Not scanned yet', named) },
    { pick: (g) => g.scannedTwice, ...group('Scanned twice', (r) => `${named(r)}: ${bookletsOf(r)}`) },
    { pick: (g) => g.notOnList, ...group('Booklets not on the list', (r) => `${r.rollNumber}: ${bookletsOf(r)}`) },
  ];
  view.groupBox = h('div', { className: 'roll-groups' }, view.groups.map((g) => g.node));
  view.loading = h('p', { className: 'roll-call-none' }, 'Reading the roll call…');

  view.path = h('input', {
    type: 'text',
    id: 'roll-call-file',
    className: 'text',
    spellcheck: false,
    autocomplete: 'off',
    placeholder: '/path/to/hall-candidates.csv',
    onInput: () => {
      state.candidateListPath = view.path.value;
      changed();
    },
    onKeydown: (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      attachTyped();
    },
  });
  view.attach = h('button', { type: 'button', className: 'small primary', onClick: attachTyped });
  view.choose = h('button', { type: 'button', className: 'small', onClick: attachPicked }, 'Choose file…');

  container.append(
    h('div', { className: 'card-head' },
      h('h2', { id: 'roll-call-title' }, 'Candidate Roll Call'),
      h('div', { className: 'head-side' }, view.counts)),
    view.noList,
    view.loading,
    view.groupBox,
    h('div', { className: 'roll-call-attach' },
      h('label', { className: 'caption', htmlFor: 'roll-call-file' }, 'Candidate list file (CSV)'),
      h('div', { className: 'manual-row' }, view.path, view.attach, view.choose)),
  );
  onRender(render);
}

function render(s) {
  const container = document.getElementById('roll-call');
  const batch = s.snapshot.watching ? s.snapshot.activeBatch : null;
  show(container, Boolean(batch));
  if (!batch) return;
  const counts = s.snapshot.rollCall ?? null;
  setText(view.counts, rollCallText(counts));
  show(view.noList, !counts);
  setText(view.noList, `Batch ${batch.name} has no candidate list. Attach the hall's list (a CSV file of roll ` +
    'numbers, with names if it has them) to see who is still missing.');
  const rows = counts && s.rollCall.batchId === batch.id ? s.rollCall.rows : null;
  show(view.loading, Boolean(counts) && !rows);
  show(view.groupBox, Boolean(rows));
  if (rows) {
    const groups = rollCallGroups(rows);
    for (const g of view.groups) g.render(g.pick(groups));
  }
  setValue(view.path, s.candidateListPath);
  setText(view.attach, counts ? 'Replace List' : 'Attach List');
  view.attach.disabled = s.attachingList || s.candidateListPath.trim() === '';
  view.choose.disabled = s.attachingList;
  show(view.choose, s.station.window === true);
}
