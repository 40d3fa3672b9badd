import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  cell,
  harnessPath,
  openSession,
  programEnv,
  recordCommands,
  useBrowserSuite,
  waitText,
} from './support.mjs';

// The harness answers its file dialogs from these variables; unset, a dialog counts as dismissed.
const SAVE_DIALOG = 'KESTROVA_HARNESS_SAVE_DIALOG';
const OPEN_DIALOG = 'KESTROVA_HARNESS_OPEN_DIALOG';

function dialogsScriptable() {
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'kestrova-probe-'));
  try {
    const chosen = path.join(scratch, 'probe.csv');
    const probe = spawnSync(harnessPath, ['--invoke', 'cmd_open_csv_for_export', '{"defaultFileName":"probe.csv"}'], {
      env: programEnv({ HOME: scratch, KESTROVA_DB_PATH: path.join(scratch, 'k.db'), [SAVE_DIALOG]: chosen }),
      encoding: 'utf8',
      timeout: 15_000,
    });
    return probe.status === 0 && probe.stdout.includes(JSON.stringify(chosen));
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

const settingsDialog = (page) => page.getByRole('dialog', { name: '设置' });

async function fromSettings(page, button) {
  if ((await settingsDialog(page).count()) === 0) await page.getByRole('button', { name: '设置', exact: true }).click();
  await settingsDialog(page).getByRole('button', { name: button }).click();
}

describe('session files', () => {
  let harness;
  let browser;
  let page;
  let log;
  let exportPath;
  let importPath;
  let home;

  useBrowserSuite({
    harness: () => {
      home = mkdtempSync(path.join(os.tmpdir(), 'kestrova-home-'));
      exportPath = path.join(home, 'UI-SMOKE-01.csv');
      importPath = path.join(home, 'edited.csv');
      return { env: { HOME: home, [SAVE_DIALOG]: exportPath, [OPEN_DIALOG]: importPath } };
    },
    ready: async (started) => {
      ({ harness, browser } = started);
      ({ page } = await openSession(browser, harness.url));
      log = recordCommands(page);
    },
    cleanup: () => home && rmSync(home, { recursive: true, force: true }),
  });

  test('export writes the file and reports its size', async () => {
    await fromSettings(page, '导出 CSV');
    const status = page.getByTestId('transfer-status');
    await status.getByText(/^导出成功（\d+ bytes）$/).waitFor();
    const size = statSync(exportPath).size;
    await waitText(page.locator('main'), `导出成功（${size} bytes）`);
    assert.deepEqual(log.of('cmd_open_csv_for_export').at(-1).payload, { defaultFileName: 'UI-SMOKE-01.csv' });
  });

  test('an edited file is previewed, applied once, and its grant is used up', async () => {
    const text = readFileSync(exportPath, 'utf8');
    // Exported rows read "'05,0.00,虎": a leading apostrophe keeps spreadsheets from dropping the zero.
    const edited = text.replace(/^'05,[^,\r\n]*,/m, "'05,300.00,");
    assert.notEqual(edited, text, 'the export has no row for number 5');
    writeFileSync(importPath, edited);

    await fromSettings(page, '导入 CSV');
    const preview = page.getByRole('dialog', { name: 'CSV 导入预览' });
    await waitText(preview, '将合并到现有场次');
    await waitText(preview, '号码差异（1）');
    const row = preview.getByRole('row').filter({ hasText: '300.00' });
    assert.deepEqual(
      (await row.getByRole('cell').allTextContents()).map((t) => t.trim()),
      ['05', '0.00', '300.00'],
    );
    const dryRun = log.of('cmd_import_csv').at(-1).payload;
    assert.equal(dryRun.dryRun, true);

    await preview.getByRole('button', { name: '确认导入' }).click();
    await preview.waitFor({ state: 'detached' });
    await waitText(page.getByTestId('transfer-status'), '导入成功');
    await waitText(cell(page, 5), '¥ 300.00');

    const apply = log.of('cmd_import_csv').at(-1).payload;
    assert.equal(apply.dryRun, false);
    assert.equal(apply.path, dryRun.path);
    const replay = await harness.call('cmd_import_csv', { ...apply, baseRevision: apply.baseRevision + 1 });
    assert.equal(replay.value.code, 'UNAUTHORIZED_PATH', JSON.stringify(replay));
  });

  test('a file of another day makes its own session, the day\'s session stays on screen, and a later file merges by its own revision', async () => {
    // Another device's session of a past day: only number 9 holds a stake.
    const text = readFileSync(exportPath, 'utf8');
    const otherDay = (stake) =>
      text
        .replace(/^# session_id=.*$/m, '# session_id=11111111-2222-4333-8444-555555555555')
        .replace(/^# period_id=.*$/m, '# period_id=OTHER-DAY')
        .replace(/^# effective_date=.*$/m, '# effective_date=2020-01-20')
        .replace(/^# created_at=.*$/m, '# created_at=2020-01-20T02:00:00Z')
        .replace(/^'(\d\d),[^,\r\n]*,/gm, "'$1,0.00,")
        .replace(/^'09,0\.00,/m, `'09,${stake},`);
    const status = page.getByTestId('transfer-status');
    const importThrough = async (stake, badge) => {
      writeFileSync(importPath, otherDay(stake));
      await fromSettings(page, '导入 CSV');
      const preview = page.getByRole('dialog', { name: 'CSV 导入预览' });
      await waitText(preview, badge);
      await waitText(preview.getByTestId('import-target'), '目标场次：OTHER-DAY（2020-01-20）');
      await preview.getByRole('button', { name: '确认导入' }).click();
      await preview.waitFor({ state: 'detached' });
      await waitText(status, '导入成功：已导入场次 OTHER-DAY（2020-01-20）');
    };
    const daySession = async () => (await harness.call('cmd_get_session_snapshot')).value;
    const stakeOf2020 = async () => (await harness.call('cmd_get_day_summary', { date: '2020-01-20' })).value.totalAmount;

    const working = await daySession();
    await importThrough('10.00', '将创建新场次');
    // The preview promised a new session, and the apply says so.
    assert.equal(log.of('cmd_import_csv').at(-1).payload.willCreateSession, true);
    assert.equal(await stakeOf2020(), '10.00');
    // The page stays on the day's session: its header, its stakes, and the next bet goes into it.
    await page.getByText('UI-SMOKE-01', { exact: true }).first().waitFor();
    assert.equal(await page.getByText('OTHER-DAY', { exact: true }).count(), 0);
    await waitText(cell(page, 5), '¥ 300.00');
    await settingsDialog(page).getByRole('button', { name: '关闭' }).click();
    await cell(page, 9).click();
    await page.getByLabel('金额（Decimal 字符串）').fill('1');
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(cell(page, 9), '¥ 1.00');
    const afterBet = await daySession();
    assert.equal(afterBet.sessionId, working.sessionId);
    assert.equal(afterBet.entries[8].amount, '1.00');
    assert.equal(await stakeOf2020(), '10.00');

    // Started again, the page lands on the day's own session too.
    const startsBefore = log.of('cmd_start_new_session').length;
    await page.reload();
    await page.getByText('UI-SMOKE-01', { exact: true }).first().waitFor({ timeout: 15_000 });
    await waitText(cell(page, 5), '¥ 300.00');
    assert.equal(log.of('cmd_start_new_session').length, startsBefore + 1);

    // The on-screen session has moved on (revision 2 and more); the imported one is at 0.
    await importThrough('5.00', '将合并到现有场次');
    const [dryRun, apply] = log.of('cmd_import_csv').slice(-2);
    assert.equal(dryRun.payload.dryRun, true);
    assert.equal(apply.payload.dryRun, false);
    assert.equal(apply.payload.baseRevision, 0);
    assert.equal(apply.payload.willCreateSession, false);
    assert.ok(dryRun.payload.baseRevision >= 2, JSON.stringify(dryRun.payload));
    assert.equal(await stakeOf2020(), '15.00');
    await waitText(cell(page, 9), '¥ 1.00');
    assert.equal(await page.getByText('OTHER-DAY', { exact: true }).count(), 0);
  });

  test('a file of many bad lines lists the first warnings and counts the rest', async () => {
    // The session's own export padded with blank lines to the largest file an import reads.
    const padded = Buffer.alloc(1024 * 1024, '\n');
    const own = readFileSync(exportPath);
    own.copy(padded);
    writeFileSync(importPath, padded);
    const blankLines = padded.length - own.length;

    await fromSettings(page, '导入 CSV');
    const preview = page.getByRole('dialog', { name: 'CSV 导入预览' });
    await waitText(preview.getByTestId('import-warnings-omitted'), `另有 ${blankLines - 100} 条警告未列出`);
    assert.equal(await preview.getByRole('listitem').count(), 100);
    await preview.getByRole('button', { name: '取消' }).click();
    await preview.waitFor({ state: 'detached' });
  });
});

describe('dismissed file dialogs', () => {
  let harness;
  let browser;

  useBrowserSuite({ ready: (started) => ({ harness, browser } = started) });

  test('leave no status and no error', async () => {
    const { page } = await openSession(browser, harness.url);
    const log = recordCommands(page);
    await fromSettings(page, '导出 CSV');
    await fromSettings(page, '导入 CSV');
    while (log.of('cmd_open_csv_for_import').length === 0) await page.waitForTimeout(100);
    await page.waitForTimeout(500);
    assert.equal(await page.getByTestId('transfer-status').count(), 0);
    const shown = await settingsDialog(page).innerText();
    assert.ok(!/USER_CANCELLED|UNAUTHORIZED_PATH/.test(shown), shown);
    assert.deepEqual(log.of('cmd_export_csv'), []);
    assert.deepEqual(log.of('cmd_import_csv'), []);
  });
});
