import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  cell,
  openSession,
  recordCommands,
  screenshotPath,
  useBrowserSuite,
  waitText,
} from './support.mjs';

async function submit(page, numbers, amount) {
  for (const n of numbers) await cell(page, n).click();
  await page.getByLabel('金额（Decimal 字符串）').fill(amount);
  await page.getByRole('button', { name: '提交下注' }).click();
}

/** Waits until the page has sent exactly these bets, by number, in this order. */
async function expectBets(log, numbers) {
  const sent = () => log.of('cmd_place_bet').map((c) => c.payload.args.number);
  for (let i = 0; i < 100 && sent().length < numbers.length; i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(sent(), numbers);
}

const errorBox = (page) => page.getByRole('status').filter({ has: page.getByRole('button', { name: '清除' }) });

describe('betting from the grid', () => {
  let harness;
  let browser;
  let opened;

  useBrowserSuite({
    ready: async (started) => {
      ({ harness, browser } = started);
      opened = await openSession(browser, harness.url);
    },
  });

  test('ticked numbers are booked in ascending order, each on the revision the last reply gave', async () => {
    const { page } = opened;
    const log = recordCommands(page);
    const startRevision = (await harness.call('cmd_get_session_snapshot')).value.revision;

    await submit(page, [17, 3], '100');
    await waitText(cell(page, 17), '¥ 100.00');
    await waitText(cell(page, 3), '¥ 100.00');
    await waitText(cell(page, 3), '赔: ¥ 4700.00');
    await waitText(page.locator('main'), '¥ 200.00');
    await waitText(page.locator('main'), '已选 0');

    const bets = log.of('cmd_place_bet').map((c) => c.payload.args);
    assert.deepEqual(
      bets.map((a) => [a.number, a.amount, a.baseRevision]),
      [
        [3, '100', startRevision],
        [17, '100', startRevision + 1],
      ],
    );
  });

  test('a payout above the balance raises the banner, and undo takes it away', async () => {
    const { page } = opened;
    await submit(page, [5], '20000');
    const banner = page.getByRole('alert');
    await waitText(banner, '部分号码赔付已超出账户余额，请立即调整。');
    await banner.getByRole('button', { name: '05', exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('browser-main-breach.png') });

    await page.getByRole('button', { name: '撤销' }).click();
    await banner.waitFor({ state: 'detached' });
    await waitText(cell(page, 5), '¥ 0.00');
  });

  test('a change made elsewhere shows as a stale revision with the stored state on screen', async () => {
    const { page } = opened;
    const stored = (await harness.call('cmd_get_session_snapshot')).value;
    const direct = await harness.call('cmd_place_bet', {
      args: { sessionId: stored.sessionId, number: 10, amount: '500.00', baseRevision: stored.revision },
    });
    assert.equal(direct.value.ok, true);

    await submit(page, [1], '100');
    await waitText(errorBox(page), 'STALE_REVISION');
    await waitText(errorBox(page), `STALE_REVISION: base=${stored.revision}, server=${stored.revision + 1}`);
    await page.screenshot({ path: screenshotPath('browser-main-stale.png') });
    await waitText(cell(page, 10), '¥ 500.00');
    assert.equal(await cell(page, 1).getAttribute('aria-pressed'), 'true');

    // The cached state carries the new revision, so the same press now goes through.
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(cell(page, 1), '¥ 100.00');
    await errorBox(page).waitFor({ state: 'detached' });
  });
});

describe('a failing bet in a batch', () => {
  let harness;
  let browser;

  useBrowserSuite({ ready: (started) => ({ harness, browser } = started) });

  const pressed = async (page, n) => (await cell(page, n).getAttribute('aria-pressed')) === 'true';

  test('stops the batch: booked numbers are unticked, the failed and the unsent stay ticked', async () => {
    // The page's start-up returns the day's existing session, stake included.
    const started = await harness.call('cmd_start_new_session', {
      args: { periodId: 'UI-SMOKE-01', balance: '500000.00', rate: '47' },
    });
    const session = started.value.snapshot;
    // The largest stake whose payout at 47 still fits; a further 100 overflows it.
    const big = await harness.call('cmd_place_bet', {
      args: { sessionId: session.sessionId, number: 20, amount: '2127659.57', baseRevision: session.revision },
    });
    assert.equal(big.value.ok, true, JSON.stringify(big));

    const { page, context } = await openSession(browser, harness.url);
    const log = recordCommands(page);
    await submit(page, [30, 10, 20], '100');

    await waitText(errorBox(page), 'AMOUNT_OVERFLOW');
    await waitText(cell(page, 10), '¥ 100.00');
    assert.deepEqual(
      log.of('cmd_place_bet').map((c) => c.payload.args.number),
      [10, 20],
    );
    assert.deepEqual(
      [await pressed(page, 10), await pressed(page, 20), await pressed(page, 30)],
      [false, true, true],
      'ticked: 10, 20, 30',
    );
    await waitText(page.locator('main'), '已选 2');
    await waitText(cell(page, 30), '¥ 0.00');

    // Pressing again retries only what is still ticked, and the overflow stops it again.
    await page.getByRole('button', { name: '提交下注' }).click();
    await expectBets(log, [10, 20, 20]);
    await waitText(errorBox(page), 'AMOUNT_OVERFLOW');
    await waitText(cell(page, 10), '¥ 100.00');
    assert.equal(await pressed(page, 30), true);
    await context.close();
  });

  test('a batch cut short by a change made elsewhere is retried without booking any number twice', async () => {
    const { page, context } = await openSession(browser, harness.url);
    const log = recordCommands(page);
    // Just before the page's second bet leaves, another writer books number 45.
    let bets = 0;
    await page.route('**/ipc/cmd_place_bet', async (route) => {
      if (++bets === 2) {
        const stored = (await harness.call('cmd_get_session_snapshot')).value;
        const direct = await harness.call('cmd_place_bet', {
          args: { sessionId: stored.sessionId, number: 45, amount: '7', baseRevision: stored.revision },
        });
        assert.equal(direct.value.ok, true, JSON.stringify(direct));
      }
      await route.continue();
    });

    await submit(page, [43, 41, 42], '100');
    await waitText(errorBox(page), 'STALE_REVISION');
    await waitText(cell(page, 45), '¥ 7.00');
    await waitText(cell(page, 41), '¥ 100.00');
    assert.deepEqual(
      [await pressed(page, 41), await pressed(page, 42), await pressed(page, 43)],
      [false, true, true],
      'ticked: 41, 42, 43',
    );
    await waitText(page.locator('main'), '已选 2');

    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(page.locator('main'), '已选 0');
    await errorBox(page).waitFor({ state: 'detached' });
    for (const n of [41, 42, 43]) await waitText(cell(page, n), '¥ 100.00');
    await expectBets(log, [41, 42, 42, 43]);

    const stored = (await harness.call('cmd_get_session_snapshot')).value;
    assert.deepEqual(
      [41, 42, 43, 45].map((n) => stored.entries.find((e) => e.number === n).amount),
      ['100.00', '100.00', '100.00', '7.00'],
    );
    await context.close();
  });
});

describe('the page loaded again after the web process that ran it ended', () => {
  let harness;
  let browser;

  useBrowserSuite({
    ready: async (started) => {
      ({ harness, browser } = started);
    },
  });

  test('says once in its status line what went with the old page, and shows what the core kept', async () => {
    const first = await openSession(browser, harness.url);
    await submit(first.page, [9], '30');
    await waitText(cell(first.page, 9), '¥ 30.00');
    await first.context.close();

    // The window loads the page again with this mark after its web process ended.
    const { page, context } = await openSession(browser, harness.url + '#web-process-ended');
    try {
      const status = page.getByTestId('transfer-status');
      await waitText(
        page.locator('main'),
        '页面进程意外退出，已重新载入。已提交的投注和设置都已保留；勾选的号码、未提交的输入和打开的预览已清空。',
      );
      await waitText(cell(page, 9), '¥ 30.00');
      await page.screenshot({ path: screenshotPath('browser-reloaded.png') });
      // The mark is gone from the address, the harness's token kept: the next load says nothing.
      const address = new URL(page.url());
      assert.equal(address.hash, '');
      assert.equal(address.searchParams.get('token'), harness.token);
      await page.reload();
      await page.getByText('UI-SMOKE-01', { exact: true }).waitFor({ timeout: 15_000 });
      await waitText(cell(page, 9), '¥ 30.00');
      assert.equal(await status.count(), 0);
    } finally {
      await context.close();
    }
  });
});
