// Rows written into (and read from) a station's database, DIR/scanner.db, with the sqlite3
// command-line program, while the station runs: it keeps the file in WAL mode, so both may
// use it at once. Fields are given by the JSON names the station uses for its records
// (watchDir, mainPages, …); an unknown field is an error. Every value reaches SQL only as a
// literal made by sqlLiteral().
//
//   const batchId = await insertBatch(station.dataDir, { name: 'Morning', watchDir, outputDir });
//   await insertBooklet(station.dataDir, { batchId, identifier: 'QV-000123', status: 'complete' });
//   const rows = await query(station.dataDir, 'SELECT identifier, status FROM booklets');
//
// The station reads these tables when a command asks for them (list_batches, …); what it
// keeps in memory, such as the batch being watched, does not change by itself.

import { execFile } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import path from 'node:path';

const SQLITE3 = '/usr/bin/sqlite3';

/**
 * `value` as an SQL literal: text in single quotes with each quote doubled, integers and other
 * finite numbers as digits, booleans as 1 and 0, null and undefined as NULL. Anything else
 * (and text holding a NUL character) is refused.
 */
export function sqlLiteral(value) {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'boolean') return value ? '1' : '0';
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new Error(`not a finite number: ${value}`);
    return String(value);
  }
  if (typeof value === 'string') {
    if (value.includes('\0')) throw new Error('text with a NUL character');
    return `'${value.replaceAll("'", "''")}'`;
  }
  throw new Error(`no SQL literal for ${typeof value}`);
}

/** The current time as the station writes it: RFC 3339 in UTC with "+00:00". */
export function nowText(date = new Date()) {
  const iso = date.toISOString(); // 2026-12-13T09:53:55.123Z
  return iso.replace(/\.000Z$/, '+00:00').replace(/Z$/, '+00:00');
}

function databasePath(dataDir) {
  return path.join(dataDir, 'scanner.db');
}

// Runs `sql` (trusted text, values already literals) on the station's database and returns
// what sqlite3 printed. Waits up to 10 s for the station's locks.
function sqlite(dataDir, sql, { json = false } = {}) {
  const script = `.bail on\n.timeout 10000\nPRAGMA foreign_keys = ON;\n${sql}\n`;
  const args = json ? ['-json', databasePath(dataDir)] : [databasePath(dataDir)];
  return new Promise((resolve, reject) => {
    const child = execFile(SQLITE3, args, { timeout: 30_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`sqlite3 failed: ${stderr || error.message}\nSQL: ${sql}`));
      else resolve(stdout);
    });
    child.stdin.end(script);
  });
}

/**
 * Runs a statement written by the test itself (no outside text pasted in: build values with
 * sqlLiteral()) and returns the result rows as objects keyed by column name.
 *
 * @param {string} dataDir the station's data folder
 * @param {string} sql
 * @returns {Promise<object[]>}
 */
export async function query(dataDir, sql) {
  const out = await sqlite(dataDir, sql, { json: true });
  return out.trim() === '' ? [] : JSON.parse(out);
}

// Inserts one row built from `fields` (JSON names) over `defaults`, with the column of each
// name taken from `columns`; returns the row.
async function insertRow(dataDir, table, columns, defaults, fields) {
  for (const name of Object.keys(fields)) {
    if (!Object.hasOwn(columns, name)) throw new Error(`${table} has no field ${name}`);
  }
  const row = { ...defaults, ...fields };
  const names = Object.keys(row).filter((name) => row[name] !== undefined);
  const sql =
    `INSERT INTO ${table} (${names.map((name) => columns[name]).join(', ')}) ` +
    `VALUES (${names.map((name) => sqlLiteral(row[name])).join(', ')});`;
  await sqlite(dataDir, sql);
  return row;
}

const BATCH_COLUMNS = {
  id: 'id',
  name: 'name',
  watchDir: 'watch_dir',
  outputDir: 'output_dir',
  questionPaperId: 'question_paper_id',
  scanningCenterId: 'scanning_center_id',
  scanMode: 'scan_mode',
  namingMode: 'naming_mode',
  sequencePrefix: 'sequence_prefix',
  sequenceNext: 'sequence_next',
  mainPages: 'main_pages',
  supplementaryPages: 'supplementary_pages',
  jpegDpi: 'jpeg_dpi',
  jpegQuality: 'jpeg_quality',
  outputFormat: 'output_format',
  encryptionKeyId: 'encryption_key_id',
  status: 'status',
  createdAt: 'created_at',
};

/**
 * Inserts a batch and returns its id. Required by the table and filled in when not given:
 * id (a fresh UUID), name 'Batch A', watchDir and outputDir (`watch` and `out` beside the data
 * folder, not made), mainPages 2, supplementaryPages 1, createdAt now. The other columns take
 * the table's defaults (status 'active', outputFormat 'pdf', …) unless given.
 *
 * @param {string} dataDir the station's data folder
 * @param {object} [fields] { id, name, watchDir, outputDir, questionPaperId, scanningCenterId,
 *   scanMode, namingMode, sequencePrefix, sequenceNext, mainPages, supplementaryPages, jpegDpi,
 *   jpegQuality, outputFormat, encryptionKeyId, status, createdAt }
 * @returns {Promise<string>}
 */
export async function insertBatch(dataDir, fields = {}) {
  const parent = path.dirname(path.resolve(dataDir));
  const row = await insertRow(dataDir, 'batches', BATCH_COLUMNS, {
    id: randomUUID(),
    name: 'Batch A',
    watchDir: path.join(parent, 'watch'),
    outputDir: path.join(parent, 'out'),
    mainPages: 2,
    supplementaryPages: 1,
    createdAt: nowText(),
  }, fields);
  return row.id;
}

const BOOKLET_COLUMNS = {
  id: 'id',
  batchId: 'batch_id',
  identifier: 'identifier',
  idType: 'id_type',
  rollNumber: 'roll_number',
  barcodeData: 'barcode_data',
  mainPages: 'main_pages',
  supplementaryCount: 'supplementary_count',
  supplementaryPages: 'supplementary_pages',
  expectedPages: 'expected_pages',
  actualPages: 'actual_pages',
  outputFormat: 'output_format',
  encryptionKeyId: 'encryption_key_id',
  status: 'status',
  quarantineReason: 'quarantine_reason',
  pdfPath: 'pdf_path',
  sha256: 'sha256',
  fileSizeBytes: 'file_size_bytes',
  remoteSheetId: 'remote_sheet_id',
  syncAttempts: 'sync_attempts',
  lastSyncError: 'last_sync_error',
  createdAt: 'created_at',
  updatedAt: 'updated_at',
};

/**
 * Inserts a booklet of an existing batch and returns its id. `batchId` is required (the table
 * refers to batches). Filled in when not given: id (a fresh UUID), identifier 'BOOKLET-0001',
 * mainPages 2, expectedPages mainPages + supplementaryCount × supplementaryPages (with the
 * table's defaults 0 and 4 for those two), createdAt and updatedAt now. The other columns take
 * the table's defaults (status 'scanning', idType 'manual', …) unless given.
 *
 * @param {string} dataDir the station's data folder
 * @param {object} fields { batchId, id, identifier, idType, rollNumber, barcodeData, mainPages,
 *   supplementaryCount, supplementaryPages, expectedPages, actualPages, outputFormat,
 *   encryptionKeyId, status, quarantineReason, pdfPath, sha256, fileSizeBytes, remoteSheetId,
 *   syncAttempts, lastSyncError, createdAt, updatedAt }
 * @returns {Promise<string>}
 */
export async function insertBooklet(dataDir, fields) {
  if (!fields?.batchId) throw new Error('insertBooklet needs a batchId');
  const mainPages = fields.mainPages ?? 2;
  const expectedPages =
    mainPages + (fields.supplementaryCount ?? 0) * (fields.supplementaryPages ?? 4);
  const now = nowText();
  const row = await insertRow(dataDir, 'booklets', BOOKLET_COLUMNS, {
    id: randomUUID(),
    identifier: 'BOOKLET-0001',
    mainPages,
    expectedPages,
    createdAt: now,
    updatedAt: now,
  }, fields);
  return row.id;
}
