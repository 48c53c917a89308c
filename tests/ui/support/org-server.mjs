// A stand-in for the organisation's API on 127.0.0.1 (node:http). It answers
// GET /v1/scanner/bootstrap with bootstrapReply() until told otherwise, answers every other
// route only when scripted, and records every request.
//
//   const org = await startOrgServer();
//   await invoke(station, 'pair_station', { apiBaseUrl: org.url, apiKey: 'qv_test_key' });
//   org.answer('GET', BOOTSTRAP_PATH, { status: 401, body: 'invalid API key' }); // next pairing fails
//   await org.stop();

import http from 'node:http';

export const BOOTSTRAP_PATH = '/v1/scanner/bootstrap';

/**
 * A bootstrap reply the station accepts: every member it requires, with two question papers
 * and two scanning centres. `overrides` replace top-level members (undefined removes one).
 *
 * @param {object} [overrides]
 */
export function bootstrapReply(overrides = {}) {
  const reply = {
    ok: true,
    org: { orgId: 'org-1', name: 'Northern Board', isBoard: true, studentNameSource: 'roster' },
    boundScanningCenterId: 'c-1',
    scanningCenters: [
      { id: 'c-1', name: 'Alpha Hall', code: 'AH' },
      { id: 'c-2', name: 'Zeta Hall', code: 'ZH' },
    ],
    questionPapers: [
      { id: 'p-1', title: 'Chemistry', subjectCode: 'CHE', subjectName: 'Chemistry', className: '12', paperSet: 'A' },
      { id: 'p-2', title: 'Physics', subjectCode: 'PHY', subjectName: 'Physics', className: '12', paperSet: 'B' },
    ],
    maxPdfBytes: 52428800,
    maxBatchSize: 25,
  };
  for (const [key, value] of Object.entries(overrides)) {
    if (value === undefined) delete reply[key];
    else reply[key] = value;
  }
  return reply;
}

/**
 * Starts the stand-in on a free port of 127.0.0.1.
 *
 * @param {{ bootstrap?: object }} [options] the bootstrap reply's body (default bootstrapReply())
 * @returns {Promise<OrgServer>} with these members:
 *   url        'http://127.0.0.1:PORT', the apiBaseUrl to pair with
 *   port
 *   requests   every request so far, in order: { method, path, query, headers, body }
 *              (headers with lower-case names, body as text)
 *   answer(method, path, reply)  scripts the route `method path` (path without query):
 *              reply = { status = 200, body = '' (an object is sent as JSON),
 *                        contentType (default JSON for objects, else text/plain),
 *                        headers = {}, delayMs = 0 }
 *              Replies queue up per route; each request takes the next one, and the last
 *              one taken is sent again once the queue is empty. Unscripted routes answer 404.
 *   stop()     closes the server and every open connection
 */
export async function startOrgServer({ bootstrap = bootstrapReply() } = {}) {
  const routes = new Map(); // 'METHOD path' -> { pending: [], last }
  const requests = [];
  const timers = new Set();

  function answer(method, path, reply = {}) {
    const key = `${method.toUpperCase()} ${path}`;
    if (!routes.has(key)) routes.set(key, { pending: [], last: null });
    routes.get(key).pending.push(reply);
  }
  // The bootstrap reply stands until a scripted one is taken.
  routes.set(`GET ${BOOTSTRAP_PATH}`, { pending: [], last: { body: bootstrap } });

  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const url = new URL(request.url, 'http://127.0.0.1');
      requests.push({
        method: request.method,
        path: url.pathname,
        query: url.search,
        headers: { ...request.headers },
        body: Buffer.concat(chunks).toString('utf8'),
      });
      const route = routes.get(`${request.method} ${url.pathname}`);
      if (!route) {
        response.writeHead(404, { 'Content-Type': 'text/plain' });
        response.end(`no scripted answer for ${request.method} ${url.pathname}`);
        return;
      }
      if (route.pending.length > 0) route.last = route.pending.shift();
      const reply = route.last;
      const send = () => {
        const isText = typeof reply.body === 'string' || reply.body === undefined;
        const body = isText ? (reply.body ?? '') : JSON.stringify(reply.body);
        const contentType = reply.contentType ?? (isText ? 'text/plain' : 'application/json');
        response.writeHead(reply.status ?? 200, { 'Content-Type': contentType, ...(reply.headers ?? {}) });
        response.end(body);
      };
      if (reply.delayMs > 0) {
        const timer = setTimeout(() => {
          timers.delete(timer);
          send();
        }, reply.delayMs);
        timers.add(timer);
      } else {
        send();
      }
    });
  });
  server.keepAliveTimeout = 1000;

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    url: `http://127.0.0.1:${port}`,
    port,
    requests,
    answer,
    async stop() {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
