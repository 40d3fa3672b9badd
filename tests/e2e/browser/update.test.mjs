import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  harnessPath,
  launchBrowser,
  nextHarnessPath,
  openPage,
  openSession,
  recordCommands,
  repoRoot,
  screenshotPath,
  startHarness,
  waitText,
} from './support.mjs';

describe('the version gate', () => {
  let harness;
  let browser;
  let minimum = '99.0.0';

  before(async () => {
    harness = await startHarness({ manifest: () => ({ version: '99.1.0', minSupportedVersion: minimum }) });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
  });

  test('a blocked version shows only the forced-update screen and checks again until unblocked', async () => {
    const { page, context } = await openPage(browser, 'about:blank');
    try {
      const log = recordCommands(page);
      await page.goto(harness.url);
      await waitText(page.locator('main'), '当前客户端版本已停止支持');
      await waitText(page.locator('main'), '强制更新');
      await waitText(page.locator('main'), '99.0.0');
      await waitText(page.locator('main'), '更新未完成，系统将在 5 秒后自动重试，无需手动操作。');
      // The manifest names no package for this platform, so the updater's check fails.
      await waitText(
        page.locator('main'),
        '当前版本低于最低支持版本，且检查更新失败：release 99.1.0 has no package for linux-x86_64',
      );
      assert.equal(await page.getByText('Kestrova助手').count(), 0, 'the main screen is drawn behind the gate');

      // The check repeats on its own; the session waits behind the gate. The settings read,
      // which changes nothing, goes out beside each check, never more often.
      await waitForCalls(log, 'cmd_run_startup_update_check', 2, 15_000);
      assert.ok(log.of('cmd_get_settings').length <= log.of('cmd_run_startup_update_check').length);
      assert.deepEqual(log.of('cmd_start_new_session'), []);

      minimum = '0.0.1';
      await page.getByText('UI-SMOKE-01', { exact: true }).waitFor({ timeout: 15_000 });
      assert.equal(log.of('cmd_start_new_session').length, 1);
    } finally {
      await context.close();
    }
  });
});

describe('the manual update check in the settings dialog', () => {
  const cases = [
    {
      name: 'no newer release',
      env: {},
      notice: '当前已是最新版本(0.1.2)',
    },
    {
      name: 'the update server cannot be reached',
      // A closed loopback port: the start-up check passes (it fails open), the manual one fails.
      env: { KESTROVA_UPDATER_ENDPOINT: 'http://127.0.0.1:9/api/v1/updates/latest.json?target={{target}}' },
      error: /^DB_ERROR: 检查更新失败：curl: Failed to connect to 127\.0\.0\.1 port 9/,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const harness = await startHarness({ env: c.env });
      const browser = await launchBrowser();
      try {
        const { page } = await openSession(browser, harness.url);
        await page.getByRole('button', { name: '设置', exact: true }).click();
        const dialog = page.getByRole('dialog', { name: '设置' });
        await dialog.getByText('0.1.2', { exact: true }).waitFor();
        await dialog.getByRole('button', { name: '检查更新' }).click();
        if (c.notice) {
          await waitText(dialog, c.notice);
        } else {
          await dialog.getByText(c.error).waitFor({ timeout: 10_000 });
        }
        await dialog.getByRole('button', { name: '检查更新' }).waitFor();
      } finally {
        await browser.close();
        await harness.stop();
      }
    });
  }
});

describe('installing a published release', () => {
  let work;
  let release;
  let harness;
  let browser;

  before(async () => {
    assert.ok(existsSync(nextHarnessPath), `build the release stand-in first: ${nextHarnessPath}`);
    work = mkdtempSync(path.join(os.tmpdir(), 'kestrova-release-'));
    const tls = makeAuthority(work);
    const keys = makeReleaseKeys(work);
    release = await startReleaseServer(tls, path.join(work, 'site'));
    publish(nextHarnessPath, keys.secret, release.origin, path.join(work, 'site'), '99.0.0');

    // The program under test is a copy of the harness at 0.1.2 in a folder of its own: the
    // update replaces the copy, never the build's own executable.
    const program = path.join(work, 'app', 'kestrova-harness');
    mkdirSync(path.dirname(program));
    copyFileSync(harnessPath, program);
    chmodSync(program, 0o755);
    harness = await startHarness({
      program,
      env: {
        KESTROVA_UPDATER_ENDPOINT: `${release.origin}/api/v1/updates/latest.json?target={{target}}`,
        KESTROVA_TEST_CA_FILE: tls.ca,
        KESTROVA_TEST_RELEASE_KEY_FILE: keys.public,
      },
    });
    harness.program = program;
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
    await release?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('a version below the minimum waits on the forced-update screen, installs the release and restarts as it', async () => {
    const { page, context } = await openPage(browser, 'about:blank');
    try {
      await page.goto(harness.url);
      // The package is not uploaded yet: the gate holds, and says why.
      await waitText(page.locator('main'), '当前客户端版本已停止支持', 15_000);
      await waitText(
        page.locator('main'),
        '当前版本低于最低支持版本，且下载并安装更新失败：download failed: HTTP 404 Not Found',
      );
      await waitText(page.locator('main'), '99.0.0');
      await waitText(page.locator('main'), '99.1.0');
      await page.screenshot({ path: screenshotPath('browser-forced-update.png') });
      assert.equal(readFileSync(harness.program).equals(readFileSync(harnessPath)), true, 'nothing replaced yet');

      // Once the package is there, the next repeat installs it and the program restarts as 99.1.0.
      release.uploaded = true;
      const restartedUrl = await waitForRestart(harness, 60_000);
      assert.equal(readFileSync(harness.program).equals(readFileSync(nextHarnessPath)), true, 'the copy is the release');
      assert.ok(release.packageRequests >= 1);

      const origin = new URL(restartedUrl).origin;
      const token = new URL(restartedUrl).searchParams.get('token');
      const version = await fetch(`${origin}/ipc/cmd_get_app_version`, {
        method: 'POST',
        headers: { 'X-Kestrova-Token': token, 'Content-Type': 'application/json' },
        body: '{}',
      }).then((r) => r.json());
      assert.deepEqual(version, { ok: true, value: '99.1.0' });

      // The new version passes the gate.
      await page.goto(restartedUrl);
      await page.getByText('UI-SMOKE-01', { exact: true }).waitFor({ timeout: 20_000 });
      await waitText(page.locator('body'), 'v99.1.0');
    } finally {
      await context.close();
    }
  });
});

async function waitForCalls(log, command, count, timeout) {
  const deadline = Date.now() + timeout;
  while (log.of(command).length < count) {
    if (Date.now() > deadline) throw new Error(`${command} was called ${log.of(command).length} times, wanted ${count}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

/** The URL the harness prints once it has started again as the installed version. */
async function waitForRestart(harness, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const urls = [...harness.output().matchAll(/^KESTROVA_HARNESS_URL=(\S+)$/gm)].map((m) => m[1]);
    if (urls.length >= 2) return urls[urls.length - 1];
    if (Date.now() > deadline) throw new Error(`the harness did not restart:\n${harness.output()}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error || result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${result.error ?? result.stderr}`);
  }
  return result.stdout;
}

/** A certificate authority of this test and a certificate for 127.0.0.1 signed by it. */
function makeAuthority(dir) {
  const ca = path.join(dir, 'ca.pem');
  const caKey = path.join(dir, 'ca.key');
  const cert = path.join(dir, 'server.pem');
  const key = path.join(dir, 'server.key');
  const csr = path.join(dir, 'server.csr');
  const ext = path.join(dir, 'server.ext');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', caKey, '-out', ca, '-days', '2', '-subj', '/CN=kestrova test authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run('openssl', ['req', ...ec, '-keyout', key, '-out', csr, '-subj', '/CN=127.0.0.1']);
  writeFileSync(ext, 'basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  run('openssl', ['x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey, '-CAcreateserial', '-out', cert, '-days', '2',
    '-extfile', ext]);
  return { ca, cert, key };
}

/** A minisign key pair without a password, made for this test. */
function makeReleaseKeys(dir) {
  const keys = { public: path.join(dir, 'release.pub'), secret: path.join(dir, 'release.key') };
  run('minisign', ['-G', '-W', '-p', keys.public, '-s', keys.secret]);
  return keys;
}

function publish(executable, secretKey, baseUrl, out, minSupported) {
  const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  run(python, [path.join(repoRoot, 'tools', 'publish-release'), '--executable', executable, '--secret-key', secretKey,
    '--base-url', baseUrl, '--out', out, '--min-supported', minSupported]);
}

/** A static HTTPS server on 127.0.0.1 for the release folder; packages answer 404 until `uploaded`. */
async function startReleaseServer(tls, root) {
  const state = { uploaded: false, packageRequests: 0 };
  const server = https.createServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) }, (req, res) => {
    const { pathname } = new URL(req.url, 'https://127.0.0.1');
    const file = path.join(root, decodeURIComponent(pathname));
    const isPackage = pathname.startsWith('/releases/');
    if (isPackage) state.packageRequests += 1;
    if (!file.startsWith(root + path.sep) || !existsSync(file) || (isPackage && !state.uploaded)) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': isPackage ? 'application/octet-stream' : 'application/json' });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.origin = `https://127.0.0.1:${server.address().port}`;
  state.close = () =>
    new Promise((resolve) => {
      server.close(() => resolve());
      server.closeAllConnections();
    });
  return state;
}
