// The page's one state object and the redraw that follows every change of it.
//
// Screen areas register a render function with onRender(); whoever changes `state` calls
// changed(), and every area redraws once, from the whole state, before the browser paints.
// Areas update their elements in place, so a redraw never takes the focus or the caret away.

import { previewMode } from './bridge.js';
import { initialForm, initialSnapshot } from './model.js';
import { PRESET_SERVERS } from './settings.js';

export const state = {
  previewMode,
  loaded: false, // the first refresh has been answered (or has failed)
  connected: false, // the event stream is open
  station: { version: '', window: false, defaultWatchDir: '', defaultOutputDir: '' },

  snapshot: initialSnapshot(),
  error: null, // text of the last failed load or start
  notice: null, // text of the last success notice
  selectedPreviewPageId: null, // a clicked thumbnail; null follows the newest page
  zoomed: false,
  manualName: '',

  form: initialForm(),
  batches: [],
  selectedBatchId: null,
  booklets: [],
  listFilter: 'all',

  notices: [], // the station's notices not dismissed yet, newest first
  noticesSupported: null, // null until list_notices answers; false for a station without notices
  problemsOpen: false, // the problems panel is unfolded
  dismissing: new Set(), // ids of notices whose dismiss_notice is on its way
  retrying: new Set(), // ids of unsaved booklets whose retry_commit is on its way
  fixing: new Set(), // ids of written booklets whose rename, set aside or restore is on its way

  // The roll call of the watched batch's candidate list, as get_roll_call last answered it:
  // `key` names the batch and counts the rows were read for (rollCallKey), null without a list.
  rollCall: { key: null, batchId: null, rows: null },
  offListRoll: null, // a typed roll number off the list, shown once; a second Enter uses it
  candidateListPath: '', // the roll-call panel's file field
  attachingList: false, // a set_candidate_list is on its way

  pairing: null, // PairingStatus of the last refresh
  profiles: [], // encryption profiles, newest import first
  serverUrl: PRESET_SERVERS[0].baseUrl,
  apiKey: '',
};

const renderers = [];
let scheduled = false;
let waiting = []; // resolvers of rendered(), called after the next redraw

/** Adds an area's render function; it runs after every change. */
export function onRender(render) {
  renderers.push(render);
}

function renderAll() {
  scheduled = false;
  for (const render of renderers) {
    try {
      render(state);
    } catch (failure) {
      console.error('render failed', failure);
    }
  }
  const done = waiting;
  waiting = [];
  for (const resolve of done) resolve();
}

/** Schedules one redraw of every area for the changes made in this turn. */
export function changed() {
  if (scheduled) return;
  scheduled = true;
  queueMicrotask(renderAll);
}

/**
 * Resolves once the screen shows the state as it is now: after the redraw that changes made
 * so far have scheduled, at once when none is pending.
 */
export function rendered() {
  if (!scheduled) return Promise.resolve();
  return new Promise((resolve) => waiting.push(resolve));
}
