import type { DrawStatus, SessionSnapshot } from '../../ipc/types';
import { formatRemaining, twoDigits } from '../../lib/format';
import { subtractAmounts } from '../../lib/money';

export type Tone = 'dim' | 'ok' | 'danger';

export interface DrawSummaryView {
  special: { text: string; tone: Tone };
  status: string;
  profitLoss?: { text: string; tone: Tone };
  /** Replaces the exposure card once the session's result is known. */
  payout?: { label: string; value: string; tone: Tone };
}

/** What the poll compares to decide whether the snapshot needs a refresh. */
export function drawChangeKey(status: DrawStatus): string {
  return status.kind === 'known' ? `known:${status.date}:${status.special_number}` : status.kind;
}

/**
 * What of a status the summary cards show: two replies with the same key draw the same cards (a
 * countdown's remaining seconds change with every reply, its open time does not).
 */
export function drawShownKey(status: DrawStatus): string {
  switch (status.kind) {
    case 'countdown':
      return `countdown:${status.next_open_at_unix}`;
    case 'known':
      return `known:${status.date}:${status.special_number}:${status.expect}`;
    default:
      return status.kind;
  }
}

/** The status card's text while the draw counts down. */
export const countdownText = (openAtUnix: number, now: number): string => '距开奖 ' + formatRemaining(openAtUnix - now);

export function drawSummaryView(
  status: DrawStatus | null,
  now: number,
  snapshot: SessionSnapshot | null,
): DrawSummaryView {
  if (!status) return { special: { text: '—', tone: 'dim' }, status: '—' };
  switch (status.kind) {
    case 'countdown':
      return {
        special: { text: '—', tone: 'dim' },
        status: countdownText(status.next_open_at_unix, now),
      };
    case 'fetching':
    case 'failed':
      return { special: { text: '…', tone: 'dim' }, status: '正在获取开奖…' };
    case 'known':
      break;
    default:
      return { special: { text: '—', tone: 'dim' }, status: '—' };
  }

  const view: DrawSummaryView = {
    special: { text: twoDigits(status.special_number), tone: 'dim' },
    status: '已开奖 #' + status.expect,
  };
  const pl = snapshot?.sessionProfitLoss;
  if (!pl) return view;

  const sign = pl[0];
  const rest = pl.slice(1);
  const tone: Tone = sign === '-' ? 'danger' : 'ok';
  view.profitLoss =
    sign === '+'
      ? { text: '本场盈 +¥' + rest, tone: 'ok' }
      : sign === '-'
        ? { text: '本场亏 -¥' + rest, tone: 'danger' }
        : { text: '本场持平 ±¥' + rest, tone: 'ok' };
  view.special.tone = tone;
  view.payout = { label: '本期赔付', value: '¥ ' + subtractAmounts(snapshot.totalAmount, pl), tone };
  return view;
}
