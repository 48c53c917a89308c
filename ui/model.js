// The page's state and the values derived from it. Pure: no DOM, no station, so every rule
// here can be checked on its own.

/** The snapshot of a station that has just started: nothing watched, nothing open. */
export function initialSnapshot() {
  return {
    watching: false,
    activeBatch: null,
    activeBooklet: null,
    driftAlert: null,
    latestPreviewPage: null,
    namingMode: 'auto_barcode',
    sequencePrefix: 'BOOKLET-',
    sequenceNext: 1,
    manualRollNumber: null,
    unsavedBooklets: [],
  };
}

/** What `get_pairing_status` answers for a station that was never paired. */
export function unpairedStatus() {
  return {
    paired: false, apiBaseUrl: '', orgName: '', isBoard: false, papers: [], centers: [],
    keyStore: 'available', keyStoreReason: '',
  };
}

/**
 * The batch form as the page starts. Text and number fields hold the text typed into them;
 * startArgs() turns them into the station's values.
 */
export function initialForm() {
  return {
    scanMode: 'with_count',
    namingMode: 'auto_barcode',
    sequencePrefix: 'BOOKLET-',
    sequenceStart: '1',
    name: 'VOVE-Batch-01',
    mainPages: '32',
    supplementaryPages: '4',
    watchDir: '',
    outputDir: '',
    jpegDpi: 180,
    jpegQuality: '78',
    outputFormat: 'pdf',
    encryptionKeyId: '',
    questionPaperId: '',
    scanningCenterId: '',
    candidateListPath: '',
  };
}

// A field's text as a number: empty, zero or unreadable entries take the fallback, anything
// else is passed on as typed (the station checks the ranges that bind).
function numberOr(text, fallback) {
  const n = Number(String(text).trim());
  return String(text).trim() === '' || !Number.isFinite(n) || n === 0 ? fallback : n;
}

/** The sequence start number: at least 1 (empty, 0 or below 1 count as 1). */
export function startNumber(text) {
  const n = Number(String(text).trim());
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

function formMainPages(form) {
  return numberOr(form.mainPages, 32);
}

function formSupplementaryPages(form) {
  return numberOr(form.supplementaryPages, 4);
}

/** The StartBatchArgs of the form, members in the station's order. */
export function startArgs(form) {
  const withCount = form.scanMode === 'with_count';
  return {
    name: form.name.trim() || 'Scan-Batch',
    watchDir: form.watchDir.trim(),
    outputDir: form.outputDir.trim(),
    questionPaperId: form.questionPaperId || '',
    scanningCenterId: form.scanningCenterId || '',
    scanMode: form.scanMode,
    namingMode: form.namingMode,
    sequencePrefix: form.sequencePrefix.trim() || 'BOOKLET-',
    sequenceNext: startNumber(form.sequenceStart),
    mainPages: withCount ? formMainPages(form) : 0,
    supplementaryPages: withCount ? formSupplementaryPages(form) : 0,
    jpegDpi: Number(form.jpegDpi),
    jpegQuality: numberOr(form.jpegQuality, 78),
    outputFormat: form.outputFormat,
    encryptionKeyId: form.outputFormat === 'qvenc' ? form.encryptionKeyId : null,
    candidateListPath: String(form.candidateListPath ?? '').trim() || null,
  };
}

/** "with_count" or "without_count": the running batch's, else the form's. */
export function effectiveScanMode(state) {
  return state.snapshot.activeBatch?.scanMode ?? state.form.scanMode;
}

export function effectiveNamingMode(state) {
  return state.snapshot.watching ? state.snapshot.namingMode : state.form.namingMode;
}

export function effectiveOutputFormat(state) {
  return state.snapshot.activeBatch?.outputFormat ?? state.form.outputFormat;
}

/** PREFIX + number padded to 3 digits + extension: BOOKLET-007.pdf, EX-012.qvenc. */
export function sequenceFileName(prefix, number, outputFormat) {
  const extension = outputFormat === 'qvenc' ? 'qvenc' : 'pdf';
  return `${prefix}${String(number).padStart(3, '0')}.${extension}`;
}

/** The name the next booklet of an "auto_sequence" batch gets. */
export function nextFileName(state) {
  const { snapshot, form } = state;
  const prefix = snapshot.watching ? snapshot.sequencePrefix : form.sequencePrefix.trim() || 'BOOKLET-';
  const number = snapshot.watching ? snapshot.sequenceNext : startNumber(form.sequenceStart);
  return sequenceFileName(prefix, number, effectiveOutputFormat(state));
}

/** Pages the open booklet should end with; without one, the form's main page count. */
export function expectedPages(state) {
  const b = state.snapshot.activeBooklet;
  if (!b) return formMainPages(state.form);
  return b.mainPages + b.supplementaryCount * b.supplementaryPages;
}

/** Pages one supplementary sheet adds: the booklet's, else the form's. */
export function pagesPerSupplementary(state) {
  return state.snapshot.activeBooklet?.supplementaryPages || formSupplementaryPages(state.form);
}

/** The page the preview shows: the clicked thumbnail, else the newest page. */
export function previewedPage(state) {
  const pages = state.snapshot.activeBooklet?.pages ?? [];
  const chosen = pages.find((p) => p.id === state.selectedPreviewPageId);
  return chosen ?? pages.at(-1) ?? state.snapshot.latestPreviewPage ?? null;
}

/** The number a page is shown under: its index, else its booklet's page count, else 1. */
export function pageNumber(page, booklet) {
  return page.pageIndex || booklet?.pages.length || 1;
}

/** True for the keys the scanning shortcuts own, whatever the scan mode. */
export function isShortcutKey(event) {
  return /^F[1-5]$/.test(event.key) || ['+', '=', '-', 'Backspace', 'Enter'].includes(event.key) ||
    event.code === 'Space';
}

/**
 * The command a key press sends, or null when the key means nothing in this mode. `event`
 * needs `key` and `code`, and `repeat` for a key held down: its auto-repeat sends nothing, so
 * a held key acts once. "+" and "-" step the station's count, so presses faster than its
 * snapshots each count; F1–F5 choose a count outright.
 */
export function shortcutCommand(event, scanMode) {
  if (event.repeat) return null;
  const withCount = scanMode === 'with_count';
  const fKey = /^F([1-5])$/.exec(event.key);
  if (fKey) {
    return withCount ? { name: 'set_supplementary_count', args: { count: Number(fKey[1]) - 1 } } : null;
  }
  if (event.key === '+' || event.key === '=') {
    return withCount ? { name: 'adjust_supplementary_count', args: { delta: 1 } } : null;
  }
  if (event.key === '-') {
    return withCount ? { name: 'adjust_supplementary_count', args: { delta: -1 } } : null;
  }
  if (event.key === 'Backspace') return { name: 'undo_last_page', args: {} };
  if (event.code === 'Space') return { name: 'force_close_booklet', args: {} };
  if (event.key === 'Enter') return withCount ? null : { name: 'force_close_booklet', args: {} };
  return null;
}

// ---- pages the station doubts ----

const PAGE_WARNINGS = ['same_as_previous', 'blurred'];

/** The warnings of a page the page knows how to tell, in a fixed order; none when missing. */
export function pageWarnings(page) {
  const given = Array.isArray(page?.warnings) ? page.warnings : [];
  return PAGE_WARNINGS.filter((w) => given.includes(w));
}

// The number of the page before `page` in its booklet, else the one below its own.
function previousPageNumber(page, booklet) {
  const pages = booklet?.pages ?? [];
  const at = pages.findIndex((p) => p.id === page.id);
  if (at > 0) return pageNumber(pages[at - 1], booklet);
  return Math.max(pageNumber(page, booklet) - 1, 1);
}

/**
 * A page's warnings in short words for its thumbnail ("Looks the same as page 5", "Blurred"),
 * joined by ", "; "" for a page without any.
 */
export function pageWarningTitle(page, booklet) {
  const words = pageWarnings(page).map((w) =>
    w === 'same_as_previous' ? `Looks the same as page ${previousPageNumber(page, booklet)}` : 'Blurred');
  return words.map((w, i) => (i === 0 ? w : w.toLowerCase())).join(', ');
}

/**
 * One line for each page of the booklet with warnings, in page order: what is wrong, what
 * the operator may have done, and, for the last page only (the one Backspace takes away),
 * how to remove it.
 */
export function pageWarningLines(booklet) {
  const pages = booklet?.pages ?? [];
  const lines = [];
  pages.forEach((page, at) => {
    const warnings = pageWarnings(page);
    if (warnings.length === 0) return;
    const same = warnings.includes('same_as_previous');
    const blurred = warnings.includes('blurred');
    const parts = [];
    if (same) parts.push(`looks the same as page ${previousPageNumber(page, booklet)}`);
    if (blurred) parts.push('is blurred');
    const question = same ? 'not flipped?' : 'shoot it again?';
    const remedy = at === pages.length - 1 ? ' Backspace removes it' : '';
    lines.push(`Page ${pageNumber(page, booklet)} ${parts.join(' and ')}: ${question}${remedy}`);
  });
  return lines;
}

// RFC 3339 date-times as the station writes them, with any number of fraction digits.
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(Z|z|[+-]\d{2}:\d{2})$/;

function instantOf(text) {
  const m = RFC3339.exec(String(text ?? '').trim());
  if (!m) {
    const parsed = Date.parse(text);
    return Number.isNaN(parsed) ? null : parsed;
  }
  const [, y, mo, d, h, mi, s, zone] = m;
  let offsetMinutes = 0;
  if (zone !== 'Z' && zone !== 'z') {
    const sign = zone[0] === '-' ? -1 : 1;
    offsetMinutes = sign * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6)));
  }
  const utc = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s));
  return Number.isNaN(utc) ? null : utc - offsetMinutes * 60000;
}

const IST_OFFSET_MS = (5 * 60 + 30) * 60000;

/** A date-time in Indian Standard Time: 05/03/2026 02:07:09 pm; "" when unreadable. */
export function istDateText(text) {
  const instant = instantOf(text);
  if (instant === null) return '';
  const d = new Date(instant + IST_OFFSET_MS);
  const two = (n) => String(n).padStart(2, '0');
  const hour = d.getUTCHours();
  return `${two(d.getUTCDate())}/${two(d.getUTCMonth() + 1)}/${d.getUTCFullYear()} ` +
    `${two(hour % 12 || 12)}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} ${hour < 12 ? 'am' : 'pm'}`;
}

/** A file size in MB with one decimal; "—" when missing or 0. */
export function sizeText(bytes) {
  return bytes ? `${(bytes / 1048576).toFixed(1)} MB` : '—';
}

// A booklet the operator set aside (scanned twice or by mistake): its file waits in the batch
// folder's set-aside folder, and it counts in no total.
const SET_ASIDE = 'set_aside';

const BOOKLET_FILTERS = {
  all: () => true,
  quarantine: (b) => b.status === 'quarantine',
  pending: (b) => b.status === 'ready' || b.status === 'failed',
  synced: (b) => b.status === 'synced',
  set_aside: (b) => b.status === SET_ASIDE,
};

/** The booklets a filter tab shows; "all" (and an unknown filter) shows set-aside ones too. */
export function filterBooklets(booklets, filter) {
  return booklets.filter(BOOKLET_FILTERS[filter] ?? BOOKLET_FILTERS.all);
}

/**
 * The totals strip and the list header's counts over the selected batch's booklets. Booklets
 * set aside are left out of every total and status count; `setAside` counts them, and
 * `listed` is every row, the number the "all" tab shows.
 */
export function bookletTotals(booklets, activeBooklet) {
  const kept = booklets.filter((b) => b.status !== SET_ASIDE);
  const count = (status) => kept.filter((b) => b.status === status).length;
  return {
    booklets: kept.length,
    mainBooklets: kept.length,
    supplementaries: kept.reduce((sum, b) => sum + (b.supplementaryCount || 0), 0),
    pages: kept.reduce((sum, b) => sum + (b.actualPages || 0), 0) + (activeBooklet?.pages.length ?? 0),
    ready: count('ready'),
    quarantine: count('quarantine'),
    synced: count('synced'),
    failed: count('failed'),
    setAside: booklets.length - kept.length,
    listed: booklets.length,
  };
}

/**
 * What the operator may do to a written booklet from its row: rename it and set it aside
 * unless it is on the organisation's server (a set-aside booklet is restored before it is
 * renamed); `restore` tells that the set-aside button restores instead. Open is always there.
 */
export function bookletFixes(booklet) {
  const synced = booklet.status === 'synced';
  const setAside = booklet.status === SET_ASIDE;
  return { rename: !synced && !setAside, setAside: !synced, restore: setAside };
}

/** The text a failed command shows: an error's message, else the text itself. */
export function errorText(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// ---- station notices and unsaved booklets ----

/** The most notices the page keeps: as many as the station lists. */
export const MAX_NOTICES = 200;

const NOTICE_LEVELS = new Set(['info', 'warning', 'error']);

const textOrNull = (value) => (typeof value === 'string' && value !== '' ? value : null);

/**
 * A notice as the page keeps it, from one the station sent, or null when it has no id. An
 * unknown level counts as a warning; a missing message shows the notice's code.
 */
export function noticeFrom(data) {
  if (!data || typeof data !== 'object' || typeof data.id !== 'string' || data.id === '') return null;
  const code = typeof data.code === 'string' ? data.code : '';
  const message = typeof data.message === 'string' && data.message.trim() !== '' ? data.message : code;
  return {
    id: data.id,
    level: NOTICE_LEVELS.has(data.level) ? data.level : 'warning',
    code,
    message,
    file: textOrNull(data.file),
    bookletId: textOrNull(data.bookletId),
    at: typeof data.at === 'string' ? data.at : '',
  };
}

/**
 * The notices to show: `known` and `incoming` together, each id once (the incoming copy
 * wins), without the ids in `dismissed`, newest first, at most MAX_NOTICES. Notices of the
 * same time keep their order, incoming ones first; a notice whose time is unreadable goes last.
 */
export function mergeNotices(known, incoming, dismissed = new Set()) {
  const byId = new Map();
  for (const notice of [...incoming, ...known]) {
    if (!byId.has(notice.id) && !dismissed.has(notice.id)) byId.set(notice.id, notice);
  }
  const time = (notice) => instantOf(notice.at) ?? -Infinity;
  return [...byId.values()].sort((a, b) => time(b) - time(a)).slice(0, MAX_NOTICES);
}

/** The last part of a path, with / or \ as separators; "" for none. */
export function baseName(path) {
  if (typeof path !== 'string') return '';
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.at(-1) ?? '';
}

/** The error banner's text for a notice: its message, and the file when it does not name it. */
export function noticeBannerText(notice) {
  const file = baseName(notice.file);
  return file && !notice.message.includes(file) ? `${notice.message} (${file})` : notice.message;
}

/** The worst level among the notices ("error", "warning", "info"), or null for none. */
export function worstLevel(notices) {
  for (const level of ['error', 'warning', 'info']) {
    if (notices.some((n) => n.level === level)) return level;
  }
  return null;
}

/** The snapshot's booklets that could not be written; none from a station that sends none. */
export function unsavedBooklets(snapshot) {
  const list = snapshot?.unsavedBooklets;
  return Array.isArray(list) ? list.filter((b) => b && typeof b.id === 'string') : [];
}

// ---- the recorded open booklet of an interrupted batch ----

/** "1 page", "3 pages". */
export function pageCountText(n) {
  return n === 1 ? '1 page' : `${n} pages`;
}

/**
 * The batch whose recorded open booklet the station can take up again, or null: the first of
 * the list marked resumable (the station marks at most one). A station that keeps no open
 * booklets marks none.
 */
export function resumableBatch(batches) {
  if (!Array.isArray(batches)) return null;
  return batches.find((b) => b && b.resumable === true && typeof b.id === 'string') ?? null;
}

function pagesWaiting(batch) {
  const n = Number(batch.pagesWaiting);
  return Number.isInteger(n) && n > 0 ? n : 0;
}

/** The resume button's text: Resume batch Hall-7 (3 pages of the open booklet). */
export function resumeOfferText(batch) {
  return `Resume batch ${batch.name} (${pageCountText(pagesWaiting(batch))} of the open booklet)`;
}

/** What starting a new batch costs while `batch` is resumable. */
export function discardText(batch) {
  return `The recorded open booklet of batch ${batch.name} (${pageCountText(pagesWaiting(batch))}) will be discarded.`;
}

// ---- the batch's candidate list and roll call ----

/** A roll number as the list keeps it: trimmed, upper case. */
export function rollKey(text) {
  return String(text ?? '').trim().toUpperCase();
}

/** "412 of 450 candidates scanned"; "" without a list. */
export function rollCallText(counts) {
  if (!counts) return '';
  const expected = Number(counts.expected) || 0;
  const scanned = Number(counts.scanned) || 0;
  return `${scanned} of ${expected} ${expected === 1 ? 'candidate' : 'candidates'} scanned`;
}

/** What the page's roll-call rows were read for: the batch and its counts. */
export function rollCallKey(batchId, counts) {
  if (!batchId || !counts) return null;
  const { expected, scanned, notScanned, scannedTwice, notOnList } = counts;
  return JSON.stringify([batchId, expected, scanned, notScanned, scannedTwice, notOnList]);
}

const LISTED = new Set(['scanned', 'not scanned', 'scanned twice']);

function rowsOf(rows) {
  return Array.isArray(rows) ? rows.filter((r) => r && typeof r.rollNumber === 'string') : [];
}

/**
 * The roll call's rows as the panel lists them: the candidates not scanned yet, those scanned
 * twice and the booklets whose roll number is on no line of the list, each in the station's
 * order.
 */
export function rollCallGroups(rows) {
  const list = rowsOf(rows);
  const withStatus = (status) => list.filter((r) => r.status === status);
  return {
    notScanned: withStatus('not scanned'),
    scannedTwice: withStatus('scanned twice'),
    notOnList: withStatus('not on list'),
  };
}

/**
 * Whether `rollNumber` is a candidate of the list the rows came from: true or false, or null
 * when the rows are not known (no list, or not read yet).
 */
export function onCandidateList(rows, rollNumber) {
  if (!Array.isArray(rows)) return null;
  const key = rollKey(rollNumber);
  return rowsOf(rows).some((r) => LISTED.has(r.status) && rollKey(r.rollNumber) === key);
}

/** The line that asks for a second Enter before a roll number off the list is used. */
export function offListText(rollNumber) {
  return `${rollKey(rollNumber)} is not on the candidate list. Press Enter again to use it.`;
}

/** The candidates offered for a held cover: at most three, each with a roll number. */
export function offeredCandidates(alert) {
  const list = Array.isArray(alert?.rollNumberCandidates) ? alert.rollNumberCandidates : [];
  return list.filter((c) => c && typeof c.rollNumber === 'string' && c.rollNumber !== '').slice(0, 3);
}

/**
 * The candidate a key press chooses among those offered (the keys that type 1, 2 or 3), or
 * null. A held key's repeats and combinations with Ctrl, Alt or Meta choose
 * nothing.
 */
export function candidateForKey(event, candidates) {
  if (event.repeat || event.ctrlKey || event.altKey || event.metaKey) return null;
  const m = /^([1-3])$/.exec(event.key ?? '');
  if (!m) return null;
  return candidates[Number(m[1]) - 1] ?? null;
}

/** The most candidates the rename dialog offers for what is typed. */
export const MAX_RENAME_CHOICES = 6;

/**
 * The candidates of a roll call whose roll number or name starts with `typed` (trimmed, any
 * case), at most `limit`: those not scanned yet first (a booklet without its name most likely
 * belongs to one of them), each group in the station's order. None for empty text, and none
 * from rows that are not a list's (booklets "not on list" are no candidates).
 */
export function renameChoices(rows, typed, limit = MAX_RENAME_CHOICES) {
  const text = String(typed ?? '').trim().toLowerCase();
  if (text === '') return [];
  const starts = (value) => String(value ?? '').toLowerCase().startsWith(text);
  const matches = rowsOf(rows).filter((r) => LISTED.has(r.status) && (starts(r.rollNumber) || starts(r.name)));
  const waiting = matches.filter((r) => r.status === 'not scanned');
  const scanned = matches.filter((r) => r.status !== 'not scanned');
  return [...waiting, ...scanned].slice(0, limit);
}
