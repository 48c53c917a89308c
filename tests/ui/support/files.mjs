// Files the station writes, as a test looks for them.

import { readdir } from 'node:fs/promises';
import path from 'node:path';

/**
 * Every file below `dir`, at any depth; none when `dir` cannot be read.
 * @param {string} dir
 * @returns {Promise<string[]>}
 */
export async function filesUnder(dir) {
  let found = [];
  let entries;
  try {
    entries = await readdir(dir, { withFileTypes: true });
  } catch {
    return found;
  }
  for (const entry of entries) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found = found.concat(await filesUnder(full));
    else found.push(full);
  }
  return found;
}
