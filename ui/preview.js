// The page preview: the newest (or the clicked) page of the open booklet in large, with its
// barcode, blank-page and warning marks, and a row of thumbnails of every page of the booklet.
//
// Snapshots carry every page's preview as a data URL, once a second while pages arrive, so
// thumbnails are kept by page id and an image's src is written only when it changed.

import { h, setAttr, setText, show, syncList } from './dom.js';
import {
  effectiveScanMode, expectedPages, pageNumber, pageWarningTitle, pageWarnings, previewedPage,
} from './model.js';
import { icon } from './icons.js';
import { changed, onRender, state } from './store.js';

function setSrc(img, url) {
  if (img.getAttribute('src') !== url) img.src = url;
}

function createThumb(page) {
  const img = h('img', { alt: '', draggable: false, decoding: 'async' });
  const missing = h('span', { className: 'thumb-missing' });
  const dot = h('span', { className: 'thumb-dot' });
  // A page the station doubts (the same as the one before, or blurred): a framed thumbnail
  // and a "!" badge in the corner opposite the dot, named for what is wrong.
  const warning = h('span', { className: 'thumb-warning', 'attr:role': 'img' }, '!');
  const caption = h('span', { className: 'thumb-caption' });
  const node = h('button', {
    type: 'button',
    className: 'thumb',
    onclick: () => {
      state.selectedPreviewPageId = page.id;
      changed();
    },
  }, h('span', { className: 'thumb-frame' }, img, missing, dot, warning), caption);
  node.parts = { img, missing, dot, warning, caption };
  return node;
}

function updateThumb(node, page, booklet, shownId) {
  const { img, missing, dot, warning, caption } = node.parts;
  const number = pageNumber(page, booklet);
  if (page.previewDataUrl) setSrc(img, page.previewDataUrl);
  show(img, Boolean(page.previewDataUrl));
  show(missing, !page.previewDataUrl);
  setText(missing, `#${number}`);
  setText(caption, `P${number}`);
  const mark = page.isBlank ? 'amber' : page.detectedBarcode ? 'green' : '';
  dot.className = `thumb-dot ${mark}`;
  show(dot, Boolean(mark));
  setAttr(dot, 'title', page.isBlank ? 'Blank page warning' : page.detectedBarcode ? 'Barcode/OCR detected' : null);
  const warnings = pageWarnings(page);
  const doubt = warnings.length > 0 ? pageWarningTitle(page, booklet) : null;
  show(warning, Boolean(doubt));
  setAttr(warning, 'title', doubt);
  setAttr(warning, 'aria-label', doubt);
  // Blurred is the worse news: red; a page only the same as the one before: amber.
  const level = warnings.includes('blurred') ? 'red' : warnings.length > 0 ? 'amber' : null;
  warning.className = `thumb-warning ${level ?? ''}`;
  node.classList.toggle('warned-red', level === 'red');
  node.classList.toggle('warned-amber', level === 'amber');
  node.classList.toggle('shown', page.id === shownId);
  setAttr(node, 'aria-current', page.id === shownId ? 'true' : null);
}

/** Builds the preview card inside #preview and keeps it in step with the state. */
export function mount() {
  const container = document.getElementById('preview');
  const pageLabel = h('span', { className: 'preview-page' });
  const codePill = h('span', { className: 'pill green' });
  const blankPill = h('span', { className: 'pill amber' }, icon('warning'), ' Blank Page Warning');
  const warningText = h('span');
  const warningPill = h('span', { className: 'pill amber' }, icon('warning'), ' ', warningText);
  const zoomIcon = icon('zoom');
  const fitIcon = icon('fit');
  const zoomText = h('span');
  const zoom = h('button', {
    type: 'button',
    className: 'small',
    onclick: () => {
      state.zoomed = !state.zoomed;
      changed();
    },
  }, zoomIcon, fitIcon, zoomText);
  const image = h('img', { className: 'preview-image', alt: '' });
  const empty = h('div', { className: 'preview-empty' },
    h('p', { className: 'preview-empty-title' }, 'No scanned page preview yet'),
    h('p', {}, 'Each newly captured page from CZUR ET18 Pro appears here immediately for visual QA.'));
  const stage = h('div', { className: 'preview-stage' }, image, empty);
  const thumbsTitle = h('p', { className: 'thumbs-title' });
  const thumbs = h('div', { className: 'thumbs' });

  container.append(
    h('div', { className: 'card-head' },
      h('div', { className: 'preview-head' }, h('h2', {}, 'Live Page Validation Preview'), pageLabel),
      h('div', { className: 'head-side' }, codePill, blankPill, warningPill, zoom)),
    stage, thumbsTitle, thumbs);

  let lastPageCount = 0;
  onRender((s) => {
    const booklet = s.snapshot.activeBooklet;
    const page = previewedPage(s);

    show(pageLabel, Boolean(page));
    if (page) {
      const expected = booklet && effectiveScanMode(s) === 'with_count' ? ` / ${expectedPages(s)}` : '';
      setText(pageLabel, `Page ${pageNumber(page, booklet)}${expected}`);
    }
    show(codePill, Boolean(page?.detectedBarcode));
    if (page?.detectedBarcode) {
      setText(codePill, `${(page.detectedBarcodeType || 'ID').toUpperCase()}: ${page.detectedBarcode}`);
    }
    show(blankPill, Boolean(page?.isBlank));
    const doubt = page ? pageWarningTitle(page, booklet) : '';
    show(warningPill, Boolean(doubt));
    setText(warningText, doubt);
    warningPill.className = `pill ${pageWarnings(page).includes('blurred') ? 'red' : 'amber'}`;

    const url = page?.previewDataUrl;
    show(zoom, Boolean(url));
    // SVG elements have no `hidden` property: the attribute does it.
    setAttr(zoomIcon, 'hidden', s.zoomed);
    setAttr(fitIcon, 'hidden', !s.zoomed);
    setText(zoomText, s.zoomed ? ' Fit' : ' Zoom');
    setAttr(zoom, 'aria-pressed', s.zoomed ? 'true' : 'false');
    stage.classList.toggle('zoomed', s.zoomed);
    show(image, Boolean(url));
    show(empty, !url);
    if (url) {
      setSrc(image, url);
      setAttr(image, 'alt', `Scanned page ${pageNumber(page, booklet)}`);
    }

    const pages = booklet?.pages ?? [];
    show(thumbsTitle, pages.length > 0);
    show(thumbs, pages.length > 0);
    setText(thumbsTitle, `Active Booklet Pages (${pages.length}) — click any thumbnail to inspect`);
    syncList(thumbs, pages, (p) => p.id, createThumb, (node, p) => updateThumb(node, p, booklet, page?.id));
    // Following the newest page: keep the newest thumbnail in view as pages arrive.
    if (pages.length > lastPageCount && !s.selectedPreviewPageId) thumbs.scrollLeft = thumbs.scrollWidth;
    lastPageCount = pages.length;
  });
}
