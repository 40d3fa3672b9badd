import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openSession, recordCommands, screenshotPath, useBrowserSuite, waitText } from './support.mjs';

describe('the risk split preview', () => {
  let harness;
  let browser;

  useBrowserSuite({ ready: (started) => ({ harness, browser } = started) });

  test('shows the cap, the totals, the worst case and the numbers at risk', async () => {
    const updated = await harness.call('cmd_update_settings', { partial: { exposureCapital: '1000.00' } });
    assert.equal(updated.ok, true, JSON.stringify(updated));
    const { page } = await openSession(browser, harness.url);
    const log = recordCommands(page);
    let session = (await harness.call('cmd_get_session_snapshot')).value;
    for (const [number, amount] of [[8, '100'], [12, '50'], [18, '100']]) {
      const placed = await harness.call('cmd_place_bet', {
        args: { sessionId: session.sessionId, number, amount, baseRevision: session.revision },
      });
      assert.equal(placed.value.ok, true, JSON.stringify(placed));
      session = placed.value.snapshot;
    }

    await page.getByRole('button', { name: '风险分流预览' }).click();
    const dialog = page.getByRole('dialog', { name: '风险分流预览' });
    await waitText(dialog, '22.72');
    await waitText(dialog, '68.16');
    await waitText(dialog, '181.84');
    await waitText(dialog, '-999.68');
    await waitText(dialog, '1000.00');
    await waitText(dialog, '最危险号码：08、12、18（若开出将达最坏亏损）');
    assert.equal(await dialog.getByRole('row').count(), 50);
    assert.deepEqual(log.of('cmd_preview_risk_split').at(-1).payload, {
      args: { sessionId: session.sessionId, exposureCapital: '1000.00' },
    });
    await page.screenshot({ path: screenshotPath('browser-risk-split.png') });
    await dialog.getByRole('button', { name: '确定' }).click();
    await dialog.waitFor({ state: 'detached' });
  });
});
