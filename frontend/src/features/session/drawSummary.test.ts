import { describe, expect, it } from 'vitest';
import type { DrawStatus, SessionSnapshot } from '../../ipc/types';
import { drawChangeKey, drawShownKey, drawSummaryView } from './drawSummary';

const snapshot = (totalAmount: string, sessionProfitLoss?: string) =>
  ({ totalAmount, ...(sessionProfitLoss === undefined ? {} : { sessionProfitLoss }) }) as SessionSnapshot;

const known: DrawStatus = { kind: 'known', date: '2026-03-10', expect: '2026069', special_number: 7 };
const countdown = (at: number): DrawStatus => ({ kind: 'countdown', seconds_remaining: 0, next_open_at_unix: at });

describe('drawSummaryView', () => {
  it.each([
    { name: 'no status yet', status: null, now: 0, special: '—', text: '—' },
    { name: 'countdown', status: countdown(1_000 + 3_661), now: 1_000, special: '—', text: '距开奖 01:01:01' },
    { name: 'countdown past its time stays at zero', status: countdown(1_000), now: 1_500, special: '—', text: '距开奖 00:00:00' },
    { name: 'hours do not wrap at 24', status: countdown(90_000), now: 0, special: '—', text: '距开奖 25:00:00' },
    { name: 'fetching', status: { kind: 'fetching', attempt: 0 } as DrawStatus, now: 0, special: '…', text: '正在获取开奖…' },
    {
      name: 'failed',
      status: { kind: 'failed', last_error: 'e', next_attempt_at_unix: 5 } as DrawStatus,
      now: 0,
      special: '…',
      text: '正在获取开奖…',
    },
    { name: 'unknown kind', status: { kind: 'paused' } as unknown as DrawStatus, now: 0, special: '—', text: '—' },
    { name: 'known before the session result', status: known, now: 0, special: '07', text: '已开奖 #2026069' },
  ])('$name', ({ status, now, special, text }) => {
    const view = drawSummaryView(status, now, snapshot('100.00'));
    expect(view.special.text).toBe(special);
    expect(view.status).toBe(text);
    expect(view.profitLoss).toBeUndefined();
    expect(view.payout).toBeUndefined();
  });

  it.each([
    {
      pl: '-4500.00',
      total: '200.00',
      line: { text: '本场亏 -¥4500.00', tone: 'danger' },
      payout: '¥ 4700.00',
      tone: 'danger',
    },
    { pl: '+200.00', total: '200.00', line: { text: '本场盈 +¥200.00', tone: 'ok' }, payout: '¥ 0.00', tone: 'ok' },
    { pl: '±0.00', total: '47.00', line: { text: '本场持平 ±¥0.00', tone: 'ok' }, payout: '¥ 47.00', tone: 'ok' },
    // Summed in cents: a float sum would print 0.30000000000000004.
    { pl: '-0.20', total: '0.10', line: { text: '本场亏 -¥0.20', tone: 'danger' }, payout: '¥ 0.30', tone: 'danger' },
    { pl: '+5', total: 'n/a', line: { text: '本场盈 +¥5', tone: 'ok' }, payout: '¥ -5.00', tone: 'ok' },
  ])('known with result $pl on a stake of $total', ({ pl, total, line, payout, tone }) => {
    const view = drawSummaryView(known, 0, snapshot(total, pl));
    expect(view.profitLoss).toEqual(line);
    expect(view.special).toEqual({ text: '07', tone });
    expect(view.payout).toEqual({ label: '本期赔付', value: payout, tone });
  });

  it('an empty result is no result', () => {
    expect(drawSummaryView(known, 0, snapshot('1.00', '')).payout).toBeUndefined();
  });
});

describe('drawChangeKey', () => {
  it.each([
    { status: known, key: 'known:2026-03-10:7' },
    { status: { ...known, special_number: 8 } as DrawStatus, key: 'known:2026-03-10:8' },
    { status: countdown(5), key: 'countdown' },
    { status: { kind: 'failed', last_error: 'a', next_attempt_at_unix: 1 } as DrawStatus, key: 'failed' },
  ])('$key', ({ status, key }) => {
    expect(drawChangeKey(status)).toBe(key);
  });

  it('a countdown that ticks on is no change', () => {
    expect(drawChangeKey(countdown(5))).toBe(drawChangeKey({ kind: 'countdown', seconds_remaining: 9, next_open_at_unix: 9 }));
  });
});

describe('drawShownKey', () => {
  const fetching = (attempt: number): DrawStatus => ({ kind: 'fetching', attempt });
  const failed = (at: number): DrawStatus => ({ kind: 'failed', last_error: 'timeout ' + at, next_attempt_at_unix: at });
  // Two replies with one key must draw the same cards, so the later one may be dropped.
  it.each([
    { a: { kind: 'countdown', seconds_remaining: 9, next_open_at_unix: 100 } as DrawStatus, b: countdown(100), same: true },
    { a: countdown(100), b: countdown(101), same: false },
    { a: fetching(1), b: fetching(2), same: true },
    { a: failed(1), b: failed(2), same: true },
    { a: fetching(1), b: failed(1), same: false },
    { a: known, b: { ...known }, same: true },
    { a: known, b: { ...known, expect: '2026070' }, same: false },
    { a: known, b: { ...known, date: '2026-03-11' }, same: false },
    { a: known, b: { ...known, special_number: 8 }, same: false },
  ])('$a.kind and $b.kind: same $same', ({ a, b, same }) => {
    expect(drawShownKey(a) === drawShownKey(b)).toBe(same);
    if (same) {
      for (const snap of [snapshot('100.00'), snapshot('100.00', '-4600.00')]) {
        expect(drawSummaryView(b, 50, snap)).toEqual(drawSummaryView(a, 50, snap));
      }
    }
  });
});
