// The scanning screen's own parts: the header pills, the message banners, the drift alert,
// the live booklet counter with the warnings about its pages, and the keyboard shortcuts that
// steer the open booklet.
//
// Every part is built once in mount() and updated in place by render(), which runs after
// every change of `state` (a snapshot arrives every second while pages come in).

import { sendBookletCommand } from './actions.js';
import { h, isTextEntry, setAttr, setText, setValue, show, syncList } from './dom.js';
import { icon } from './icons.js';
import {
  candidateForKey,
  effectiveNamingMode,
  offListText,
  offeredCandidates,
  onCandidateList,
  rollKey,
  effectiveOutputFormat,
  effectiveScanMode,
  expectedPages,
  nextFileName,
  pagesPerSupplementary,
  isShortcutKey,
  pageWarningLines,
  shortcutCommand,
} from './model.js';
import { changed, onRender, state } from './store.js';

function command(name, args) {
  return () => sendBookletCommand(name, args);
}

// ---- header pills ----

function mountHeaderPills(container) {
  const preview = h('span', { className: 'pill indigo' }, 'Browser Preview Mode');
  const reconnecting = h('span', { className: 'pill amber', 'attr:role': 'status' }, 'Reconnecting to station…');
  container.append(preview, reconnecting);
  return (s) => {
    show(preview, s.previewMode);
    // Only a stream that was open once and dropped is worth telling: before the first
    // refresh the page is still starting.
    show(reconnecting, s.loaded && !s.previewMode && !s.connected);
  };
}

// ---- banners ----

function banner(kind, role, clear) {
  const text = h('span', { className: 'banner-text' });
  const node = h('div', { className: `banner ${kind}`, 'attr:role': role, hidden: true },
    text,
    h('button', { type: 'button', className: 'small', onclick: clear }, 'Dismiss'));
  return { node, text };
}

function mountBanners(container) {
  const error = banner('error', 'alert', () => {
    state.error = null;
    changed();
  });
  const notice = banner('notice', 'status', () => {
    state.notice = null;
    changed();
  });
  container.append(error.node, notice.node);
  return (s) => {
    show(error.node, Boolean(s.error));
    setText(error.text, s.error ?? '');
    show(notice.node, Boolean(s.notice));
    setText(notice.text, s.notice ?? '');
  };
}

// ---- drift alert ----

// The box for a cover held because its roll number was read with doubt: the photographed line
// beside the read text, which the operator corrects if needed and confirms with Enter. With a
// candidate list, the three candidates closest to the read stand beside the line, numbered:
// key 1, 2 or 3 takes one. The box is then not focused, so those keys reach the page; digits
// typed in the box stay the box's own, and Escape leaves it for the numbered keys again.
function mountRollConfirm() {
  const image = h('img', { className: 'roll-line', alt: 'Photographed roll number line' });
  const input = h('input', {
    className: 'text roll-input',
    type: 'text',
    id: 'roll-confirm',
    autocomplete: 'off',
    spellcheck: false,
  });
  const choices = h('ol', { className: 'roll-choices' });
  const choiceBlock = h('div', {
    className: 'roll-candidates',
    tabIndex: -1,
    'attr:role': 'group',
    'attr:aria-labelledby': 'roll-candidates-title',
  },
  h('div', { className: 'roll-candidates-title', id: 'roll-candidates-title' }, 'Closest candidates on the list'),
  choices,
  h('p', { className: 'roll-candidates-hint' },
    'Press 1, 2 or 3 to take a candidate, or type the roll number in the box and press Enter.'));
  const offList = h('p', { className: 'roll-off-list', 'attr:role': 'status' });

  const choose = (candidate) =>
    sendBookletCommand('confirm_roll_number', { rollNumber: candidate.rollNumber }, { reportErrors: true });
  // A typed roll number the list does not hold is used only after a second Enter.
  const send = () => {
    const typed = input.value;
    const rows = listRows(state);
    if (onCandidateList(rows, typed) === false && rollKey(typed) !== '' && state.offListRoll !== rollKey(typed)) {
      state.offListRoll = rollKey(typed);
      changed();
      return;
    }
    state.offListRoll = null;
    changed();
    sendBookletCommand('confirm_roll_number', { rollNumber: typed }, { reportErrors: true });
  };
  const block = h('div', { className: 'roll-confirm' },
    image,
    choiceBlock,
    h('div', { className: 'roll-entry' },
      h('label', { htmlFor: 'roll-confirm' }, 'Roll number on this cover'),
      h('div', { className: 'manual-row' },
        input,
        h('button', { type: 'button', className: 'success', onclick: send }, 'Confirm Roll Number (Enter)')),
      offList));
  // Enter is the box's own key; the station's keys never act while the cursor is in it.
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !choiceBlock.hidden) {
      event.preventDefault();
      choiceBlock.focus();
      return;
    }
    if (event.key !== 'Enter') return;
    event.preventDefault();
    send();
  });
  input.addEventListener('input', () => {
    if (state.offListRoll === null) return;
    state.offListRoll = null;
    changed();
  });

  // The box takes the read text, focused and selected, once per held cover: snapshots that
  // arrive while the operator types (pages keep coming) leave the typed text alone. With
  // candidates offered, the numbered list takes the focus instead.
  let shown = null;
  return {
    block,
    render(alert, s) {
      show(block, Boolean(alert));
      const offered = offeredCandidates(alert);
      show(choiceBlock, offered.length > 0);
      syncList(choices, offered, (c) => c.rollNumber, (c) => {
        const roll = h('span', { className: 'roll-choice-number' });
        const name = h('span', { className: 'roll-choice-name' });
        const key = h('kbd', { className: 'roll-choice-key' });
        const button = h('button', { type: 'button', className: 'roll-choice' }, key, roll, name);
        const item = h('li', {}, button);
        item.parts = { key, roll, name, button };
        button.addEventListener('click', () => choose(item.candidate));
        return item;
      }, (item, c) => {
        item.candidate = c;
        const n = offered.indexOf(c) + 1;
        setText(item.parts.key, n);
        setText(item.parts.roll, c.rollNumber);
        setText(item.parts.name, c.name || '(no name on the list)');
        setAttr(item.parts.button, 'aria-label', `${n}: ${c.rollNumber}${c.name ? ` ${c.name}` : ''}`);
      });
      const cover = alert ? `${alert.incomingPagePath}\n${alert.incomingBarcode}` : null;
      if (cover !== shown) {
        shown = cover;
        s.offListRoll = null;
        if (alert) {
          image.src = alert.rollLineImage ?? '';
          show(image, Boolean(alert.rollLineImage));
          input.value = alert.incomingBarcode ?? '';
          if (offered.length > 0) {
            choiceBlock.focus();
          } else {
            input.focus();
            input.select();
          }
        }
      }
      show(offList, Boolean(alert) && s.offListRoll !== null);
      setText(offList, s.offListRoll !== null ? offListText(s.offListRoll) : '');
    },
  };
}

// The rows of the watched batch's roll call, or null while they are not known.
function listRows(s) {
  const batchId = s.snapshot.activeBatch?.id ?? null;
  if (!s.snapshot.rollCall || s.rollCall.batchId !== batchId) return null;
  return s.rollCall.rows;
}

function mountDrift(container) {
  const heading = h('h2');
  const message = h('p', { className: 'drift-message' });
  const actions = h('div', { className: 'drift-actions' },
    h('button', { type: 'button', className: 'danger', onclick: command('resolve_drift', { action: 'split_here' }) },
      'Quarantine Short Booklet & Start Next'),
    h('button', { type: 'button', onclick: command('resolve_drift', { action: 'continue_current' }) },
      'False Positive — Keep in Current Booklet'));
  const roll = mountRollConfirm();
  // #drift is an assertive live region already: the panel needs no role of its own.
  const panel = h('div', { className: 'drift-panel', hidden: true },
    h('span', { className: 'drift-sign' }, icon('warning')),
    h('div', { className: 'drift-body' }, heading, message, actions, roll.block));
  container.append(panel);
  // The panel follows the snapshot alone: pressing a button removes nothing until the
  // station answers without the alert.
  return (s) => {
    const alert = s.snapshot.driftAlert;
    const doubt = alert?.kind === 'uncertain_roll_number';
    show(panel, Boolean(alert));
    setText(heading, doubt
      ? 'Check the Roll Number — Booklet Paused'
      : 'Cover-Anchor Drift Detected — Auto-Commit Paused');
    setText(message, alert?.message ?? '');
    show(actions, !doubt);
    roll.render(doubt ? alert : null, s);
  };
}

// ---- live booklet counter ----

function readRow(label) {
  const value = h('dd');
  return { row: h('div', { className: 'read-row' }, h('dt', {}, label), value), value };
}

// "Not found" is a warning only while a booklet is open; before that it is just empty.
function setReadValue(value, text, open) {
  setText(value, text || 'Not found');
  value.classList.toggle('missing', !text);
  value.classList.toggle('warn', !text && open);
}

function supplementaryLabel(n) {
  return n === 0 ? '0' : `+${n}`;
}

function mountManualName() {
  const input = h('input', {
    className: 'text',
    type: 'text',
    id: 'manual-file-name',
    placeholder: 'Type the file name, for example CS-2026-001',
    autocomplete: 'off',
    spellcheck: false,
  });
  const clear = h('button', { type: 'button', className: 'small' }, 'Clear');
  const block = h('div', { className: 'manual-name' },
    h('div', { className: 'manual-head' },
      h('label', { htmlFor: 'manual-file-name' }, 'Manual file name'),
      h('span', { className: 'pill indigo' }, 'Typed name')),
    h('div', { className: 'manual-row' }, input, clear));

  const send = () => {
    if (state.snapshot.watching) sendBookletCommand('set_active_roll_number', { roll: input.value });
  };
  input.addEventListener('input', () => {
    state.manualName = input.value;
    send();
    changed();
  });
  input.addEventListener('blur', send);
  input.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    send();
    input.blur();
  });
  clear.addEventListener('click', () => {
    state.manualName = '';
    input.value = '';
    send();
    changed();
  });

  // The box takes the station's name when the name or the open booklet changes. While the
  // operator types in it, a changed name alone is not taken: the answers to the keystrokes
  // sent so far can still arrive, each with an older text than the box holds. A new booklet
  // always resets it, so the last student's name is never sent for the next one.
  let seen = { roll: null, bookletId: null };
  return {
    block,
    render(s) {
      const roll = s.snapshot.manualRollNumber ?? null;
      const bookletId = s.snapshot.activeBooklet?.id ?? null;
      const typing = document.activeElement === input;
      if (bookletId !== seen.bookletId || (roll !== seen.roll && !typing)) {
        s.manualName = roll ?? '';
        setValue(input, s.manualName);
      }
      seen = { roll, bookletId };
      if (!typing) setValue(input, s.manualName);
      input.disabled = !s.snapshot.watching;
      show(clear, s.snapshot.watching && input.value.trim() !== '');
    },
  };
}

function mountCounter(container) {
  const modeBadge = h('span', { className: 'badge indigo' });
  const qvencBadge = h('span', { className: 'badge amber' }, icon('lock'), ' .qvenc');
  const statePill = h('span', { className: 'pill' });

  const barcode = readRow('Barcode on page 1');
  const roll = readRow('Roll number on page 1');
  const manual = mountManualName();
  const nextName = h('strong', { className: 'next-name' });
  const nextLine = h('p', { className: 'next-file' }, 'Next file: ', nextName);

  const bookletTitle = h('h3', { className: 'booklet-title' });
  const identifier = h('div', { className: 'booklet-identifier' });
  const pageCount = h('div', { className: 'booklet-count' });
  const countLine = h('div', { className: 'booklet-count-line' });
  const bookletCard = h('div', { className: 'booklet-card' },
    h('div', { className: 'booklet-name' }, bookletTitle, identifier),
    h('div', { className: 'booklet-pages' }, pageCount, countLine));

  const fButtons = [0, 1, 2, 3, 4].map((n) =>
    h('button', {
      type: 'button',
      className: 'fkey',
      onclick: command('set_supplementary_count', { count: n }),
    }, `F${n + 1}: ${supplementaryLabel(n)}`));
  const suppCount = h('strong');
  const suppPages = h('span');
  // The steps go to the station as steps: two quick clicks add two sheets, even when the
  // snapshot of the first has not arrived yet. The station keeps the count within 0..20.
  const minus = h('button', {
    type: 'button', className: 'small step', 'attr:aria-label': 'Decrease supplementary count',
    onclick: command('adjust_supplementary_count', { delta: -1 }),
  }, '−');
  const plus = h('button', {
    type: 'button', className: 'small step', 'attr:aria-label': 'Increase supplementary count',
    onclick: command('adjust_supplementary_count', { delta: 1 }),
  }, '+');
  const suppBlock = h('div', { className: 'supp-block' },
    h('div', { className: 'fkeys' }, fButtons),
    h('div', { className: 'supp-row' },
      h('span', {}, 'Supp: ', suppCount, ' ', suppPages),
      h('span', { className: 'supp-hint' }, 'Keys: F1–F5, − / +'),
      h('span', { className: 'supp-steps' }, minus, plus)));

  const save = h('button', { type: 'button', className: 'success', onclick: command('force_close_booklet') },
    icon('save'), ' Save Booklet (Enter / Space)');
  const force = h('button', { type: 'button', className: 'dark', onclick: command('force_close_booklet') },
    'Force Finish (Space)');
  const actions = h('div', { className: 'booklet-actions' },
    h('button', { type: 'button', onclick: command('undo_last_page') }, icon('undo'), ' Undo Page (Backspace)'),
    save, force);

  // Always in the page, so a screen reader hears the lines as they come; empty when no page
  // of the open booklet is in doubt. The lines only tell: the keys keep working as ever.
  const warnings = h('div', { className: 'page-warnings', 'attr:role': 'status' });

  const placeholder = h('div', { className: 'counter-placeholder' });

  container.append(
    h('div', { className: 'card-head' },
      h('h2', {}, '2. Live Booklet Counter'),
      h('div', { className: 'head-side' }, modeBadge, qvencBadge, statePill)),
    h('dl', { className: 'read-rows' }, barcode.row, roll.row),
    manual.block, nextLine, bookletCard, warnings, suppBlock, actions, placeholder);

  return (s) => {
    const { watching, activeBooklet: booklet } = s.snapshot;
    const withCount = effectiveScanMode(s) === 'with_count';
    const naming = effectiveNamingMode(s);

    setText(modeBadge, withCount ? 'With Count' : 'Without Count');
    show(qvencBadge, effectiveOutputFormat(s) === 'qvenc');
    setText(statePill, watching ? 'WATCHING LIVE' : 'IDLE');
    statePill.className = `pill ${watching ? 'green' : 'grey'}`;

    setReadValue(barcode.value, booklet?.barcodeData, Boolean(booklet));
    setReadValue(roll.value, booklet?.rollNumber, Boolean(booklet));

    show(manual.block, naming === 'manual_roll');
    manual.render(s);
    show(nextLine, naming === 'auto_sequence');
    setText(nextName, nextFileName(s));

    show(bookletCard, Boolean(booklet));
    show(suppBlock, Boolean(booklet) && withCount);
    show(actions, Boolean(booklet));
    show(placeholder, !booklet);
    syncList(warnings, pageWarningLines(booklet), (line) => line,
      (line) => h('p', { className: 'page-warning' }, icon('warning'), line), () => {});
    if (!booklet) {
      setText(placeholder, watching
        ? 'Waiting for first cover page image from CZUR Auto-Scan...'
        : 'Click "Start Auto-Scan Watch" to begin continuous booklet capture.');
      return;
    }

    setText(bookletTitle, `Current Booklet (${booklet.idType.toUpperCase()})`);
    setText(identifier, booklet.identifier);
    const pages = booklet.pages.length;
    if (withCount) {
      setText(pageCount, `${pages} / ${expectedPages(s)}`);
      setText(countLine, `${booklet.mainPages} main + ${booklet.supplementaryCount}×${booklet.supplementaryPages} supp`);
    } else {
      setText(pageCount, `${pages}p`);
      setText(countLine, 'Continuous capture · 1 main booklet');
    }
    show(save, !withCount);
    show(force, withCount);

    const count = booklet.supplementaryCount;
    const perSheet = pagesPerSupplementary(s);
    fButtons.forEach((button, n) => {
      const current = n === count;
      button.classList.toggle('active', current);
      setAttr(button, 'aria-pressed', current ? 'true' : 'false');
      setAttr(button, 'title', `Set ${n} supplementary sheet${n === 1 ? '' : 's'} (+${n * perSheet}p)`);
    });
    setText(suppCount, count);
    setText(suppPages, `(+${count * perSheet}p)`);
    minus.disabled = count === 0;
  };
}

// ---- keyboard shortcuts ----

function onKeyDown(event) {
  const { watching, activeBooklet, driftAlert } = state.snapshot;
  // Typing in any field of the page never drives the scanner, nor does any key in a modal
  // dialog (its buttons take Enter and Space as buttons do).
  if (isTextEntry(event.target) || isTextEntry(document.activeElement)) return;
  if (event.target instanceof Element && event.target.closest('dialog[open]')) return;
  // A cover held for its roll number: 1, 2 and 3 take the candidates offered beside it.
  if (watching && driftAlert?.kind === 'uncertain_roll_number') {
    const candidate = candidateForKey(event, offeredCandidates(driftAlert));
    if (candidate) {
      event.preventDefault();
      sendBookletCommand('confirm_roll_number', { rollNumber: candidate.rollNumber }, { reportErrors: true });
      return;
    }
  }
  if (!watching || !activeBooklet) return;
  // Browser and system combinations (Ctrl+R, Alt+Backspace, …) keep their own meaning.
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (!isShortcutKey(event)) return;
  // The browser's own action (F5 reloads, Enter presses the focused button, …) is
  // suppressed for every key of the table, also in the mode where the key sends nothing and
  // for a held key's repeats, which send nothing.
  event.preventDefault();
  const next = shortcutCommand(event, effectiveScanMode(state));
  if (next) sendBookletCommand(next.name, next.args);
}

/** Builds the header pills, banners, drift alert and counter, and listens for the keys. */
export function mount() {
  const renders = [
    mountHeaderPills(document.getElementById('header-pills')),
    mountBanners(document.getElementById('banners')),
    mountDrift(document.getElementById('drift')),
    mountCounter(document.getElementById('counter')),
  ];
  onRender((s) => {
    for (const render of renders) render(s);
  });
  window.addEventListener('keydown', onKeyDown);
}
