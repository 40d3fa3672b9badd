import { Button } from '../ui/Button';

/** What the main screen shows until the day's session is on screen. */
export function StartupPane({ booting, error, onRetry }: { booting: boolean; error: string | null; onRetry: () => void }) {
  return (
    <div className="flex flex-1 items-center justify-center">
      <div className="flex w-full max-w-[520px] flex-col items-center gap-4 rounded-xl border border-line bg-surface px-8 py-10 text-center">
        {error ? (
          <>
            <p className="break-words font-mono text-sm text-danger">{error}</p>
            <Button variant="primary" disabled={booting} onClick={onRetry}>
              重试
            </Button>
          </>
        ) : (
          <p className="flex items-center gap-2 text-sm text-fg-2">
            <span className="h-2 w-2 animate-pulse rounded-full bg-accent" />
            正在建立 smoke 场次…
          </p>
        )}
      </div>
    </div>
  );
}
