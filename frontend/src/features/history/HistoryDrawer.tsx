import { useCallback, useEffect, useRef, useState } from 'react';
import { getHistory } from '../../ipc/commands';
import { errorMessage } from '../../ipc/errors';
import type { HistoryRow } from '../../ipc/types';
import { Button } from '../../ui/Button';
import { ErrorBox } from '../../ui/Dialog';

export const HISTORY_PAGE_SIZE = 20;

export function HistoryDrawer({ onClose }: { onClose: () => void }) {
  const [rows, setRows] = useState<HistoryRow[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [more, setMore] = useState(true);
  const live = useRef(true);

  const load = useCallback(async (offset: number) => {
    setLoading(true);
    setError(null);
    try {
      const page = await getHistory({ limit: HISTORY_PAGE_SIZE, offset });
      if (!live.current) return;
      setRows((prev) => (offset === 0 ? page : [...prev, ...page]));
      setMore(page.length === HISTORY_PAGE_SIZE);
    } catch (e) {
      if (live.current) setError(errorMessage(e));
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load(0);
    return () => {
      live.current = false;
    };
  }, [load]);

  return (
    <aside
      role="dialog"
      aria-label="历史场次"
      className="fixed inset-y-0 right-0 z-30 flex w-[420px] flex-col border-l border-line bg-surface shadow-2xl shadow-black/60"
    >
      <div className="flex items-center justify-between border-b border-line px-5 py-3.5">
        <h2 className="text-base font-semibold">历史场次</h2>
        <Button variant="ghost" size="sm" onClick={onClose}>
          关闭
        </Button>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto px-4 py-3">
        {rows.length === 0 && !error && !loading && <p className="py-10 text-center text-sm text-fg-dim">暂无历史场次</p>}
        {error && <ErrorBox>{error}</ErrorBox>}
        {rows.map((row) => (
          <div key={row.sessionId} data-testid="history-row" className="rounded-lg border border-line bg-page/50 px-3.5 py-2.5">
            <div className="flex items-center justify-between">
              <span className="font-mono text-sm font-semibold">{row.periodId}</span>
              <span className="font-mono text-xs text-fg-2 tabular">rev {row.revision}</span>
            </div>
            <div className="mt-0.5 font-mono text-xs text-fg-dim tabular">{row.createdAt}</div>
            <div className="mt-1 flex gap-4 font-mono text-xs text-fg-2 tabular">
              <span>rate {row.rate}</span>
              <span>bal {row.balance}</span>
            </div>
          </div>
        ))}
      </div>
      <div className="border-t border-line p-3">
        <Button className="w-full" disabled={!more || loading} onClick={() => void load(rows.length)}>
          {loading ? '加载中…' : more ? '加载更多' : '已到末尾'}
        </Button>
      </div>
    </aside>
  );
}
