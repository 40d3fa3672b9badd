import { memo, useLayoutEffect, useRef, type ReactNode } from 'react';
import { nowUnix } from '../../lib/format';
import type { DrawStatus, SessionSnapshot } from '../../ipc/types';
import { countdownText, drawSummaryView, type Tone } from './drawSummary';

const toneText: Record<Tone | 'primary' | 'warn', string> = {
  dim: 'text-fg-dim',
  ok: 'text-ok',
  danger: 'text-danger',
  warn: 'text-warn',
  primary: 'text-fg',
};
const toneBar: Record<'neutral' | 'danger' | 'warn', string> = {
  neutral: 'bg-line',
  danger: 'bg-danger',
  warn: 'bg-warn',
};

function Card({
  label,
  value,
  valueClass,
  bar,
  small = false,
  children,
}: {
  label: string;
  value: ReactNode;
  valueClass: string;
  bar: keyof typeof toneBar;
  small?: boolean;
  children?: ReactNode;
}) {
  return (
    <div className="relative overflow-hidden rounded-xl border border-line bg-surface px-4 py-1.5">
      <span className={`absolute inset-y-0 left-0 w-0.5 ${toneBar[bar]}`} />
      <div className="text-xs text-fg-2">{label}</div>
      <div
        className={`mt-0.5 truncate font-mono tabular ${small ? 'text-base leading-7 font-medium' : 'text-[22px] leading-7 font-semibold'} ${valueClass}`}
      >
        {value}
      </div>
      {children}
    </div>
  );
}

/**
 * The countdown, written into its own text once a second: the tick changes that text and nothing
 * else, with no render of the page's views (a render a second kept the page's thread and its
 * script compiler busy while nothing happened).
 */
function Countdown({ openAtUnix }: { openAtUnix: number }) {
  const node = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const write = () => {
      if (node.current) node.current.textContent = countdownText(openAtUnix, nowUnix());
    };
    write();
    const tick = setInterval(write, 1_000);
    return () => clearInterval(tick);
  }, [openAtUnix]);
  return <span ref={node} />;
}

export const SummaryBar = memo(function SummaryBar({ snapshot, draw }: { snapshot: SessionSnapshot; draw: DrawStatus | null }) {
  // Only the countdown depends on the time, and it keeps it itself.
  const view = drawSummaryView(draw, nowUnix(), snapshot);
  const status = draw?.kind === 'countdown' ? <Countdown openAtUnix={draw.next_open_at_unix} /> : view.status;
  const level = snapshot.alertBanner?.level;
  const exposure =
    level === 'Exceeded' || level === 'BalanceBreach'
      ? { value: toneText.danger, bar: 'danger' as const }
      : level === 'Warning'
        ? { value: toneText.warn, bar: 'warn' as const }
        : { value: toneText.primary, bar: 'neutral' as const };

  return (
    <div className="grid grid-cols-4 gap-3">
      <Card label="累计投注（本场）" value={'¥ ' + snapshot.totalAmount} valueClass="text-fg" bar="neutral" />
      {view.payout ? (
        <Card label={view.payout.label} value={view.payout.value} valueClass={toneText[view.payout.tone]} bar="neutral" />
      ) : (
        <Card label="风险敞口 (MAX PAYOUT)" value={'¥ ' + snapshot.maxPayout} valueClass={exposure.value} bar={exposure.bar} />
      )}
      <Card label="开奖特码" value={view.special.text} valueClass={toneText[view.special.tone]} bar="neutral" />
      <Card label="开奖状态" value={status} valueClass="text-fg-dim" bar="neutral" small>
        {view.profitLoss && (
          <div className={`-mt-0.5 font-mono text-xs tabular ${toneText[view.profitLoss.tone]}`}>{view.profitLoss.text}</div>
        )}
      </Card>
    </div>
  );
});
