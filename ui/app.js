// The scanning screen: mounts every area, runs the first refresh and follows the station.

import { invoke } from './bridge.js';
import { followStation, refresh } from './actions.js';
import { errorText } from './model.js';
import { changed, state } from './store.js';
import * as scanScreen from './scan-screen.js';
import * as preview from './preview.js';
import * as batchForm from './batch-form.js';
import * as bookletList from './booklet-list.js';
import * as rollCall from './roll-call.js';
import * as panels from './panels.js';
import * as sponsored from './sponsored.js';
import * as problems from './problems.js';

const TITLE = 'Quorvane Vision — Offline Exam Digitization';

async function load() {
  document.title = TITLE;
  for (const area of [scanScreen, problems, batchForm, bookletList, rollCall, preview, panels, sponsored]) area.mount();
  changed();
  // Listen first, so that nothing pushed while the first reads are answered is missed.
  followStation();
  try {
    state.station = await invoke('get_station_info');
    state.form.watchDir = state.station.defaultWatchDir;
    state.form.outputDir = state.station.defaultOutputDir;
  } catch (failure) {
    state.error = errorText(failure);
  }
  await refresh();
  state.loaded = true;
  document.body.dataset.state = 'ready';
  changed();
}

load();
