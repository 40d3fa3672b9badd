import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  cell,
  harnessPath,
  openSession,
  recordCommands,
  screenshotPath,
  useBrowserSuite,
  waitText,
} from './support.mjs';

const WARNING = '数据文件无法打开，本次运行的数据不会被保存';

const banner = (page) => page.getByTestId('storage-warning');

describe('a database file that cannot be opened', () => {
  let harness;
  let browser;
  let dbPath;

  useBrowserSuite({
    harness: {
      beforeStart: ({ dbPath: path }) => {
        dbPath = path;
        // Not SQLite: the core falls back to a database in memory.
        writeFileSync(path, Buffer.alloc(4096, 'kestrova: not a database\n'));
      },
    },
    ready: (started) => ({ harness, browser } = started),
  });

  test('the page warns for the whole run, with the path and the reason, and still works', async () => {
    const { page } = await openSession(browser, harness.url);
    await banner(page).getByText(WARNING, { exact: true }).waitFor({ timeout: 10_000 });
    await banner(page).getByText(dbPath, { exact: true }).waitFor();
    const { value } = await harness.call('cmd_get_storage_status');
    assert.equal(value.persistent, false);
    assert.ok(value.reason, 'a reason is given');
    await banner(page).getByText(value.reason, { exact: true }).waitFor();
    assert.equal(await banner(page).getByRole('button').count(), 0, 'the warning cannot be dismissed');
    await page.screenshot({ path: screenshotPath('browser-storage-warning.png') });

    // It stays through work on the session and through another look at the settings.
    await page.getByRole('button', { name: '撤销' }).click();
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await page.getByRole('dialog', { name: '设置' }).getByRole('button', { name: '取消' }).click();
    assert.equal(await banner(page).isVisible(), true);
  });
});

describe('a database file that opens', () => {
  let harness;
  let browser;

  useBrowserSuite({ ready: (started) => ({ harness, browser } = started) });

  test('shows no warning; the page asks once where the data lives', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
    const page = await context.newPage();
    const log = recordCommands(page);
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/cmd_get_storage_status');
    await page.goto(harness.url);
    await page.getByText('UI-SMOKE-01', { exact: true }).waitFor({ timeout: 15_000 });
    await answered;

    const { value } = await harness.call('cmd_get_storage_status');
    assert.deepEqual(value, { persistent: true, readOnly: false, dbPath: harness.env.KESTROVA_DB_PATH });
    assert.equal(log.of('cmd_get_storage_status').length, 1);
    assert.deepEqual(log.of('cmd_get_storage_status')[0].payload, {});
    assert.equal(await banner(page).count(), 0);
    await context.close();
  });
});

describe('a database file on a read-only mount', () => {
  let harness;
  let browser;
  // The harness with the database file's folder mounted read-only, in a mount space of its own.
  const wrapperDir = mkdtempSync(path.join(os.tmpdir(), 'kestrova-e2e-ro-'));
  const wrapper = path.join(wrapperDir, 'read-only-harness.sh');
  writeFileSync(
    wrapper,
    `#!/bin/sh
user=""; [ "$(id -u)" -eq 0 ] || user="--user --map-root-user"
exec unshare $user --mount sh -c 'mount --bind -o ro "$1" "$1" && shift && exec "$@"' sh "$(dirname "$KESTROVA_DB_PATH")" "${harnessPath}"
`,
  );
  chmodSync(wrapper, 0o755);

  useBrowserSuite({
    harness: {
      program: wrapper,
      beforeStart: ({ env }) => {
        // The page's own session of today, in the file before it is mounted read-only.
        const args = { args: { periodId: 'UI-SMOKE-01', balance: '500000.00', rate: '47' } };
        const made = spawnSync(harnessPath, ['--invoke', 'cmd_start_new_session', JSON.stringify(args)], {
          env,
          encoding: 'utf8',
          timeout: 15_000,
        });
        if (made.status !== 0) throw new Error(`could not prepare the database: ${made.stderr}`);
      },
    },
    ready: (started) => ({ harness, browser } = started),
    cleanup: () => rmSync(wrapperDir, { recursive: true, force: true }),
  });

  test('the page shows the file read-only, with the reason, and a bet is refused with the one message', async () => {
    const { page } = await openSession(browser, harness.url);
    await banner(page)
      .getByText('数据文件只读：可以查看，本次运行不能保存任何更改', { exact: true })
      .waitFor({ timeout: 10_000 });
    const { value } = await harness.call('cmd_get_storage_status');
    assert.equal(value.persistent, true);
    assert.equal(value.readOnly, true);
    await banner(page).getByText(value.reason, { exact: true }).waitFor();

    await cell(page, 7).click();
    await page.getByLabel('金额（Decimal 字符串）').fill('10');
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(page.getByRole('status').filter({ has: page.getByRole('button', { name: '清除' }) }),
      'DB_READ_ONLY: the data file can only be read in this run; nothing was changed');
    await waitText(cell(page, 7), '¥ 0.00');
    await page.screenshot({ path: screenshotPath('browser-storage-read-only.png') });
  });
});

describe('a database file whose operation log index is damaged', () => {
  let harness;
  let browser;
  let dbPath;
  let damaged;

  useBrowserSuite({
    harness: {
      beforeStart: ({ env, dbPath: file }) => {
        dbPath = file;
        // The page's own session of today with one bet, then one bit of the operation log's group
        // index flipped, in the session id of a row: undo would find no group. SQLite's quick
        // check does not see it; the check of the whole file does.
        const invoke = (command, payload) => {
          const made = spawnSync(harnessPath, ['--invoke', command, JSON.stringify(payload)], {
            env,
            encoding: 'utf8',
            timeout: 15_000,
          });
          if (made.status !== 0) throw new Error(`could not prepare the database: ${made.stderr}`);
          return JSON.parse(made.stdout.trim().split('\n').pop()).value;
        };
        const opened = invoke('cmd_start_new_session', { args: { periodId: 'UI-SMOKE-01', balance: '500000.00', rate: '47' } });
        const session = opened.snapshot.sessionId;
        invoke('cmd_place_bet', { args: { sessionId: session, number: 7, amount: '10', baseRevision: 0 } });
        const query = (sql) =>
          spawnSync('sqlite3', [`file:${file}?immutable=1`, sql], { encoding: 'utf8' }).stdout.trim();
        const pageSize = Number(query('PRAGMA page_size'));
        const root = Number(query("SELECT rootpage FROM sqlite_master WHERE name = 'idx_bet_op_log_group'"));
        const bytes = readFileSync(file);
        const at = bytes.indexOf(Buffer.from(session), (root - 1) * pageSize) + session.length - 1;
        bytes[at] ^= 0x01;
        writeFileSync(file, bytes);
        assert.equal(query('PRAGMA quick_check'), 'ok');
        damaged = bytes;
      },
    },
    ready: (started) => ({ harness, browser } = started),
  });

  test('the page shows the session, then warns that the file is damaged, and a bet is refused with nothing written', async () => {
    const { page } = await openSession(browser, harness.url);
    await banner(page)
      .getByText('数据文件已损坏：显示的数据可能不准确，本次运行不能保存任何更改', { exact: true })
      .waitFor({ timeout: 10_000 });
    const { value } = await harness.call('cmd_get_storage_status');
    assert.equal(value.damaged, true);
    assert.ok(value.reason.startsWith('database disk image is malformed: '), value.reason);
    await banner(page).getByText(value.reason, { exact: true }).waitFor();
    await banner(page).getByText(dbPath, { exact: true }).waitFor();

    await cell(page, 8).click();
    await page.getByLabel('金额（Decimal 字符串）').fill('10');
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(page.getByRole('status').filter({ has: page.getByRole('button', { name: '清除' }) }),
      `DB_DAMAGED: the data file is damaged; nothing was changed: ${value.reason}`);
    await waitText(cell(page, 8), '¥ 0.00');
    await page.screenshot({ path: screenshotPath('browser-storage-damaged.png') });
    assert.ok(readFileSync(dbPath).equals(damaged), 'the damaged file was written to');
  });
});
