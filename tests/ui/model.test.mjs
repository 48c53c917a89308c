// The page's own rules, checked without a browser: start arguments, file names, dates,
// sizes, totals, filters, what each key sends, the warnings told about pages, how the
// station's notices and unsaved booklets are kept, and the corrections of written booklets.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  MAX_NOTICES, baseName, bookletTotals, errorText, expectedPages, filterBooklets, initialForm, initialSnapshot,
  isShortcutKey, istDateText, mergeNotices, nextFileName, noticeBannerText, noticeFrom, pageNumber, pageWarningLines,
  pageWarningTitle, pageWarnings, previewedPage, shortcutCommand, sizeText, startArgs, unsavedBooklets, worstLevel,
  candidateForKey, offListText, offeredCandidates, onCandidateList, rollCallGroups, rollCallKey, rollCallText,
  MAX_RENAME_CHOICES, bookletFixes, renameChoices,
} from '../../ui/model.js';

const form = (changes = {}) => ({ ...initialForm(), watchDir: '/w', outputDir: '/o', ...changes });
const state = (snapshot = {}, formChanges = {}, rest = {}) => ({
  snapshot: { ...initialSnapshot(), ...snapshot },
  form: form(formChanges),
  selectedPreviewPageId: null,
  ...rest,
});
const page = (id, pageIndex, extra = {}) => ({ id, pageIndex, previewDataUrl: null, ...extra });
const booklet = (pages, extra = {}) => ({
  id: 'b1', mainPages: 32, supplementaryCount: 0, supplementaryPages: 4, pages, ...extra,
});

test('start arguments normalise the form in the station order', () => {
  const cases = [
    { why: 'defaults', changes: {}, expect: { name: 'VOVE-Batch-01', sequencePrefix: 'BOOKLET-', sequenceNext: 1, mainPages: 32, supplementaryPages: 4, jpegDpi: 180, jpegQuality: 78, encryptionKeyId: null } },
    { why: 'blank name', changes: { name: '   ' }, expect: { name: 'Scan-Batch' } },
    { why: 'name trimmed', changes: { name: '  Hall 9 ' }, expect: { name: 'Hall 9' } },
    { why: 'blank prefix', changes: { sequencePrefix: '  ' }, expect: { sequencePrefix: 'BOOKLET-' } },
    { why: 'start number 0', changes: { sequenceStart: '0' }, expect: { sequenceNext: 1 } },
    { why: 'empty start number', changes: { sequenceStart: '' }, expect: { sequenceNext: 1 } },
    { why: 'negative start number', changes: { sequenceStart: '-4' }, expect: { sequenceNext: 1 } },
    { why: 'start number kept', changes: { sequenceStart: '12' }, expect: { sequenceNext: 12 } },
    { why: 'empty and zero counts', changes: { mainPages: '', supplementaryPages: '0', jpegQuality: '' }, expect: { mainPages: 32, supplementaryPages: 4, jpegQuality: 78 } },
    { why: 'out of range passed on as typed', changes: { mainPages: '500', jpegQuality: '99' }, expect: { mainPages: 500, jpegQuality: 99 } },
    { why: 'without count sends no pages', changes: { scanMode: 'without_count', mainPages: '40', supplementaryPages: '8' }, expect: { scanMode: 'without_count', mainPages: 0, supplementaryPages: 0 } },
    { why: 'pdf never sends the chosen profile', changes: { outputFormat: 'pdf', encryptionKeyId: 'k1' }, expect: { outputFormat: 'pdf', encryptionKeyId: null } },
    { why: 'qvenc sends the chosen profile', changes: { outputFormat: 'qvenc', encryptionKeyId: 'k1' }, expect: { outputFormat: 'qvenc', encryptionKeyId: 'k1' } },
    { why: 'folders trimmed', changes: { watchDir: ' /in ', outputDir: ' /out ' }, expect: { watchDir: '/in', outputDir: '/out' } },
    { why: 'dpi from the drop-down text', changes: { jpegDpi: '220' }, expect: { jpegDpi: 220 } },
    { why: 'no candidate list', changes: { candidateListPath: '' }, expect: { candidateListPath: null } },
    { why: 'blank candidate list', changes: { candidateListPath: '   ' }, expect: { candidateListPath: null } },
    { why: 'candidate list trimmed', changes: { candidateListPath: ' /lists/hall 7.csv ' }, expect: { candidateListPath: '/lists/hall 7.csv' } },
  ];
  for (const c of cases) {
    const args = startArgs(form(c.changes));
    for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(args[key], value, `${c.why}: ${key}`);
  }
  assert.deepEqual(Object.keys(startArgs(form())), [
    'name', 'watchDir', 'outputDir', 'questionPaperId', 'scanningCenterId', 'scanMode', 'namingMode',
    'sequencePrefix', 'sequenceNext', 'mainPages', 'supplementaryPages', 'jpegDpi', 'jpegQuality',
    'outputFormat', 'encryptionKeyId', 'candidateListPath',
  ]);
});

test('next file name follows the batch while watching, else the form', () => {
  const watching = { watching: true, sequencePrefix: 'EX-', sequenceNext: 12, activeBatch: { outputFormat: 'qvenc', scanMode: 'with_count' } };
  const cases = [
    [state(watching, { sequencePrefix: 'IGNORED-' }), 'EX-012.qvenc'],
    [state({}, {}), 'BOOKLET-001.pdf'],
    [state({}, { sequencePrefix: ' EX- ', sequenceStart: '7', outputFormat: 'qvenc' }), 'EX-007.qvenc'],
    [state({}, { sequencePrefix: '', sequenceStart: '0' }), 'BOOKLET-001.pdf'],
    [state({}, { sequenceStart: '1234' }), 'BOOKLET-1234.pdf'],
  ];
  for (const [s, expected] of cases) assert.equal(nextFileName(s), expected);
});

test('dates show in Indian Standard Time whatever the input offset', () => {
  const cases = [
    ['2026-03-04T23:59:30+00:00', '05/03/2026 05:29:30 am'],
    ['2026-03-05T06:30:00Z', '05/03/2026 12:00:00 pm'],
    ['2026-03-05T08:37:09.123456789+00:00', '05/03/2026 02:07:09 pm'],
    ['2026-03-05T18:30:00.000+00:00', '06/03/2026 12:00:00 am'],
    ['2026-12-31T20:00:00+00:00', '01/01/2027 01:30:00 am'],
    ['2026-03-05T14:07:09+05:30', '05/03/2026 02:07:09 pm'],
    ['not a date', ''],
    ['', ''],
    [null, ''],
  ];
  for (const [text, expected] of cases) assert.equal(istDateText(text), expected, String(text));
});

test('sizes show in MB with one decimal, missing or zero as a dash', () => {
  const cases = [[3250000, '3.1 MB'], [1048576, '1.0 MB'], [52000, '0.0 MB'], [0, '—'], [null, '—'], [undefined, '—']];
  for (const [bytes, expected] of cases) assert.equal(sizeText(bytes), expected, String(bytes));
});

test('each key sends its command only in its scan mode, and a held key only once', () => {
  const key = (k, code = '', repeat = false) => ({ key: k, code, repeat });
  const supp = (count) => ({ name: 'set_supplementary_count', args: { count } });
  const step = (delta) => ({ name: 'adjust_supplementary_count', args: { delta } });
  const cases = [
    ['with_count', key('F1'), supp(0)],
    ['with_count', key('F3'), supp(2)],
    ['with_count', key('F5'), supp(4)],
    ['with_count', key('F6'), null],
    ['with_count', key('+'), step(1)],
    ['with_count', key('='), step(1)],
    ['with_count', key('-'), step(-1)],
    ['with_count', key('Backspace'), { name: 'undo_last_page', args: {} }],
    ['with_count', key(' ', 'Space'), { name: 'force_close_booklet', args: {} }],
    ['with_count', key('x', 'Space'), { name: 'force_close_booklet', args: {} }],
    ['with_count', key('Enter', 'Enter'), null],
    ['without_count', key('Enter', 'Enter'), { name: 'force_close_booklet', args: {} }],
    ['without_count', key('F2'), null],
    ['without_count', key('+'), null],
    ['without_count', key('-'), null],
    ['without_count', key('Backspace'), { name: 'undo_last_page', args: {} }],
    ['without_count', key(' ', 'Space'), { name: 'force_close_booklet', args: {} }],
    ['with_count', key('a', 'KeyA'), null],
    // The keyboard's auto-repeat of a held key: owned, but nothing is sent again.
    ['with_count', key('F2', 'F2', true), null],
    ['with_count', key('+', 'Equal', true), null],
    ['with_count', key('-', 'Minus', true), null],
    ['with_count', key('Backspace', 'Backspace', true), null],
    ['with_count', key(' ', 'Space', true), null],
    ['without_count', key('Enter', 'Enter', true), null],
  ];
  for (const [mode, event, expected] of cases) {
    const what = `${mode} ${event.key}/${event.code}${event.repeat ? ' repeated' : ''}`;
    assert.deepEqual(shortcutCommand(event, mode), expected, what);
    // Every key of the table is owned by the shortcuts in both modes, even where it sends nothing.
    const owned = !['F6', 'a'].includes(event.key);
    assert.equal(isShortcutKey(event), owned, `${what} owned`);
  }
});

test('pages the station doubts: one line each, Backspace offered for the last page only', () => {
  const pages = (...warnings) => warnings.map((w, i) => page(`p${i + 1}`, i + 1, w === undefined ? {} : { warnings: w }));
  const cases = [
    { why: 'no warnings, or none sent at all', pages: pages([], undefined, []), lines: [] },
    { why: 'no booklet', booklet: null, lines: [] },
    {
      why: 'the last page shot twice',
      pages: pages([], [], [], [], [], ['same_as_previous']),
      lines: ['Page 6 looks the same as page 5: not flipped? Backspace removes it'],
    },
    {
      why: 'the last page blurred',
      pages: pages([], [], [], [], [], [], ['blurred']),
      lines: ['Page 7 is blurred: shoot it again? Backspace removes it'],
    },
    {
      why: 'both on the last page',
      pages: pages([], [], [], [], [], [], ['blurred', 'same_as_previous']),
      lines: ['Page 7 looks the same as page 6 and is blurred: not flipped? Backspace removes it'],
    },
    {
      why: 'earlier pages: no Backspace, which would take the last page',
      pages: pages([], ['same_as_previous'], ['blurred'], []),
      lines: ['Page 2 looks the same as page 1: not flipped?', 'Page 3 is blurred: shoot it again?'],
    },
    {
      why: 'words the page does not know are left out',
      pages: pages([], ['tilted'], ['same_as_previous', 'tilted']),
      lines: ['Page 3 looks the same as page 2: not flipped? Backspace removes it'],
    },
    {
      why: 'pages numbered by their index, the one before by its own',
      pages: [page('a', 4), page('b', 9, { warnings: ['same_as_previous'] })],
      lines: ['Page 9 looks the same as page 4: not flipped? Backspace removes it'],
    },
  ];
  for (const c of cases) {
    const b = c.booklet === null ? null : booklet(c.pages);
    assert.deepEqual(pageWarningLines(b), c.lines, c.why);
  }

  const titles = [
    [[], ''],
    [['same_as_previous'], 'Looks the same as page 2'],
    [['blurred'], 'Blurred'],
    [['blurred', 'same_as_previous'], 'Looks the same as page 2, blurred'],
  ];
  for (const [warnings, title] of titles) {
    const shown = page('p3', 3, { warnings });
    const b = booklet([page('p1', 1), page('p2', 2), shown]);
    assert.equal(pageWarningTitle(shown, b), title, warnings.join('+'));
  }
  for (const [given, kept] of [[undefined, []], ['blurred', []], [['blurred', 'tilted', 'same_as_previous'], ['same_as_previous', 'blurred']]]) {
    assert.deepEqual(pageWarnings({ warnings: given }), kept, JSON.stringify(given));
  }
  // The latest page without its booklet: the one before is the number below.
  assert.equal(pageWarningTitle(page('x', 5, { warnings: ['same_as_previous'] }), null), 'Looks the same as page 4');
});

test('the previewed page: the chosen thumbnail, else the newest, else the latest preview', () => {
  const pages = [page('p1', 1), page('p2', 2), page('p3', 3)];
  const latest = page('x', 9);
  const cases = [
    [{ activeBooklet: booklet(pages) }, null, 'p3'],
    [{ activeBooklet: booklet(pages) }, 'p1', 'p1'],
    [{ activeBooklet: booklet(pages) }, 'gone', 'p3'],
    [{ activeBooklet: booklet([]), latestPreviewPage: latest }, null, 'x'],
    [{ activeBooklet: null, latestPreviewPage: latest }, 'p1', 'x'],
    [{ activeBooklet: null }, null, undefined],
  ];
  for (const [snapshot, chosen, expected] of cases) {
    assert.equal(previewedPage(state(snapshot, {}, { selectedPreviewPageId: chosen }))?.id, expected);
  }
  assert.equal(pageNumber(page('p', 0), booklet(pages)), 3);
  assert.equal(pageNumber(page('p', 0), null), 1);
  assert.equal(pageNumber(page('p', 5), booklet(pages)), 5);
});

test('expected pages count the supplementary sheets, else the form main pages', () => {
  assert.equal(expectedPages(state({ activeBooklet: booklet([], { supplementaryCount: 2 }) })), 40);
  assert.equal(expectedPages(state({}, { mainPages: '24' })), 24);
  assert.equal(expectedPages(state({}, { mainPages: '' })), 32);
});

test('totals add the open booklet pages; unknown statuses count only under all', () => {
  const list = [
    { status: 'ready', actualPages: 40, supplementaryCount: 2 },
    { status: 'quarantine', actualPages: 44, supplementaryCount: 3 },
    { status: 'archived', actualPages: 36, supplementaryCount: 0 },
    { status: 'failed', actualPages: 0, supplementaryCount: 0 },
    { status: 'synced', actualPages: 0, supplementaryCount: 0 },
  ];
  const openBooklet = booklet([1, 2, 3, 4, 5].map((i) => page(`p${i}`, i)));
  const totals = bookletTotals(list.slice(0, 3), openBooklet);
  assert.deepEqual(
    { booklets: totals.booklets, main: totals.mainBooklets, supp: totals.supplementaries, pages: totals.pages },
    { booklets: 3, main: 3, supp: 5, pages: 125 });
  const all = bookletTotals(list, null);
  assert.deepEqual([all.ready, all.quarantine, all.synced, all.failed], [1, 1, 1, 1]);
  const shown = (filter) => filterBooklets(list, filter).map((b) => b.status);
  assert.deepEqual(shown('all'), ['ready', 'quarantine', 'archived', 'failed', 'synced']);
  assert.deepEqual(shown('quarantine'), ['quarantine']);
  assert.deepEqual(shown('pending'), ['ready', 'failed']);
  assert.deepEqual(shown('synced'), ['synced']);
});

test('set-aside booklets show under all and their own tab, and count in no total', () => {
  const list = [
    { status: 'ready', actualPages: 40, supplementaryCount: 1 },
    { status: 'set_aside', actualPages: 36, supplementaryCount: 2 },
    { status: 'quarantine', actualPages: 44, supplementaryCount: 0 },
    { status: 'set_aside', actualPages: 40, supplementaryCount: 0 },
  ];
  const openBooklet = booklet([page('p1', 1), page('p2', 2)]);
  const totals = bookletTotals(list, openBooklet);
  assert.deepEqual(totals, {
    booklets: 2, mainBooklets: 2, supplementaries: 1, pages: 86, ready: 1, quarantine: 1, synced: 0, failed: 0,
    setAside: 2, listed: 4,
  });
  const shown = (filter) => filterBooklets(list, filter).map((b) => `${b.status}:${b.actualPages}`);
  const cases = [
    ['all', ['ready:40', 'set_aside:36', 'quarantine:44', 'set_aside:40']],
    ['set_aside', ['set_aside:36', 'set_aside:40']],
    ['quarantine', ['quarantine:44']],
    ['pending', ['ready:40']],
    ['no such filter', ['ready:40', 'set_aside:36', 'quarantine:44', 'set_aside:40']],
  ];
  for (const [filter, expected] of cases) assert.deepEqual(shown(filter), expected, filter);
  assert.deepEqual(bookletTotals([], null), {
    booklets: 0, mainBooklets: 0, supplementaries: 0, pages: 0, ready: 0, quarantine: 0, synced: 0, failed: 0,
    setAside: 0, listed: 0,
  });
});

test('a row offers rename and set aside unless its booklet is synced; a set-aside one is restored first', () => {
  const cases = [
    ['ready', { rename: true, setAside: true, restore: false }],
    ['quarantine', { rename: true, setAside: true, restore: false }],
    ['failed', { rename: true, setAside: true, restore: false }],
    ['synced', { rename: false, setAside: false, restore: false }],
    ['set_aside', { rename: false, setAside: true, restore: true }],
    ['archived', { rename: true, setAside: true, restore: false }],
  ];
  for (const [status, expected] of cases) assert.deepEqual(bookletFixes({ status }), expected, status);
});

test('rename choices: candidates whose roll number or name starts with the text, not scanned first', () => {
  const rows = [
    { rollNumber: '21BCE0001', name: 'Asha Rao', status: 'scanned', booklets: ['21BCE0001'] },
    { rollNumber: '21BCE0002', name: 'Bilal Khan', status: 'not scanned', booklets: [] },
    { rollNumber: '21BCE0003', name: '', status: 'scanned twice', booklets: ['21BCE0003', '21BCE0003-2'] },
    { rollNumber: '21BCE0004', name: 'bina Shah', status: 'not scanned', booklets: [] },
    { rollNumber: '21BCE0099', name: 'Off List', status: 'not on list', booklets: ['21BCE0099'] },
    { rollNumber: 'RA7', name: 'अनिता', status: 'not scanned', booklets: [] },
    null,
    { name: 'No roll number', status: 'not scanned' },
  ];
  const rolls = (typed) => renameChoices(rows, typed).map((r) => r.rollNumber);
  const cases = [
    ['21bce000', ['21BCE0002', '21BCE0004', '21BCE0001', '21BCE0003'], 'roll prefix in any case, not scanned first'],
    ['B', ['21BCE0002', '21BCE0004'], 'name prefix in any case'],
    ['  bil ', ['21BCE0002'], 'blanks around the text aside'],
    ['khan', [], 'a later word of the name is no start'],
    ['21BCE0099', [], 'a booklet off the list is no candidate'],
    ['अनि', ['RA7'], 'names in Devanagari'],
    ['21BCE00011', [], 'longer than every roll number'],
    ['', [], 'nothing typed'],
    ['   ', [], 'only blanks'],
  ];
  for (const [typed, expected, why] of cases) assert.deepEqual(rolls(typed), expected, why);
  assert.deepEqual(renameChoices(null, '21'), [], 'roll call not read');
  assert.deepEqual(renameChoices([], '21'), [], 'a batch without a list');

  const many = Array.from({ length: MAX_RENAME_CHOICES + 3 }, (_, i) => ({
    rollNumber: `R${String(i).padStart(2, '0')}`, name: '', status: i % 2 ? 'scanned' : 'not scanned', booklets: [],
  }));
  assert.equal(renameChoices(many, 'r').length, MAX_RENAME_CHOICES, 'at most the most offered');
  const limits = [
    [2, ['R00', 'R02']],
    [6, ['R00', 'R02', 'R04', 'R06', 'R08', 'R01']],
  ];
  for (const [limit, expected] of limits) {
    assert.deepEqual(renameChoices(many, 'r', limit).map((r) => r.rollNumber), expected, `limit ${limit}`);
  }
});

test('failures show an error object message or the text itself', () => {
  assert.equal(errorText(new Error('disk full')), 'disk full');
  assert.equal(errorText({ message: 'from object' }), 'from object');
  assert.equal(errorText('plain text'), 'plain text');
});

const notice = (id, at, extra = {}) => ({
  id, level: 'warning', code: 'page_unreadable', message: `notice ${id}`, file: null, bookletId: null, at, ...extra,
});

test('a notice from the station: kept with every member, refused without an id', () => {
  const full = {
    id: 'n1', level: 'error', code: 'commit_failed', message: 'Booklet QV-1 was not saved: disk full',
    file: '/out/B/QV-1.pdf', bookletId: 'b1', at: '2026-03-05T08:37:09+00:00',
  };
  assert.deepEqual(noticeFrom(full), full);
  const cases = [
    { why: 'no object', data: null, expect: null },
    { why: 'text', data: 'page_unreadable', expect: null },
    { why: 'no id', data: { level: 'error', message: 'x' }, expect: null },
    { why: 'empty id', data: { id: '', message: 'x' }, expect: null },
    { why: 'numeric id', data: { id: 7, message: 'x' }, expect: null },
    {
      why: 'unknown level counts as a warning, missing members as null or empty',
      data: { id: 'n2', level: 'fatal', message: 'm' },
      expect: { id: 'n2', level: 'warning', code: '', message: 'm', file: null, bookletId: null, at: '' },
    },
    {
      why: 'a blank message shows the code, empty texts count as absent',
      data: { id: 'n3', level: 'info', code: 'ocr_timeout', message: '  ', file: '', bookletId: '', at: 'x' },
      expect: { id: 'n3', level: 'info', code: 'ocr_timeout', message: 'ocr_timeout', file: null, bookletId: null, at: 'x' },
    },
  ];
  for (const c of cases) assert.deepEqual(noticeFrom(c.data), c.expect, c.why);
});

test('notices: newest first, each id once with the incoming copy, dismissed ones left out', () => {
  const a = notice('a', '2026-03-05T08:00:00+00:00');
  const b = notice('b', '2026-03-05T09:00:00.5+00:00');
  const c = notice('c', '2026-03-05T14:00:00+05:30'); // 08:30 UTC
  const sameAsA = notice('a2', '2026-03-05T08:00:00+00:00');
  const unreadable = notice('u', 'yesterday evening');
  const ids = (list) => list.map((n) => n.id);
  const cases = [
    { why: 'list as sent', known: [b, a], incoming: [], expect: ['b', 'a'] },
    { why: 'sorted by instant across offsets', known: [a, b], incoming: [c], expect: ['b', 'c', 'a'] },
    { why: 'an id seen twice is shown once', known: [b, a], incoming: [a], expect: ['b', 'a'] },
    { why: 'the same time: incoming first', known: [a], incoming: [sameAsA], expect: ['a2', 'a'] },
    { why: 'an unreadable time goes last', known: [unreadable, a], incoming: [b], expect: ['b', 'a', 'u'] },
    { why: 'dismissed ids stay out, also when pushed again', known: [b, a], incoming: [a], dismissed: ['a'], expect: ['b'] },
    { why: 'nothing at all', known: [], incoming: [], expect: [] },
  ];
  for (const x of cases) {
    assert.deepEqual(ids(mergeNotices(x.known, x.incoming, new Set(x.dismissed ?? []))), x.expect, x.why);
  }
  const edited = { ...a, message: 'newer text' };
  assert.equal(mergeNotices([a], [edited])[0].message, 'newer text');

  // A storm of notices keeps the newest MAX_NOTICES.
  const many = Array.from({ length: MAX_NOTICES + 5 }, (_, i) =>
    notice(`s${i}`, `2026-03-05T08:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}+00:00`));
  const kept = mergeNotices([], many);
  assert.equal(kept.length, MAX_NOTICES);
  assert.equal(kept[0].id, `s${MAX_NOTICES + 4}`);
  assert.equal(kept.at(-1).id, 's5');
});

test('file names and banner texts of notices', () => {
  const names = [
    ['/srv/scan/watch/junk.jpg', 'junk.jpg'],
    ['C:\\QuorvaneScan\\RawWatch\\p001.jpg', 'p001.jpg'],
    ['/srv/scan/out/', 'out'],
    ['p002.png', 'p002.png'],
    ['', ''],
    [null, ''],
  ];
  for (const [path, expected] of names) assert.equal(baseName(path), expected, String(path));

  const cases = [
    [{ message: 'The watch folder was removed.', file: null }, 'The watch folder was removed.'],
    [{ message: 'This file is not a readable page.', file: '/w/junk.jpg' }, 'This file is not a readable page. (junk.jpg)'],
    [{ message: 'junk.jpg is not a readable page.', file: '/w/junk.jpg' }, 'junk.jpg is not a readable page.'],
  ];
  for (const [n, expected] of cases) assert.equal(noticeBannerText(n), expected);

  const level = (...levels) => worstLevel(levels.map((l, i) => notice(`${i}`, '', { level: l })));
  assert.deepEqual([level(), level('info'), level('info', 'warning'), level('warning', 'error', 'info')],
    [null, 'info', 'warning', 'error']);
});

test('unsaved booklets: the snapshot list, none from a station that sends none', () => {
  const one = { id: 'b1', batchId: 'x', identifier: 'QV-1', idType: 'barcode', pageCount: 3, reason: 'disk full', failedAt: '' };
  assert.deepEqual(unsavedBooklets({ ...initialSnapshot(), unsavedBooklets: [one] }), [one]);
  for (const snapshot of [initialSnapshot(), { watching: true }, { unsavedBooklets: null }, { unsavedBooklets: {} }, null]) {
    assert.deepEqual(unsavedBooklets(snapshot), [], JSON.stringify(snapshot));
  }
  assert.deepEqual(unsavedBooklets({ unsavedBooklets: [null, { identifier: 'no id' }, one] }), [one]);
});

// ---- candidate list and roll call ----

const ROWS = [
  { rollNumber: '21BCE0001', name: 'Asha Rao', status: 'scanned', booklets: ['21BCE0001'] },
  { rollNumber: '21BCE0002', name: 'Bilal Khan', status: 'not scanned', booklets: [] },
  { rollNumber: '21BCE0003', name: '', status: 'scanned twice', booklets: ['21BCE0003', '21BCE0003-2'] },
  { rollNumber: '21BCE0004', name: 'Chitra M', status: 'not scanned', booklets: [] },
  { rollNumber: '21BCE9999', name: '', status: 'not on list', booklets: ['21BCE9999'] },
];

test('the roll call counts read as scanned of expected, and name what they were read for', () => {
  const cases = [
    [{ expected: 450, scanned: 412, notScanned: 38, scannedTwice: 0, notOnList: 0 }, '412 of 450 candidates scanned'],
    [{ expected: 1, scanned: 0, notScanned: 1, scannedTwice: 0, notOnList: 2 }, '0 of 1 candidate scanned'],
    [null, ''],
  ];
  for (const [counts, text] of cases) assert.equal(rollCallText(counts), text);
  const counts = { expected: 3, scanned: 1, notScanned: 2, scannedTwice: 0, notOnList: 0 };
  assert.equal(rollCallKey('b1', null), null);
  assert.equal(rollCallKey(null, counts), null);
  assert.equal(rollCallKey('b1', counts), rollCallKey('b1', { ...counts }));
  for (const change of [{ scanned: 2 }, { notScanned: 1 }, { scannedTwice: 1 }, { notOnList: 1 }, { expected: 4 }]) {
    assert.notEqual(rollCallKey('b1', { ...counts, ...change }), rollCallKey('b1', counts), JSON.stringify(change));
  }
  assert.notEqual(rollCallKey('b2', counts), rollCallKey('b1', counts));
});

test('the roll call groups its rows, and tells which roll numbers are candidates', () => {
  const groups = rollCallGroups([...ROWS, null, { status: 'not scanned' }]);
  assert.deepEqual(groups.notScanned.map((r) => r.rollNumber), ['21BCE0002', '21BCE0004']);
  assert.deepEqual(groups.scannedTwice.map((r) => r.booklets), [['21BCE0003', '21BCE0003-2']]);
  assert.deepEqual(groups.notOnList.map((r) => r.rollNumber), ['21BCE9999']);
  assert.deepEqual(rollCallGroups(undefined), { notScanned: [], scannedTwice: [], notOnList: [] });

  const cases = [
    ['21BCE0002', true, 'not scanned yet'],
    ['21BCE0001', true, 'scanned already'],
    ['21BCE0003', true, 'scanned twice'],
    [' 21bce0004 ', true, 'case and blanks aside'],
    ['21BCE9999', false, 'a booklet off the list is no candidate'],
    ['21BCE0005', false, 'on no line'],
    ['', false, 'empty'],
  ];
  for (const [roll, expected, why] of cases) assert.equal(onCandidateList(ROWS, roll), expected, why);
  assert.equal(onCandidateList(null, '21BCE0002'), null, 'rows not known');
  assert.equal(offListText(' 21bce9999'), '21BCE9999 is not on the candidate list. Press Enter again to use it.');
});

test('keys 1 to 3 choose among the offered candidates', () => {
  const offered = offeredCandidates({
    rollNumberCandidates: [
      { rollNumber: 'RA1', name: 'One' }, { rollNumber: '' }, { rollNumber: 'RA2', name: 'Two' },
      { rollNumber: 'RA3', name: '' }, { rollNumber: 'RA4', name: 'Four' },
    ],
  });
  assert.deepEqual(offered.map((c) => c.rollNumber), ['RA1', 'RA2', 'RA3']);
  assert.deepEqual(offeredCandidates({}), []);
  assert.deepEqual(offeredCandidates(null), []);
  const cases = [
    [{ key: '1' }, 'RA1'],
    [{ key: '2' }, 'RA2'],
    [{ key: '3' }, 'RA3'],
    [{ key: '4' }, null],
    [{ key: '0' }, null],
    [{ key: 'a' }, null],
    [{ key: 'F1' }, null],
    [{ key: '1', repeat: true }, null],
    [{ key: '2', ctrlKey: true }, null],
    [{ key: '2', altKey: true }, null],
    [{ key: '3', metaKey: true }, null],
  ];
  for (const [event, roll] of cases) {
    assert.equal(candidateForKey(event, offered)?.rollNumber ?? null, roll, JSON.stringify(event));
  }
  assert.equal(candidateForKey({ key: '3' }, offered.slice(0, 2)), null, 'only two offered');
});
