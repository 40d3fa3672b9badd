import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, missingCommand, openPage, recordCommands, startHarness, waitText } from './support.mjs';

const missing = missingCommand('cmd_run_startup_update_check', 'cmd_get_settings', 'cmd_start_new_session');
const skip = missing ? `the harness does not serve ${missing} yet` : false;

describe('the version gate', { skip }, () => {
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
      assert.equal(await page.getByText('Kestrova助手').count(), 0, 'the main screen is drawn behind the gate');

      // The check repeats on its own; settings and the session wait behind the gate.
      await waitForCalls(log, 'cmd_run_startup_update_check', 2, 15_000);
      assert.deepEqual(log.of('cmd_get_settings'), []);
      assert.deepEqual(log.of('cmd_start_new_session'), []);

      minimum = '0.0.1';
      await page.getByText('UI-SMOKE-01', { exact: true }).waitFor({ timeout: 15_000 });
      assert.equal(log.of('cmd_start_new_session').length, 1);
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
