import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  cell,
  migrateDatabase,
  openSession,
  recordCommands,
  runSql,
  screenshotPath,
  useBrowserSuite,
  waitText,
} from './support.mjs';

const beijingToday = () => new Date(Date.now() + 8 * 3600_000).toISOString().slice(0, 10);

describe("the day's draw", () => {
  let harness;
  let browser;

  useBrowserSuite({
    harness: {
      beforeStart: ({ env, dbPath }) => {
        migrateDatabase(env);
        // Published since the first second of the day, so it counts at any hour of the test.
        const today = beijingToday();
        const now = Math.floor(Date.now() / 1000);
        runSql(
          dbPath,
          `INSERT INTO lottery_draw(draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at)
           VALUES('${today}', '2026999', 17, '01,02,03,04,05,06,17', '${today} 00:00:01', 'e2e', ${now});`,
        );
      },
    },
    ready: (started) => ({ harness, browser } = started),
  });

  test('shows the special number, the session result and the payout owed', async () => {
    const { page } = await openSession(browser, harness.url);
    const main = page.locator('main');
    await waitText(main, '已开奖 #2026999');
    await waitText(main, '17');

    for (const n of [3, 17]) await cell(page, n).click();
    await page.getByLabel('金额（Decimal 字符串）').fill('100');
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(cell(page, 17), '¥ 100.00');

    await waitText(main, '本场亏 -¥4500.00');
    await waitText(main, '本期赔付');
    await waitText(main, '¥ 4700.00');
    assert.equal(await page.getByText('风险敞口 (MAX PAYOUT)').count(), 0);
    const special = main.getByText('17', { exact: true }).first();
    assert.match(await special.getAttribute('class'), /text-danger/);
    await page.screenshot({ path: screenshotPath('browser-draw-known.png') });
  });
});

describe('a draw that arrives while the page is open', () => {
  let harness;
  let browser;

  useBrowserSuite({ ready: (started) => ({ harness, browser } = started) });

  test('is shown within seconds, with the result of the session on screen', async () => {
    const { page } = await openSession(browser, harness.url);
    const main = page.locator('main');
    await cell(page, 5).click();
    await page.getByLabel('金额（Decimal 字符串）').fill('10');
    await page.getByRole('button', { name: '提交下注' }).click();
    await waitText(cell(page, 5), '¥ 10.00');
    assert.equal(await main.getByText('已开奖', { exact: false }).count(), 0);

    // Stored behind the page's back, as the draw worker would store it.
    const today = beijingToday();
    runSql(
      harness.env.KESTROVA_DB_PATH,
      `INSERT INTO lottery_draw(draw_date, expect, special_number, open_code, open_time, fetched_source, fetched_at)
       VALUES('${today}', '2026888', 33, '01,02,03,04,05,06,33', '${today} 00:00:01', 'e2e', ${Math.floor(Date.now() / 1000)});`,
    );
    // One worker pass (5 s) and one poll (2 s) later the page has it and its fresh snapshot.
    await waitText(main, '已开奖 #2026888', 15_000);
    await waitText(main, '33');
    await waitText(main, '本场盈 +¥10.00');
    await waitText(main, '本期赔付');
    const status = await harness.call('cmd_get_draw_status');
    assert.deepEqual(status.value, { kind: 'known', date: today, expect: '2026888', special_number: 33 });
  });
});

describe('a page nobody sees', () => {
  let harness;
  let browser;

  useBrowserSuite({ ready: (started) => ({ harness, browser } = started) });

  test('asks for no draw status until it is shown, then at once and every 2 s', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
    // The page's document reads as hidden, as the hidden window's does, until the test shows it.
    await context.addInitScript(() => {
      let hidden = true;
      Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
      Object.defineProperty(Document.prototype, 'visibilityState', {
        configurable: true,
        get: () => (hidden ? 'hidden' : 'visible'),
      });
      window.showThePage = () => {
        hidden = false;
        document.dispatchEvent(new Event('visibilitychange'));
      };
    });
    const page = await context.newPage();
    const log = recordCommands(page);
    await page.goto(harness.url);
    // The start-up runs in a hidden page too.
    await page.getByText('UI-SMOKE-01', { exact: true }).waitFor({ timeout: 15_000 });
    await page.waitForTimeout(4_500);
    assert.equal(log.of('cmd_get_draw_status').length, 0, 'a hidden page polled the draw status');

    const shownAt = Date.now();
    await page.evaluate(() => window.showThePage());
    await waitFor(() => log.of('cmd_get_draw_status').length === 1, 1_000);
    assert.ok(Date.now() - shownAt < 1_000);
    await waitFor(() => log.of('cmd_get_draw_status').length >= 2, 4_000);
    await context.close();
  });
});

/** Resolves once `test()` holds, checked every 50 ms; fails after `timeout` ms. */
async function waitFor(test, timeout) {
  const giveUp = Date.now() + timeout;
  while (!test()) {
    if (Date.now() > giveUp) throw new Error(`not within ${timeout} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
