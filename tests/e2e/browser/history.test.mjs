import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  openSession,
  recordCommands,
  runSql,
  screenshotPath,
  useBrowserSuite,
  waitText,
} from './support.mjs';

const beijingDate = (rfc3339) => new Date(Date.parse(rfc3339) + 8 * 3600_000).toISOString().slice(0, 10);
const monthsBetween = (from, to) => {
  const [fy, fm] = from.split('-').map(Number);
  const [ty, tm] = to.split('-').map(Number);
  return (ty - fy) * 12 + (tm - fm);
};

/** Both suites start on the day's session, with the page's calls recorded and its snapshot read. */
async function openDaySession({ harness, browser }) {
  const { page } = await openSession(browser, harness.url);
  const log = recordCommands(page);
  const session = (await harness.call('cmd_get_session_snapshot')).value;
  return { harness, browser, page, log, session };
}

describe('the history drawer', () => {
  let harness;
  let browser;
  let page;
  let log;
  let session;

  useBrowserSuite({
    ready: async (started) => ({ harness, browser, page, log, session } = await openDaySession(started)),
  });

  test('the drawer pages through the sessions twenty at a time', async () => {
    // Twenty copies of the day's session on earlier days make 21 sessions in all.
    const statements = ['CREATE TEMP TABLE seed AS SELECT * FROM session;'];
    for (let i = 1; i <= 20; i++) {
      const day = String(i).padStart(2, '0');
      statements.push(
        `UPDATE seed SET id = 'seed-${day}', period_id = 'SEED-${day}', created_at = '2025-01-${day}T04:00:00Z';`,
        'INSERT INTO session SELECT * FROM seed;',
      );
    }
    runSql(path.join(harness.dataDir, 'k.db'), statements.join('\n'));

    await page.getByRole('button', { name: '历史记录' }).click();
    const drawer = page.getByRole('dialog', { name: '历史场次' });
    await drawer.getByRole('button', { name: '加载更多' }).waitFor();
    assert.equal(await drawer.getByTestId('history-row').count(), 20);
    // Newest first: the day's own session heads the list.
    await waitText(drawer.getByTestId('history-row').first(), 'UI-SMOKE-01');

    await drawer.getByRole('button', { name: '加载更多' }).click();
    await drawer.getByRole('button', { name: '已到末尾' }).waitFor();
    assert.equal(await drawer.getByTestId('history-row').count(), 21);
    assert.equal(await drawer.getByRole('button', { name: '已到末尾' }).isDisabled(), true);
    await page.screenshot({ path: screenshotPath('browser-history-drawer.png') });
    assert.deepEqual(
      log.of('cmd_get_history').map((c) => c.payload),
      [
        { limit: 20, offset: 0 },
        { limit: 20, offset: 20 },
      ],
    );
    await drawer.getByRole('button', { name: '关闭' }).click();
  });
});

describe('the calendar', () => {
  let harness;
  let browser;
  let page;
  let log;
  let session;

  useBrowserSuite({
    ready: async (started) => ({ harness, browser, page, log, session } = await openDaySession(started)),
  });

  test('a day with bets opens its summary; Escape steps back and then closes', async () => {
    const fresh = (await harness.call('cmd_get_session_snapshot')).value;
    const bet = await harness.call('cmd_place_bet', {
      args: { sessionId: fresh.sessionId, number: 7, amount: '100.00', baseRevision: fresh.revision },
    });
    assert.equal(bet.value.ok, true);

    await page.getByRole('button', { name: '月历', exact: true }).click();
    const calendar = page.getByRole('dialog', { name: '月历' });
    await calendar.getByText('一', { exact: true }).waitFor();

    // The calendar opens on the session's month; the bet's day is its UTC+8 date.
    const day = beijingDate(session.createdAt);
    const steps = monthsBetween(session.effectiveDate.slice(0, 7), day.slice(0, 7));
    for (let i = 0; i < steps; i++) await calendar.getByRole('button', { name: '下个月' }).click();

    const dayCell = calendar.locator(`[data-date="${day}"]`);
    await waitText(dayCell, '1场');
    await dayCell.click();

    await waitText(calendar, '¥ 100.00');
    await waitText(calendar, '号码分布 Top 1');
    await waitText(calendar, '号 7');
    assert.deepEqual(log.of('cmd_get_day_summary').at(-1).payload, { date: day });

    await page.keyboard.press('Escape');
    await calendar.getByTestId('calendar-grid').waitFor();
    await page.keyboard.press('Escape');
    await calendar.waitFor({ state: 'detached' });
  });

  test("a month with sessions shows its days, the month's result and each day's summary", async () => {
    await page.getByRole('dialog', { name: '月历' }).waitFor({ state: 'detached' });
    // Three sessions of March 2026 (two on the 10th, one on the 12th) and the draw of the 10th.
    const sessions = [
      ['m-1', '2026-03-10T02:00:00Z', [[7, '100.00'], [9, '20.00']]],
      ['m-2', '2026-03-10T05:00:00Z', [[7, '50.00']]],
      ['m-3', '2026-03-12T05:00:00Z', [[3, '10.00']]],
    ];
    const statements = ['CREATE TEMP TABLE seed AS SELECT * FROM session LIMIT 1;'];
    for (const [id, createdAt, stakes] of sessions) {
      statements.push(
        `UPDATE seed SET id = '${id}', period_id = '${id}', created_at = '${createdAt}', effective_date = '${createdAt.slice(0, 10)}';`,
        'INSERT INTO session SELECT * FROM seed;',
        ...stakes.map(([n, a]) => `INSERT INTO bet_entry VALUES ('${id}', ${n}, '${a}', '${createdAt}');`),
      );
    }
    statements.push(
      `INSERT INTO lottery_draw VALUES ('2026-03-10', '2026069', 7, '01,02,03,04,05,06,07', '2026-03-10 21:30:00', 'e2e', 1773149460);`,
    );
    runSql(path.join(harness.dataDir, 'k.db'), statements.join('\n'));

    await page.getByRole('button', { name: '月历', exact: true }).click();
    const calendar = page.getByRole('dialog', { name: '月历' });
    const shown = (await calendar.getByTestId('calendar-month').textContent()).trim();
    const steps = monthsBetween(shown, '2026-03');
    const button = calendar.getByRole('button', { name: steps < 0 ? '上个月' : '下个月' });
    for (let i = 0; i < Math.abs(steps); i++) await button.click();
    await waitText(calendar, '2026-03');
    await waitText(calendar.locator('[data-date="2026-03-10"]'), '2场');
    await waitText(calendar.locator('[data-date="2026-03-12"]'), '1场');
    // 170.00 staked on the 10th, 150.00 of it on the special number 7 at 47.
    await waitText(calendar, '-6880.00');
    await waitText(calendar, '共 2 天有下注');

    await calendar.locator('[data-date="2026-03-10"]').click();
    await waitText(calendar, '¥ 170.00');
    await waitText(calendar, '号码分布 Top 2');
    await waitText(calendar, '号 7');
    await waitText(calendar, '¥ 150.00');
    await waitText(calendar, '-6880.00');
    await page.screenshot({ path: screenshotPath('browser-calendar-day.png') });
    await calendar.getByRole('button', { name: '‹ 返回月历' }).click();
    await calendar.locator('[data-date="2026-03-12"]').click();
    await waitText(calendar, '¥ 10.00');
    await waitText(calendar, '当日未开奖');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await calendar.waitFor({ state: 'detached' });
  });

  test('months are asked for in UTC+8 bounds and laid out from Monday', async () => {
    await page.getByRole('dialog', { name: '月历' }).waitFor({ state: 'detached' }).catch(async () => {
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
    });
    await page.getByRole('button', { name: '月历', exact: true }).click();
    const calendar = page.getByRole('dialog', { name: '月历' });
    const shown = (await calendar.getByTestId('calendar-month').textContent()).trim();
    const steps = monthsBetween(shown, '2026-03');
    const button = calendar.getByRole('button', { name: steps < 0 ? '上个月' : '下个月' });
    for (let i = 0; i < Math.abs(steps); i++) await button.click();
    await waitText(calendar, '2026-03');
    await page.waitForTimeout(300);
    const asked = log.of('cmd_list_history_dates').at(-1).payload;
    assert.deepEqual(asked, { fromUnix: 1772294400, toUnix: 1774972800 });

    await calendar.getByRole('button', { name: '上个月' }).click();
    await waitText(calendar, '2026-02');
    const cells = calendar.getByTestId('calendar-grid').locator('button');
    assert.equal(await cells.count(), 42);
    assert.equal(await cells.first().getAttribute('data-date'), '2026-01-26');
    assert.equal(await cells.last().getAttribute('data-date'), '2026-03-08');
    await waitText(calendar, '当月无开奖数据');
    await calendar.getByRole('button', { name: '关闭' }).click();
  });
});
