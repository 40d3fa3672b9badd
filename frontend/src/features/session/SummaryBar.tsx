import { memo, type ReactNode } from 'react';
import { nowUnix } from '../../lib/format';
import { useNow } from '../../lib/useNow';
import type { DrawStatus, SessionSnapshot } from '../../ipc/types';
import { drawSummaryView, type Tone } from './drawSummary';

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
  value: string;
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

/** The draw status card: the only part of the bar that the countdown's tick redraws. */
function DrawStatusCard({ snapshot, draw }: { snapshot: SessionSnapshot; draw: DrawStatus | null }) {
  const now = useNow(draw?.kind === 'countdown');
  const view = drawSummaryView(draw, now, snapshot);
  return (
    <Card label="开奖状态" value={view.status} valueClass="text-fg-dim" bar="neutral" small>
      {view.profitLoss && (
        <div className={`-mt-0.5 font-mono text-xs tabular ${toneText[view.profitLoss.tone]}`}>{view.profitLoss.text}</div>
      )}
    </Card>
  );
}

export const SummaryBar = memo(function SummaryBar({ snapshot, draw }: { snapshot: SessionSnapshot; draw: DrawStatus | null }) {
  // The other cards do not depend on the time.
  const view = drawSummaryView(draw, nowUnix(), snapshot);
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
      <DrawStatusCard snapshot={snapshot} draw={draw} />
    </div>
  );
});
