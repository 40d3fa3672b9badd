// Calendar days are counted at a fixed UTC+8 offset with no daylight saving, as the core
// counts them; only UTC methods of Date are used so the machine's zone never leaks in.

export const BEIJING_OFFSET_SECONDS = 28_800;

const pad2 = (n: number) => String(n).padStart(2, '0');

export function ymd(date: Date): string {
  return `${date.getUTCFullYear()}-${pad2(date.getUTCMonth() + 1)}-${pad2(date.getUTCDate())}`;
}

/** Today's date at UTC+8, "YYYY-MM-DD". */
export function todayBeijing(nowMs: number = Date.now()): string {
  return ymd(new Date(nowMs + BEIJING_OFFSET_SECONDS * 1000));
}

/** Year and month (1–12) of "YYYY-MM"; a text that does not read counts as 1970-01. */
export function parseMonth(month: string): { year: number; month: number } {
  const [y, m] = month.split('-');
  const year = Number.parseInt(y ?? '', 10);
  const mon = Number.parseInt(m ?? '', 10);
  if (Number.isNaN(year) || Number.isNaN(mon)) return { year: 1970, month: 1 };
  return { year, month: mon };
}

function formatMonth(year: number, month: number): string {
  return `${String(year).padStart(4, '0')}-${pad2(month)}`;
}

export function shiftMonth(month: string, delta: number): string {
  const { year, month: m } = parseMonth(month);
  const index = year * 12 + (m - 1) + delta;
  return formatMonth(Math.floor(index / 12), (((index % 12) + 12) % 12) + 1);
}

/** Unix seconds of 00:00 UTC+8 on the first of the month and of the month after. */
export function monthRange(month: string): { fromUnix: number; toUnix: number } {
  const { year, month: m } = parseMonth(month);
  const from = Date.UTC(year, m - 1, 1) / 1000 - BEIJING_OFFSET_SECONDS;
  const to = Date.UTC(year, m, 1) / 1000 - BEIJING_OFFSET_SECONDS;
  return { fromUnix: from, toUnix: to };
}

export interface CalendarCell {
  date: string;
  inMonth: boolean;
  day: number;
}

/** Six weeks from the Monday on or before the first of the month. */
export function monthCells(month: string): CalendarCell[] {
  const { year, month: m } = parseMonth(month);
  const first = new Date(Date.UTC(year, m - 1, 1));
  const back = (first.getUTCDay() + 6) % 7;
  const cells: CalendarCell[] = [];
  for (let i = 0; i < 42; i++) {
    const day = new Date(Date.UTC(year, m - 1, 1 - back + i));
    cells.push({ date: ymd(day), inMonth: day.getUTCMonth() === first.getUTCMonth(), day: day.getUTCDate() });
  }
  return cells;
}
