import { useEffect, useState } from 'react';
import { getDaySummary, getMonthProfitLoss, listHistoryDates } from '../../ipc/commands';
import { errorMessage } from '../../ipc/errors';
import type { DaySummary, HistoryDay, MonthProfitLoss } from '../../ipc/types';
import { Button } from '../../ui/Button';
import { Dialog, ErrorBox } from '../../ui/Dialog';
import { monthCells, monthRange, shiftMonth, todayBeijing } from './calendar';

type MonthResult = { kind: 'idle' | 'loading' | 'error' } | { kind: 'loaded'; value: MonthProfitLoss };

const WEEKDAYS = ['一', '二', '三', '四', '五', '六', '日'];

const signTone = (text: string) => (text.startsWith('-') ? 'text-danger' : 'text-ok');

function rangeError(e: unknown): string {
  const message = errorMessage(e);
  return message.includes('RangeTooLarge') ? '查询区间过大（最大 1 年），请缩小范围' : message;
}

/**
 * Stays mounted once created so the shown month survives closing; `initialDate` is read only
 * when the calendar is first created.
 */
export function HistoryCalendar({ open, initialDate, onClose }: { open: boolean; initialDate: string | null; onClose: () => void }) {
  const [month, setMonth] = useState(() => (initialDate ?? todayBeijing()).slice(0, 7));
  const [day, setDay] = useState<string | null>(null);
  const [days, setDays] = useState<Map<string, HistoryDay>>(new Map());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [monthResult, setMonthResult] = useState<MonthResult>({ kind: 'idle' });
  const [summary, setSummary] = useState<DaySummary | null>(null);

  // Each opening starts in the month view without an old day summary.
  useEffect(() => {
    if (open) {
      setDay(null);
      setSummary(null);
    }
  }, [open]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setLoading(true);
    setError(null);
    // Rows of another month must not be counted for this one, even if its query fails.
    setDays(new Map());
    listHistoryDates(monthRange(month))
      .then((rows) => live && setDays(new Map(rows.map((r) => [r.date, r]))))
      .catch((e: unknown) => live && setError(rangeError(e)))
      .finally(() => live && setLoading(false));
    setMonthResult({ kind: 'loading' });
    getMonthProfitLoss({ yearMonth: month }).then(
      (value) => live && setMonthResult({ kind: 'loaded', value }),
      () => live && setMonthResult({ kind: 'error' }),
    );
    return () => {
      live = false;
    };
  }, [open, month]);

  useEffect(() => {
    if (!open || day === null) return;
    let live = true;
    setLoading(true);
    setError(null);
    setSummary(null);
    getDaySummary({ date: day })
      .then((s) => live && setSummary(s))
      .catch((e: unknown) => live && setError(errorMessage(e)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [open, day]);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (day !== null) setDay(null);
      else onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, day, onClose]);

  if (!open) return null;

  return (
    <Dialog label="月历" className="max-w-[min(640px,92vw)]" onBackdrop={onClose}>
      {day === null ? (
        <MonthView
          month={month}
          days={days}
          loading={loading}
          error={error}
          monthResult={monthResult}
          onShift={(delta) => setMonth((m) => shiftMonth(m, delta))}
          onOpenDay={setDay}
          onClose={onClose}
        />
      ) : (
        <DayView date={day} loading={loading} error={error} summary={summary} onBack={() => setDay(null)} onClose={onClose} />
      )}
    </Dialog>
  );
}

function MonthResultText({ result }: { result: MonthResult }) {
  if (result.kind === 'error') return <span className="text-danger">加载失败</span>;
  if (result.kind !== 'loaded') return <span className="text-fg-dim">加载中…</span>;
  const total = result.value.totalProfitLoss;
  if (total === undefined || total === null) return <span className="text-fg-dim">当月无开奖数据</span>;
  return <span className={`font-mono tabular ${signTone(total)}`}>{total}</span>;
}

function MonthView({
  month,
  days,
  loading,
  error,
  monthResult,
  onShift,
  onOpenDay,
  onClose,
}: {
  month: string;
  days: Map<string, HistoryDay>;
  loading: boolean;
  error: string | null;
  monthResult: MonthResult;
  onShift: (delta: number) => void;
  onOpenDay: (date: string) => void;
  onClose: () => void;
}) {
  return (
    <>
      <div className="flex items-center gap-2 border-b border-line px-5 py-3.5">
        <Button size="sm" aria-label="上个月" onClick={() => onShift(-1)}>
          ‹
        </Button>
        <span data-testid="calendar-month" className="min-w-[76px] text-center font-mono text-base font-semibold tabular">{month}</span>
        <Button size="sm" aria-label="下个月" onClick={() => onShift(1)}>
          ›
        </Button>
        <span className="ml-3 text-sm text-fg-2">
          本月盈亏：<MonthResultText result={monthResult} />
        </span>
        <Button variant="ghost" size="sm" className="ml-auto" onClick={onClose}>
          关闭
        </Button>
      </div>
      <div className="px-5 pb-2 pt-4">
        <div className="mb-2 grid grid-cols-7 gap-1.5 text-center text-xs text-fg-dim">
          {WEEKDAYS.map((w) => (
            <div key={w}>{w}</div>
          ))}
        </div>
        <div className="grid grid-cols-7 grid-rows-6 gap-1.5" data-testid="calendar-grid">
          {monthCells(month).map((cell) => {
            const row = cell.inMonth ? days.get(cell.date) : undefined;
            const look = row
              ? 'border-accent/60 bg-accent/20 hover:bg-accent/30 text-fg cursor-pointer'
              : cell.inMonth
                ? 'border-line bg-page text-fg-2'
                : 'border-transparent text-fg-dim/40';
            return (
              <button
                key={cell.date}
                type="button"
                data-date={cell.date}
                disabled={!row}
                onClick={() => row && onOpenDay(cell.date)}
                className={`flex aspect-square flex-col items-center justify-center rounded-lg border text-sm transition-colors ${look}`}
              >
                <span className="font-mono tabular">{cell.day}</span>
                {row && <span className="mt-0.5 text-[11px] text-accent">{row.sessionCount}场</span>}
              </button>
            );
          })}
        </div>
      </div>
      <div className="flex items-center gap-3 px-5 pb-4 pt-1 text-xs text-fg-2">
        <span>共 {days.size} 天有下注</span>
        {loading && <span className="text-fg-dim">加载中…</span>}
        {error && <span className="text-danger">{error}</span>}
      </div>
    </>
  );
}

function DayView({
  date,
  loading,
  error,
  summary,
  onBack,
  onClose,
}: {
  date: string;
  loading: boolean;
  error: string | null;
  summary: DaySummary | null;
  onBack: () => void;
  onClose: () => void;
}) {
  const pl = summary?.profitLoss;
  return (
    <>
      <div className="flex items-center gap-3 border-b border-line px-5 py-3.5">
        <Button size="sm" onClick={onBack}>
          ‹ 返回月历
        </Button>
        <span className="font-mono text-base font-semibold tabular">{date}</span>
        <Button variant="ghost" size="sm" className="ml-auto" onClick={onClose}>
          关闭
        </Button>
      </div>
      <div className="flex min-h-[320px] flex-col gap-4 px-5 py-4">
        {loading && <p className="text-sm text-fg-dim">加载中…</p>}
        {error && <ErrorBox>{error}</ErrorBox>}
        {summary && (
          <>
            <div className="grid grid-cols-3 gap-2.5">
              <div className="rounded-lg border border-line bg-page/60 px-3 py-2">
                <div className="text-xs text-fg-dim">总下注金额</div>
                <div className="mt-0.5 font-mono text-base font-semibold tabular">¥ {summary.totalAmount}</div>
              </div>
              <div className="rounded-lg border border-line bg-page/60 px-3 py-2">
                <div className="text-xs text-fg-dim">总单数</div>
                <div className="mt-0.5 font-mono text-base font-semibold tabular">{summary.totalEntries}</div>
              </div>
              <div className="rounded-lg border border-line bg-page/60 px-3 py-2">
                <div className="text-xs text-fg-dim">盈亏</div>
                {pl === undefined || pl === null ? (
                  <div className="mt-0.5 text-base text-fg-dim">当日未开奖</div>
                ) : (
                  <div className={`mt-0.5 font-mono text-base font-semibold tabular ${signTone(pl)}`}>{pl}</div>
                )}
              </div>
            </div>
            <div>
              <h3 className="mb-2 text-sm font-semibold text-fg-2">号码分布 Top {summary.topNumbers.length}</h3>
              {summary.topNumbers.length === 0 ? (
                <p className="text-sm text-fg-dim">暂无下注</p>
              ) : (
                <ul className="divide-y divide-line/60 rounded-lg border border-line">
                  {summary.topNumbers.map((t) => (
                    <li key={t.number} className="flex justify-between px-3 py-1.5 font-mono text-sm tabular">
                      <span>号 {t.number}</span>
                      <span>¥ {t.amount}</span>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </>
        )}
      </div>
    </>
  );
}
