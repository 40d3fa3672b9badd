import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { describe, test } from 'node:test';
import { openSession, recordCommands, screenshotPath, useBrowserSuite } from './support.mjs';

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
    assert.deepEqual(value, { persistent: true, dbPath: harness.env.KESTROVA_DB_PATH });
    assert.equal(log.of('cmd_get_storage_status').length, 1);
    assert.deepEqual(log.of('cmd_get_storage_status')[0].payload, {});
    assert.equal(await banner(page).count(), 0);
    await context.close();
  });
});
