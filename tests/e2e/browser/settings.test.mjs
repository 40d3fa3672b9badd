import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  launchBrowser,
  openSession,
  recordCommands,
  screenshotPath,
  startHarness,
  waitText,
} from './support.mjs';

const SECRET = 'sk-TEST123-do-not-store';

describe('the settings dialog', () => {
  let harness;
  let browser;
  let page;
  let log;
  const replies = [];

  before(async () => {
    harness = await startHarness();
    browser = await launchBrowser();
    ({ page } = await openSession(browser, harness.url));
    log = recordCommands(page);
    page.on('response', async (response) => {
      if (new URL(response.url()).pathname.startsWith('/ipc/')) replies.push(await response.text().catch(() => ''));
    });
  });
  after(async () => {
    await browser?.close();
    await harness?.stop();
  });

  const dialog = () => page.getByRole('dialog', { name: '设置' });

  async function open() {
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await dialog().getByLabel('可接受亏损资金池').waitFor();
  }

  test('a capital the page refuses never reaches the core', async () => {
    await open();
    for (const capital of ['1.234', '-1', 'abc', '']) {
      await dialog().getByLabel('可接受亏损资金池').fill(capital);
      await dialog().getByRole('button', { name: '保存', exact: true }).click();
      await waitText(dialog(), 'DOMAIN_ERROR: exposureCapital 必须是非负金额字符串（最多两位小数）');
    }
    await page.screenshot({ path: screenshotPath('browser-settings-dialog.png') });
    assert.deepEqual(log.of('cmd_update_settings'), []);
    await dialog().getByRole('button', { name: '取消' }).click();
  });

  test('with the default settings, a new rate and capital save without any proxy set-up', async () => {
    await open();
    await dialog().getByLabel('默认赔率 defaultRate').fill('45');
    await dialog().getByLabel('可接受亏损资金池').fill('2000');
    await dialog().getByRole('button', { name: '保存', exact: true }).click();
    await waitText(dialog(), '已保存');
    assert.deepEqual(log.of('cmd_update_settings').at(-1).payload, { partial: { defaultRate: '45', exposureCapital: '2000' } });
    const stored = (await harness.call('cmd_get_settings')).value;
    assert.deepEqual([stored.defaultRate, Number(stored.exposureCapital), stored.ocrEngine], ['45', 2000, 'local']);
    await dialog().getByRole('button', { name: '取消' }).click();
  });

  test('a change to the local engine needs a base URL and a proxy key before it saves', async () => {
    await open();
    const before = log.of('cmd_update_settings').length;
    await dialog().getByLabel('OCR 引擎 ocrEngine').selectOption('local');
    await dialog().getByLabel('模型名称').fill('gpt-4o-mini');
    await dialog().getByLabel('Base URL（必填）').fill('   ');
    await dialog().getByRole('button', { name: '保存', exact: true }).click();
    await waitText(dialog(), 'DOMAIN_ERROR: gptProxyBaseUrl 为必填项（ocrEngine=local）');

    await dialog().getByLabel('Base URL（必填）').fill('http://127.0.0.1:9/v1');
    await dialog().getByRole('button', { name: '保存', exact: true }).click();
    await waitText(dialog(), 'DOMAIN_ERROR: 本地 OCR 必须配置 gpt-proxy API Key');
    assert.equal(log.of('cmd_update_settings').length, before);
    await dialog().getByRole('button', { name: '取消' }).click();
  });

  test('a saved proxy key shows as configured and is stored in no readable form', async () => {
    await open();
    await dialog().getByLabel('Base URL（必填）').fill(' http://127.0.0.1:9/v1 ');
    await dialog().getByLabel('API Key', { exact: false }).fill(`  ${SECRET} `);
    await dialog().getByRole('button', { name: '保存', exact: true }).click();
    await waitText(dialog(), '已保存');
    await waitText(dialog(), '已配置 ✓');
    assert.equal(await dialog().getByLabel('API Key', { exact: false }).inputValue(), '', 'the key field is emptied');

    const sent = log.of('cmd_update_settings').at(-1).payload.partial;
    assert.equal(sent.cloudApiKeyGptProxy, SECRET);
    assert.equal(sent.gptProxyBaseUrl, 'http://127.0.0.1:9/v1');

    assert.ok(!replies.some((r) => r.includes(SECRET)), 'a reply carried the key');
    for (const file of readdirSync(harness.dataDir).filter((f) => f.startsWith('k.db'))) {
      const bytes = readFileSync(path.join(harness.dataDir, file));
      assert.ok(!bytes.includes(Buffer.from(SECRET)), `${file} holds the key in clear`);
    }
    await dialog().getByRole('button', { name: '取消' }).click();
  });

  test('the capital is checked and sent without its surrounding spaces', async () => {
    await open();
    await dialog().getByLabel('可接受亏损资金池').fill(' 12.5 ');
    await dialog().getByRole('button', { name: '保存', exact: true }).click();
    await waitText(dialog(), '已保存');
    assert.deepEqual(log.of('cmd_update_settings').at(-1).payload, { partial: { exposureCapital: '12.5' } });
    await dialog().getByRole('button', { name: '取消' }).click();
  });

  test('saving without a change still asks the core, with an empty patch', async () => {
    await open();
    const before = log.of('cmd_update_settings').length;
    await dialog().getByRole('button', { name: '保存', exact: true }).click();
    await waitText(dialog(), '已保存');
    const calls = log.of('cmd_update_settings');
    assert.equal(calls.length, before + 1);
    assert.deepEqual(calls.at(-1).payload, { partial: {} });
    await dialog().getByRole('button', { name: '取消' }).click();
  });
});
