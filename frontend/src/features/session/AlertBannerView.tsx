import type { AlertBanner } from '../../ipc/types';
import { twoDigits } from '../../lib/format';

const looks: Record<string, { box: string; icon: string; text: (banner: AlertBanner) => string }> = {
  Warning: {
    box: 'border-warn bg-warn/10 text-warn',
    icon: '⚠',
    text: () => '累计已达预警上限，请关注趋势。',
  },
  Exceeded: {
    box: 'border-danger animate-alert-pulse text-danger',
    icon: '🔴',
    text: (b) => '累计超限，建议抛出 ¥ ' + (b.suggestedThrow ?? '???') + '。',
  },
  BalanceBreach: {
    box: 'border-danger bg-danger/10 text-danger',
    icon: '💰',
    text: () => '部分号码赔付已超出账户余额，请立即调整。',
  },
};

export function AlertBannerView({ banner, onSelect }: { banner?: AlertBanner; onSelect: (n: number) => void }) {
  const look = banner ? looks[banner.level] : undefined;
  if (!banner || !look) return null;
  const numbers = banner.breachedNumbers ?? [];
  return (
    <div role="alert" className={`flex flex-wrap items-center gap-x-4 gap-y-1 rounded-lg border-l-4 px-4 py-1.5 ${look.box}`}>
      <span className="flex items-center gap-2 text-sm font-medium">
        <span aria-hidden>{look.icon}</span>
        <span>{look.text(banner)}</span>
      </span>
      {numbers.length > 0 && (
        <span className="flex flex-wrap items-center gap-1.5 text-sm">
          涉及号码：
          {numbers.map((n) => (
            <button
              key={n}
              type="button"
              onClick={() => onSelect(n)}
              className="rounded border border-current/40 px-1.5 py-0.5 font-mono text-xs tabular hover:bg-current/15"
            >
              {twoDigits(n)}
            </button>
          ))}
        </span>
      )}
    </div>
  );
}
