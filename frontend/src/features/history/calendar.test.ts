import { describe, expect, it } from 'vitest';
import { monthCells, monthRange, parseMonth, shiftMonth, todayBeijing } from './calendar';

describe('month arithmetic', () => {
  it.each([
    { month: '2026-03', from: 1772294400, to: 1774972800 },
    { month: '2025-12', from: Date.UTC(2025, 11, 1) / 1000 - 28800, to: Date.UTC(2026, 0, 1) / 1000 - 28800 },
    { month: 'garbage', from: -28800, to: Date.UTC(1970, 1, 1) / 1000 - 28800 },
  ])('range of $month', ({ month, from, to }) => {
    expect(monthRange(month)).toEqual({ fromUnix: from, toUnix: to });
  });

  it.each([
    { month: '2026-01', delta: -1, want: '2025-12' },
    { month: '2025-12', delta: 1, want: '2026-01' },
    { month: '2026-03', delta: -14, want: '2025-01' },
    { month: '2026-09', delta: 1, want: '2026-10' },
    { month: 'x-y', delta: 1, want: '1970-02' },
  ])('$month shifted by $delta is $want', ({ month, delta, want }) => {
    expect(shiftMonth(month, delta)).toBe(want);
  });

  it.each([
    { text: '2026-03', want: { year: 2026, month: 3 } },
    { text: '2026', want: { year: 1970, month: 1 } },
    { text: 'abcd-03', want: { year: 1970, month: 1 } },
  ])('reads $text', ({ text, want }) => {
    expect(parseMonth(text)).toEqual(want);
  });
});

describe('monthCells', () => {
  it('February 2026 runs from Monday 26 January to Sunday 8 March', () => {
    const cells = monthCells('2026-02');
    expect(cells).toHaveLength(42);
    expect(cells[0]).toEqual({ date: '2026-01-26', inMonth: false, day: 26 });
    expect(cells[6]).toEqual({ date: '2026-02-01', inMonth: true, day: 1 });
    expect(cells[41]).toEqual({ date: '2026-03-08', inMonth: false, day: 8 });
    expect(cells.filter((c) => c.inMonth).map((c) => c.day)).toEqual(Array.from({ length: 28 }, (_, i) => i + 1));
  });

  it('a month that starts on a Monday starts on its first day', () => {
    expect(monthCells('2026-06')[0]).toEqual({ date: '2026-06-01', inMonth: true, day: 1 });
  });

  it('cells are consecutive days', () => {
    const days = monthCells('2024-02').map((c) => Date.parse(c.date + 'T00:00:00Z'));
    days.slice(1).forEach((d, i) => expect(d - days[i]!).toBe(86_400_000));
  });
});

describe('todayBeijing', () => {
  it.each([
    { utc: '2026-03-09T15:59:59Z', want: '2026-03-09' },
    { utc: '2026-03-09T16:00:00Z', want: '2026-03-10' },
    { utc: '2025-12-31T16:00:00Z', want: '2026-01-01' },
  ])('$utc is $want at UTC+8', ({ utc, want }) => {
    expect(todayBeijing(Date.parse(utc))).toBe(want);
  });
});
