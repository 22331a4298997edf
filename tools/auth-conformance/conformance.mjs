// Drives the dev backend's auth API with the hosted service's official client SDK
// (@supabase/auth-js, pinned by package-lock.json): what the SDK sends and how it reads the
// answers is what the real service is built for, so a difference shows up here as a failure.
//
// Usage: node conformance.mjs <path of merlon_devbackend.py> <seed file>
// Starts its own dev backend on 127.0.0.1 (free port, temporary data folder), ends it by its
// PID, and prints one line per check. Exit status 0 when every check passed.
import { GoTrueClient, isAuthApiError, isAuthSessionMissingError } from '@supabase/auth-js';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const [script, seed] = process.argv.slice(2);
if (!script || !seed) {
  console.error('usage: node conformance.mjs <merlon_devbackend.py> <seed.json>');
  process.exit(2);
}

const DEMO = { email: 'demo@merlon.test', password: 'merlon-demo-2026' };
const ANON = randomBytes(12).toString('hex');
const ADMIN = randomBytes(12).toString('hex');
const VERSION_HEADER = 'X-Supabase-Api-Version';
const START_DEADLINE_MS = 60_000;

// ---- the dev backend, as a child process of this test

function startBackend(dataDir) {
  const child = spawn('python3', [script, '--port', '0', '--anon-key', ANON, '--admin-token', ADMIN,
    '--seed', seed, '--data-dir', dataDir, '--refresh-token-reuse-interval', '0'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the dev backend did not start in time')), START_DEADLINE_MS);
    child.on('exit', (code) => reject(new Error(`the dev backend ended at start (status ${code})`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^READY port=(\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, base: `http://127.0.0.1:${m[1]}` });
      }
    });
  });
}

function stopBackend(child) {
  if (child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    process.kill(child.pid, 'SIGTERM');
  });
}

// ---- helpers

function memoryStorage() {
  const items = new Map();
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => { items.set(k, v); },
    removeItem: (k) => { items.delete(k); },
  };
}

// A client as an application builds it; `fetch` may be replaced to see or change requests.
function client(base, { apikey = ANON, fetch } = {}) {
  return new GoTrueClient({
    url: `${base}/auth/v1`,
    headers: apikey ? { apikey } : {},
    storage: memoryStorage(),
    persistSession: true,
    autoRefreshToken: false,
    detectSessionInUrl: false,
    ...(fetch ? { fetch } : {}),
  });
}

// A fetch that drops the API version header: the client of an older SDK, answered in the
// legacy error form.
const legacyFetch = (input, init = {}) => {
  const headers = new Headers(init.headers);
  headers.delete(VERSION_HEADER);
  return fetch(input, { ...init, headers });
};

async function admin(base, path, body) {
  const response = await fetch(`${base}${path}`, {
    method: 'POST',
    headers: { 'x-dev-admin': ADMIN, 'content-type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  });
  assert.equal(response.status, 200, `admin ${path}`);
}

function expectApiError(error, status, code, message) {
  assert.ok(isAuthApiError(error), `expected an AuthApiError, got ${error && error.name}: ${error && error.message}`);
  assert.equal(error.status, status);
  assert.equal(error.code, code);
  if (message !== undefined) assert.equal(error.message, message);
}

// ---- the checks

const checks = [];
const check = (name, run) => checks.push({ name, run });

check('sign in answers a session the SDK accepts', async (base) => {
  const auth = client(base);
  const { data, error } = await auth.signInWithPassword(DEMO);
  assert.equal(error, null);
  const { session, user } = data;
  assert.equal(session.token_type, 'bearer');
  assert.ok(session.access_token && session.refresh_token);
  assert.ok(session.expires_in > 0 && session.expires_at > 0);
  assert.equal(user.email, DEMO.email);
  // The service's timestamp form: a fraction without trailing zeros, or none.
  assert.match(user.last_sign_in_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,5}[1-9])?Z$/);
  const stored = await auth.getSession();
  assert.equal(stored.data.session.access_token, session.access_token);
});

check('wrong password and unknown e-mail are refused alike', async (base) => {
  for (const credentials of [{ ...DEMO, password: 'wrong' }, { email: 'nobody@merlon.test', password: 'x' }]) {
    for (const fetch of [undefined, legacyFetch]) {
      const { data, error } = await client(base, { fetch }).signInWithPassword(credentials);
      assert.equal(data.session, null);
      expectApiError(error, 400, 'invalid_credentials', 'Invalid login credentials');
    }
  }
});

check('a missing apikey is refused before the service', async (base) => {
  const { error } = await client(base, { apikey: null }).signInWithPassword(DEMO);
  assert.equal(error.status, 401);
  assert.equal(error.message, 'No API key found in request');
});

check('getUser with the session, and 403 bad_jwt for a bad token', async (base) => {
  const auth = client(base);
  const { data: signedIn } = await auth.signInWithPassword(DEMO);
  const { data, error } = await auth.getUser();
  assert.equal(error, null);
  assert.equal(data.user.id, signedIn.user.id);
  for (const jwt of ['garbage', `${signedIn.session.access_token}x`]) {
    const bad = await auth.getUser(jwt);
    expectApiError(bad.error, 403, 'bad_jwt');
  }
});

check('refresh rotates the refresh token', async (base) => {
  const auth = client(base);
  const { data: first } = await auth.signInWithPassword(DEMO);
  const { data, error } = await auth.refreshSession();
  assert.equal(error, null);
  assert.notEqual(data.session.refresh_token, first.session.refresh_token);
  assert.notEqual(data.session.access_token, first.session.access_token);
  assert.equal((await auth.getUser()).data.user.id, first.user.id);
});

check('refreshing with the parent of the active token gives the active session', async (base) => {
  const auth = client(base);
  const { data: first } = await auth.signInWithPassword(DEMO);
  const { data: second } = await auth.refreshSession();
  const again = await client(base).refreshSession({ refresh_token: first.session.refresh_token });
  assert.equal(again.error, null);
  assert.equal(again.data.session.refresh_token, second.session.refresh_token);
  assert.equal((await auth.getUser(again.data.session.access_token)).error, null);
});

check('an older revoked token is refused and revokes the whole session', async (base) => {
  const auth = client(base);
  const { data: first } = await auth.signInWithPassword(DEMO);
  await auth.refreshSession();
  const { data: third } = await auth.refreshSession();
  const reused = await client(base).refreshSession({ refresh_token: first.session.refresh_token });
  expectApiError(reused.error, 400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
  const active = await client(base).refreshSession({ refresh_token: third.session.refresh_token });
  expectApiError(active.error, 400, 'refresh_token_already_used');
  const user = await auth.getUser(third.session.access_token);
  assert.ok(isAuthSessionMissingError(user.error), `got ${user.error && user.error.name}`);
});

check('sign-out ends the session; the SDK ignores the answer for an ended one', async (base) => {
  const auth = client(base);
  const { data } = await auth.signInWithPassword(DEMO);
  assert.equal((await auth.signOut({ scope: 'local' })).error, null);
  assert.equal((await auth.getSession()).data.session, null);
  const ended = await auth.getUser(data.session.access_token);
  assert.ok(isAuthSessionMissingError(ended.error), `got ${ended.error && ended.error.name}`);
  const refresh = await client(base).refreshSession({ refresh_token: data.session.refresh_token });
  expectApiError(refresh.error, 400, 'refresh_token_not_found');
  // A second sign-out with the ended session's token: 403 session_not_found, which the SDK drops.
  const raw = await fetch(`${base}/auth/v1/logout?scope=local`, {
    method: 'POST',
    headers: { apikey: ANON, authorization: `Bearer ${data.session.access_token}`, [VERSION_HEADER]: '2024-01-01' },
  });
  assert.equal(raw.status, 403);
  assert.equal(raw.headers.get(VERSION_HEADER), '2024-01-01');
  assert.deepEqual(await raw.json(),
    { code: 'session_not_found', message: 'Session from session_id claim in JWT does not exist' });
});

check('refresh refusals the client classifies, in both error forms', async (base) => {
  const cases = [
    ['over_request_rate_limit', 429, 'Request rate limit reached'],
    ['session_not_found', 400, undefined],
    ['session_expired', 400, 'Invalid Refresh Token: Session Expired'],
    ['user_banned', 400, 'Invalid Refresh Token: User Banned'],
    ['made_up_code', 418, 'Something else'],
  ];
  for (const [code, status, message] of cases) {
    for (const fetch of [undefined, legacyFetch]) {
      const auth = client(base, { fetch });
      const { data } = await auth.signInWithPassword(DEMO);
      await admin(base, '/_dev/fault', {
        mode: 'auth_error', error_code: code, paths: ['/auth/v1/token'], count: 1,
        ...(code === 'made_up_code' ? { status, message } : {}),
      });
      const { error } = await auth.refreshSession();
      if (code === 'session_not_found') {
        // The SDK turns this code into its own "session missing" error.
        assert.ok(isAuthSessionMissingError(error), `${code}: got ${error && error.name}`);
      } else {
        expectApiError(error, status, code, message);
      }
      // The fault was used up: the session's own token still refreshes.
      const retry = await client(base).refreshSession({ refresh_token: data.session.refresh_token });
      assert.equal(retry.error, null, `${code}: ${retry.error && retry.error.message}`);
    }
  }
});

// ---- run

const dataDir = mkdtempSync(join(tmpdir(), 'merlon-auth-conformance-'));
let backend;
let failed = 0;
try {
  backend = await startBackend(dataDir);
  for (const { name, run } of checks) {
    try {
      await run(backend.base);
      console.log(`ok - ${name}`);
    } catch (e) {
      failed += 1;
      console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split('\n').join('\n  ')}`);
    }
  }
} finally {
  if (backend) await stopBackend(backend.child);
  rmSync(dataDir, { recursive: true, force: true });
}
console.log(failed ? `${failed} of ${checks.length} checks failed` : `all ${checks.length} checks passed`);
process.exit(failed ? 1 : 0);
