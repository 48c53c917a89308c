// A cover held for its roll number in a real station, as after a restart: a roll-number batch
// (3 main pages) recorded with an open state that holds the cover and its alert, then resumed.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';

import { insertBatch, nowText, query, sqlLiteral } from './db.mjs';
import { dropPage } from './pages.mjs';
import { invoke } from './station.mjs';

/**
 * Records the batch `name` in `station` with a cover page (its code `code`) held because its
 * roll number `read` is in doubt, the alert saying `message` with `rollLineImage` and, when
 * given, the closest `candidates` ({rollNumber, name}) on the cover and its alert. Runs
 * `beforeResume(batchId)` (to attach a candidate list, say), resumes the batch and returns
 * its id and the resumed snapshot.
 */
export async function resumeWithHeldCover(station, {
  name, code, read, message, rollLineImage = null, candidates, beforeResume = async () => {},
}) {
  const watchDir = path.join(station.dir, 'watch');
  await mkdir(watchDir, { recursive: true });
  const batchId = await insertBatch(station.dataDir, {
    name, namingMode: 'roll_number', watchDir, outputDir: path.join(station.dir, 'out'), mainPages: 3,
  });
  await beforeResume(batchId);
  const cover = await dropPage(watchDir, 'cover', code);
  const offered = candidates ? { rollNumberCandidates: candidates } : {};
  const state = {
    scanMode: 'with_count', namingMode: 'roll_number', sequencePrefix: 'BOOKLET-', sequenceNext: 1,
    mainPages: 3, supplementaryPages: 1, manualRollNumber: null, openBooklet: null,
    heldPage: {
      id: 'held-cover', pageIndex: 0, sourcePath: cover, detectedBarcode: null, detectedBarcodeType: null,
      detectedRollNumber: read, rollNumberUncertain: true, isBlank: false, capturedAt: nowText(), sha256: '',
      ...offered,
    },
    driftAlert: {
      kind: 'uncertain_roll_number', message, expectedPages: 3, actualPages: 0,
      incomingBarcode: read, incomingPagePath: cover, rollLineImage, ...offered,
    },
    bookletCounter: 0,
    waitingPages: [],
  };
  await query(station.dataDir,
    'INSERT INTO open_batches (batch_id, version, state, pages_waiting, updated_at) VALUES ' +
    `(${sqlLiteral(batchId)}, 1, ${sqlLiteral(JSON.stringify(state))}, 1, ${sqlLiteral(nowText())});`);
  const resumed = await invoke(station, 'resume_batch_watch', { batchId });
  return { batchId, resumed };
}
