// The sponsored-message strip along the bottom edge: one advertisement at a time from a
// manifest fetched once per page load and cached in local storage, so it works offline.
//
// The strip must never take the keyboard focus: the scanning shortcuts listen on the window
// and an operator clicking an advertisement must not lose them. Everything in it is out of
// the tab order, and a press of the mouse button on it never moves the focus.
//
// Every failure here (network, JSON, storage, media) is silent: the strip falls back to the
// cached list, and to a fixed message when there is nothing to show.

import { h, setAttr, setText, show } from './dom.js';
import { onRender } from './store.js';
import { SPONSORED_MANIFEST_URL } from './settings.js';

export const CACHE_KEY = 'quorvane_scanner_ads_manifest_v1';
const DEFAULT_SECONDS = 30;
const MIN_SECONDS = 10;
const FALLBACK_TEXT = 'Quorvane Vision · Offline answer-sheet digitization — every booklet stays on this computer until you sync it.';

const nonEmptyText = (value) => typeof value === 'string' && value.trim() !== '';
const optionalText = (value) => (typeof value === 'string' ? value : '');

// Only web addresses may be opened from the strip: a manifest is outside input, and a
// javascript: or file: link must never be one click away.
function isWebAddress(text) {
  try {
    const { protocol } = new URL(text);
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

/** The advertisement an entry describes, with only the members the strip uses, or null. */
function validAd(entry) {
  if (!entry || typeof entry !== 'object') return null;
  const { id, type, mediaUrl, clickUrl, durationSec } = entry;
  if (typeof id !== 'string') return null;
  if (type !== 'video' && type !== 'banner') return null;
  if (!nonEmptyText(mediaUrl) || !nonEmptyText(clickUrl) || !isWebAddress(clickUrl.trim())) return null;
  const ad = {
    id,
    type,
    mediaUrl: mediaUrl.trim(),
    clickUrl: clickUrl.trim(),
    posterUrl: optionalText(entry.posterUrl),
    title: optionalText(entry.title),
    subtitle: optionalText(entry.subtitle),
    sponsorName: optionalText(entry.sponsorName),
    ctaLabel: optionalText(entry.ctaLabel),
  };
  if (typeof durationSec === 'number' && Number.isFinite(durationSec)) ad.durationSec = durationSec;
  return ad;
}

function validAds(ads) {
  return Array.isArray(ads) ? ads.map(validAd).filter(Boolean) : [];
}

/** Seconds an advertisement stays: its durationSec, 30 when missing, never below 10. */
function secondsOnScreen(ad) {
  return Math.max(MIN_SECONDS, ad.durationSec || DEFAULT_SECONDS);
}

function readCache() {
  try {
    const cached = JSON.parse(localStorage.getItem(CACHE_KEY));
    return validAds(cached?.ads);
  } catch {
    return [];
  }
}

function writeCache(version, ads) {
  try {
    localStorage.setItem(CACHE_KEY, JSON.stringify({ version, ads }));
  } catch {
    // A full or disabled storage only costs the offline copy.
  }
}

const strip = {
  ads: [],
  index: 0,
  failedId: null,
  timer: null,
  fetching: null, // AbortController of the manifest request
};

let els;
let shown = null; // the advertisement whose media element is in the box

function current() {
  return strip.ads[strip.index] ?? null;
}

// Keeps the current advertisement for its time, then moves to the next (after the last
// comes the first). A single advertisement stays for good.
function schedule() {
  clearTimeout(strip.timer);
  strip.timer = null;
  const ad = current();
  if (!ad || strip.ads.length < 2) return;
  strip.timer = setTimeout(() => {
    strip.index = (strip.index + 1) % strip.ads.length;
    strip.failedId = null;
    schedule();
    render();
  }, secondsOnScreen(ad) * 1000);
}

function useList(ads) {
  strip.ads = ads;
  strip.index = 0;
  strip.failedId = null;
  schedule();
  render();
}

async function fetchManifest() {
  const controller = new AbortController();
  strip.fetching = controller;
  try {
    const response = await fetch(SPONSORED_MANIFEST_URL, {
      cache: 'no-store',
      credentials: 'omit',
      signal: controller.signal,
    });
    if (!response.ok) return;
    const manifest = await response.json();
    const entries = Array.isArray(manifest?.ads) ? manifest.ads.filter((entry) => validAd(entry)) : [];
    if (entries.length === 0) return;
    const version = typeof manifest.version === 'number' ? manifest.version : 1;
    // The cache keeps the valid entries as the manifest gave them; they are read back
    // through the same check.
    writeCache(version, entries);
    useList(validAds(entries));
  } catch {
    // Offline, refused, aborted or not JSON: keep what is shown.
  } finally {
    if (strip.fetching === controller) strip.fetching = null;
  }
}

/** Stops the strip's request and rotation; used when the strip leaves the page. */
function unmount() {
  strip.fetching?.abort();
  clearTimeout(strip.timer);
  strip.timer = null;
}

function sameMedia(a, b) {
  return a && b && a.id === b.id && a.type === b.type && a.mediaUrl === b.mediaUrl && a.posterUrl === b.posterUrl;
}

// A picture or video that cannot be loaded: the fallback stands in until the rotation moves on.
function mediaFailed(event) {
  const ad = current();
  if (!ad || event.target.parentNode !== els.media) return; // an element already replaced
  strip.failedId = ad.id;
  shown = null; // shown again later, the media is loaded afresh
  els.media.replaceChildren();
  render();
}

function createMedia(ad) {
  const common = { tabIndex: -1, onerror: mediaFailed };
  if (ad.type === 'video') {
    const video = h('video', {
      ...common,
      autoplay: true,
      muted: true,
      loop: true,
      playsInline: true,
      'attr:muted': true,
      'attr:playsinline': true,
      poster: ad.posterUrl || undefined,
      'attr:aria-label': ad.title || undefined,
    });
    video.src = ad.mediaUrl;
    return video;
  }
  return h('img', { ...common, alt: ad.title, src: ad.mediaUrl, draggable: false });
}

export function mount() {
  const aside = document.getElementById('sponsored');
  aside.tabIndex = -1;
  // Pressing the mouse anywhere on the strip (the link included) never moves the focus.
  aside.addEventListener('mousedown', (event) => event.preventDefault());
  const media = h('div', { className: 'ad-media' });
  const sponsor = h('span', { className: 'ad-sponsor' });
  const title = h('strong', { className: 'ad-line ad-title' });
  const subtitle = h('span', { className: 'ad-line ad-subtitle' });
  const ctaText = h('span', {});
  const cta = h('a', {
    className: 'ad-cta',
    target: '_blank',
    rel: 'noopener noreferrer',
    tabIndex: -1,
  }, ctaText, h('span', { className: 'ad-arrow', 'attr:aria-hidden': 'true' }, '↗'));
  const ad = h('div', { className: 'ad' },
    media,
    h('div', { className: 'ad-text' },
      h('div', { className: 'ad-line' }, h('span', { className: 'ad-label' }, 'Sponsored'), sponsor),
      title,
      subtitle),
    cta);
  const fallback = h('div', { className: 'ad-fallback' }, FALLBACK_TEXT);
  aside.append(ad, fallback);
  els = { aside, ad, media, sponsor, title, subtitle, cta, ctaText, fallback };

  // The strip goes away with its element: end its request and its rotation then.
  if (aside.parentNode) {
    const watcher = new MutationObserver(() => {
      if (aside.isConnected) return;
      watcher.disconnect();
      unmount();
    });
    watcher.observe(aside.parentNode, { childList: true });
  }

  useList(readCache());
  fetchManifest();
  onRender(render);
}

// Cheap when nothing changed: it runs with every redraw of the page.
function render() {
  if (!els) return;
  const ad = current();
  const visible = ad && ad.id !== strip.failedId;
  show(els.ad, visible);
  show(els.fallback, !visible);
  if (!visible || sameMedia(ad, shown)) {
    if (visible) updateText(ad);
    return;
  }
  shown = ad;
  els.media.replaceChildren(createMedia(ad));
  updateText(ad);
}

function updateText(ad) {
  setText(els.sponsor, ad.sponsorName);
  show(els.sponsor, ad.sponsorName);
  setText(els.title, ad.title);
  setAttr(els.title, 'title', ad.title || null);
  setText(els.subtitle, ad.subtitle);
  show(els.subtitle, ad.subtitle);
  setText(els.ctaText, ad.ctaLabel.trim() || 'Learn More');
  setAttr(els.cta, 'href', ad.clickUrl);
}
