import { useEffect, useState, type ReactNode } from 'react';
import { getAppVersion } from '../../ipc/commands';
import type { SessionSnapshot } from '../../ipc/types';

function Pair({ label, children }: { label: string; children: ReactNode }) {
  return (
    <span className="flex items-baseline gap-0.5 text-sm">
      <span className="text-fg-dim">{label}：</span>
      <span className="font-mono text-fg tabular">{children}</span>
    </span>
  );
}

export function SessionHeader({ snapshot, onOpenCalendar }: { snapshot: SessionSnapshot | null; onOpenCalendar: () => void }) {
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    getAppVersion()
      .then((v) => live && setVersion(v))
      .catch(() => live && setVersion('0.0.0'));
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="flex min-w-0 items-center gap-5">
      <div className="flex items-center gap-2.5">
        <div className="flex h-8 w-8 items-center justify-center rounded-lg bg-accent/15 font-mono text-lg font-bold text-accent">K</div>
        <div className="leading-tight">
          <div className="text-base font-semibold tracking-wide">Kestrova助手</div>
          <div className="font-mono text-[11px] text-fg-dim tabular">v{version}</div>
        </div>
      </div>
      <div className="h-8 w-px bg-line" />
      {snapshot ? (
        <div className="flex min-w-0 flex-wrap items-center gap-x-5 gap-y-1">
          <Pair label="期号">{snapshot.periodId}</Pair>
          <Pair label="年份">{snapshot.zodiacYear}</Pair>
          <Pair label="建档">
            <button
              type="button"
              className="rounded underline decoration-line decoration-dotted underline-offset-4 hover:text-accent"
              onClick={onOpenCalendar}
            >
              {snapshot.effectiveDate}
            </button>
          </Pair>
          <Pair label="赔率">× {snapshot.rate}</Pair>
          <span className="flex items-baseline gap-0.5 text-sm">
            <span className="text-fg-dim">版本：</span>
            <span className="font-mono text-fg-2 tabular">r{snapshot.revision}</span>
          </span>
        </div>
      ) : (
        <span className="text-sm text-fg-dim">尚未建立场次</span>
      )}
    </div>
  );
}
