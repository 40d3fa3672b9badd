// Shared pieces of the browser suite: the harness process, a loopback update manifest so the
// start-up check never leaves the machine, Debian's Chromium through playwright-core, and
// direct bridge calls for arranging state behind the page's back.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const harnessPath = process.env.KESTROVA_HARNESS ?? path.join(repoRoot, 'build', 'kestrova-harness');
/** The harness stamped with a later version (99.1.0), which the update tests publish as a release. */
export const nextHarnessPath = path.join(path.dirname(harnessPath), 'kestrova-harness-next');
export const screenshotDir = path.join(repoRoot, 'build', 'screenshots');

const requireFromFrontend = createRequire(path.join(repoRoot, 'frontend', 'package.json'));
const { chromium } = requireFromFrontend('playwright-core');

const STARTUP_TIMEOUT_MS = 20_000;

/** The patterns of tests/support/program_variables.txt: the variables that change what the program does. */
const programVariables = readFileSync(path.join(repoRoot, 'tests', 'support', 'program_variables.txt'), 'utf8')
  .split('\n')
  .filter((line) => line && !line.startsWith('#'));
const isProgramVariable = (name) =>
  programVariables.some((p) => (p.endsWith('*') ? name.startsWith(p.slice(0, -1)) : name === p));

/**
 * The environment of a program the suite starts: this process's without the variables that change
 * what the program does, so that a caller's settings change no result, then `own`.
 */
export function programEnv(own = {}) {
  const inherited = Object.fromEntries(Object.entries(process.env).filter(([name]) => !isProgramVariable(name)));
  return { ...inherited, ...own };
}

/**
 * The draw sources every harness of the suite starts with: after 21:30 Beijing time the core
 * fetches draws by itself, and on this table it asks a closed port on 127.0.0.1 and nothing else.
 */
export const drawSourcesFile = path.join(repoRoot, 'tests', 'fixtures', 'draw_sources_loopback.json');

/** A tiny HTTP server on 127.0.0.1; `handler(req, res, body)`; resolves once listening. */
export async function startLoopbackServer(handler) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      handler(req, res, body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

/** A manifest server answering `manifest()` as JSON; the function may change between calls. */
export async function startManifestServer(manifest) {
  return startLoopbackServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(manifest()));
  });
}

/**
 * Starts the harness on a fresh database. Options: `env` (extra variables), `manifest`
 * (a function giving the update manifest; by default the running version is current),
 * `beforeStart({env, dbPath})` (runs before the process starts), `program` (another harness
 * executable, such as a copy that an update may replace).
 */
export async function startHarness(options = {}) {
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'kestrova-e2e-'));
  const homeDir = path.join(dataDir, 'home');
  mkdirSync(homeDir);
  const manifestServer = await startManifestServer(
    options.manifest ?? (() => ({ version: '0.1.2', minSupportedVersion: '0.0.0' })),
  );
  const env = programEnv({
    HOME: homeDir,
    KESTROVA_DB_PATH: path.join(dataDir, 'k.db'),
    KESTROVA_CLOUD_HTTP_OFFLINE: '1',
    KESTROVA_UPDATER_ENDPOINT: `${manifestServer.url}/api/v1/updates/latest.json?target={{target}}`,
    KESTROVA_DRAW_SOURCES: drawSourcesFile,
    ...options.env,
  });
  // A chance to arrange the database before the core reads it at start-up.
  if (options.beforeStart) await options.beforeStart({ env, dbPath: env.KESTROVA_DB_PATH });
  const child = spawn(options.program ?? harnessPath, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`harness printed no URL in time:\n${output}`)), STARTUP_TIMEOUT_MS);
    const onData = (chunk) => {
      output += chunk.toString('utf8');
      const match = /^KESTROVA_HARNESS_URL=(\S+)$/m.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => {
      output += chunk.toString('utf8');
    });
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`harness exited early (${code ?? signal}):\n${output}`));
    });
  });
  child.removeAllListeners('exit');
  const parsed = new URL(url);
  const token = parsed.searchParams.get('token') ?? '';
  const origin = parsed.origin;

  /** Calls a command directly; resolves with the envelope {ok, value|error}. */
  async function call(command, payload = {}) {
    const response = await fetch(`${origin}/ipc/${command}`, {
      method: 'POST',
      headers: { 'X-Kestrova-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify(payload),
    });
    return { status: response.status, ...(await response.json()) };
  }

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    await manifestServer.close();
    rmSync(dataDir, { recursive: true, force: true });
  }

  return { url, origin, token, dataDir, homeDir, env, call, stop, manifestServer, output: () => output };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/**
 * The set-up a browser suite shares: before its tests a harness (`harness`: the options of
 * `startHarness`, or a function giving them when the tests begin) and a browser start; after
 * them the browser closes, the harness stops and `cleanup` runs. `ready({ harness, browser })`
 * hands both to the suite once they are up and arranges whatever else it needs.
 */
export function useBrowserSuite({ harness: options = {}, ready, cleanup } = {}) {
  let harness;
  let browser;
  before(async () => {
    harness = await startHarness(typeof options === 'function' ? options() : options);
    browser = await launchBrowser();
    await ready?.({ harness, browser });
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
    await cleanup?.();
  });
}

/** A 1280×800 page that records console lines and page errors. */
export async function openPage(browser, url, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN', ...contextOptions });
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (msg) => consoleLines.push(`${msg.type()}: ${msg.text()}`));
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await page.goto(url);
  return { context, page, consoleLines, pageErrors };
}

export function screenshotPath(name) {
  mkdirSync(screenshotDir, { recursive: true });
  return path.join(screenshotDir, name);
}

/** Records every bridge call the page makes: [{command, payload}] in order. */
export function recordCommands(page) {
  const calls = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (request.method() === 'POST' && url.pathname.startsWith('/ipc/')) {
      let payload;
      try {
        payload = JSON.parse(request.postData() ?? '{}');
      } catch {
        payload = request.postData();
      }
      calls.push({ command: decodeURIComponent(url.pathname.slice(5)), payload });
    }
  });
  return {
    calls,
    of: (command) => calls.filter((c) => c.command === command),
  };
}

/** The grid cell of a number. */
export const cell = (page, n) => page.getByRole('button', { name: `号码 ${String(n).padStart(2, '0')}`, exact: true });

/** Waits until `locator` holds an element whose text is exactly `text`. */
export async function waitText(locator, text, timeout = 10_000) {
  await locator.getByText(text, { exact: true }).first().waitFor({ timeout });
}

/** Opens the page and waits until the day's session is on screen. */
export async function openSession(browser, url, contextOptions) {
  const opened = await openPage(browser, url, contextOptions);
  await opened.page.getByText('UI-SMOKE-01', { exact: true }).waitFor({ timeout: 15_000 });
  return opened;
}

/** Runs SQL against a database file with whichever SQLite client this machine has. */
export function runSql(dbPath, sql) {
  const cli = spawnSync('sqlite3', [dbPath, sql], { encoding: 'utf8' });
  if (!cli.error) {
    if (cli.status !== 0) throw new Error(`sqlite3 failed: ${cli.stderr}`);
    return cli.stdout;
  }
  const py = spawnSync(
    'python3',
    ['-c', 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript(sys.argv[2]); c.commit()', dbPath, sql],
    { encoding: 'utf8' },
  );
  if (py.error || py.status !== 0) throw new Error(`no SQLite client could run the statement: ${py.stderr ?? py.error}`);
  return py.stdout;
}

/** Creates and migrates the database file the way the program does at start-up. */
export function migrateDatabase(env) {
  const run = spawnSync(harnessPath, ['--invoke', 'cmd_get_app_version', '{}'], { env, encoding: 'utf8', timeout: 15_000 });
  if (run.status !== 0) throw new Error(`could not prepare the database: ${run.stderr}`);
}

