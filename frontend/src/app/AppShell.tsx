import { useCallback, useEffect, useRef, useState } from 'react';
import { ForcedUpdateScreen } from '../features/update/ForcedUpdateScreen';
import { SessionHeader } from '../features/session/SessionHeader';
import { AlertBannerView } from '../features/session/AlertBannerView';
import { SummaryBar } from '../features/session/SummaryBar';
import { BatchActionBar } from '../features/batch/BatchActionBar';
import { NumberGrid } from '../features/grid/NumberGrid';
import { OcrDropzone } from '../features/ocr/OcrDropzone';
import { OcrPreviewDialog, type PreviewRow } from '../features/ocr/OcrPreviewDialog';
import { useScreenshotCapture } from '../features/ocr/useScreenshotCapture';
import { RiskSplitPreviewDialog } from '../features/risk/RiskSplitPreviewDialog';
import { HistoryDrawer } from '../features/history/HistoryDrawer';
import { HistoryCalendar } from '../features/history/HistoryCalendar';
import { SettingsDialog } from '../features/settings/SettingsDialog';
import { ImportDiffDialog } from '../features/transfer/ImportDiffDialog';
import { exportSession, importApply, importDryRun, type HeldImport } from '../features/transfer/transfer';
import { applyOcrResult, clearAll, clearNumber, getSettings, placeBet, redoLast, undoLast } from '../ipc/commands';
import { errorMessage, normalizeIpcError } from '../ipc/errors';
import type { MutationResult, OcrRunResult } from '../ipc/types';
import { errorRecord, sessionStore, useSessionStore } from '../store/sessionStore';
import { Button } from '../ui/Button';
import { useDrawPolling } from './useDrawPolling';
import { useStartup } from './useStartup';

export function AppShell() {
  const snapshot = useSessionStore((s) => s.snapshot);
  const warnings = useSessionStore((s) => s.warnings);
  const lastError = useSessionStore((s) => s.lastError);
  const applyResult = useSessionStore((s) => s.applyResult);
  const clearError = useSessionStore((s) => s.clearError);
  const sessionId = snapshot?.sessionId ?? null;

  const { booting, startupError, updateStatus, runStartup } = useStartup();
  const { draw, now } = useDrawPolling(sessionId);

  const [selected, setSelected] = useState(1);
  const [amount, setAmount] = useState('100');
  const [checked, setChecked] = useState<ReadonlySet<number>>(new Set());
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  const [historyOpen, setHistoryOpen] = useState(false);
  const [calendar, setCalendar] = useState<{ created: boolean; open: boolean; initialDate: string | null }>({
    created: false,
    open: false,
    initialDate: null,
  });
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [riskCapital, setRiskCapital] = useState<string | null>(null);
  const [ocrReply, setOcrReply] = useState<OcrRunResult | null>(null);
  const [heldImport, setHeldImport] = useState<HeldImport | null>(null);
  const [transferStatus, setTransferStatus] = useState('');

  const capture = useScreenshotCapture(sessionId, setOcrReply);

  // Without a session the risk split has nothing to show.
  useEffect(() => {
    if (!sessionId) setRiskCapital(null);
  }, [sessionId]);

  // A file dropped beside the zone must not navigate the window away from the page.
  useEffect(() => {
    const stop = (e: DragEvent) => e.preventDefault();
    window.addEventListener('dragover', stop);
    window.addEventListener('drop', stop);
    return () => {
      window.removeEventListener('dragover', stop);
      window.removeEventListener('drop', stop);
    };
  }, []);

  /** Runs one ledger change at a time; a second one is refused while the first runs. */
  const withBusy = useCallback(async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  }, []);

  const currentSnapshot = () => sessionStore.getState().snapshot;

  /** Sends one change per checked number in ascending order, chaining revisions. */
  const perNumber = (send: (id: string, n: number, base: number) => Promise<MutationResult>, label: string) =>
    withBusy(async () => {
      const start = currentSnapshot();
      if (!start) return;
      let base = start.revision;
      try {
        for (const n of [...checked].sort((a, b) => a - b)) {
          const reply = await send(start.sessionId, n, base);
          applyResult(reply);
          if (!reply.ok) return;
          if (typeof reply.newRevision === 'number') base = reply.newRevision;
        }
        setChecked(new Set());
      } catch (e) {
        console.error(`[AppShell] ${label} failed:`, e);
      }
    });

  const single = (send: (id: string, base: number) => Promise<MutationResult>, label: string) =>
    withBusy(async () => {
      const s = currentSnapshot();
      if (!s) return;
      try {
        applyResult(await send(s.sessionId, s.revision));
      } catch (e) {
        console.error(`[AppShell] ${label} failed:`, e);
      }
    });

  const actions = {
    submit: () =>
      void perNumber((sessionId, number, baseRevision) => placeBet({ sessionId, number, amount, baseRevision }), 'placeBet'),
    clearChecked: () =>
      void perNumber((sessionId, number, baseRevision) => clearNumber({ sessionId, number, baseRevision }), 'clearNumber'),
    clearAll: () => void single((sessionId, baseRevision) => clearAll({ sessionId, baseRevision }), 'clearAll'),
    undo: () => void single((sessionId, baseRevision) => undoLast({ sessionId, baseRevision }), 'undoLast'),
    redo: () => void single((sessionId, baseRevision) => redoLast({ sessionId, baseRevision }), 'redoLast'),
  };

  const onCellClick = (n: number) => {
    setSelected(n);
    setChecked((prev) => {
      const next = new Set(prev);
      if (next.has(n)) next.delete(n);
      else next.add(n);
      return next;
    });
  };

  const openCalendar = () =>
    setCalendar((c) => (c.created ? { ...c, open: true } : { created: true, open: true, initialDate: snapshot?.effectiveDate ?? null }));
  const closeCalendar = useCallback(() => setCalendar((c) => ({ ...c, open: false })), []);

  async function openRiskSplit() {
    try {
      const settings = await getSettings();
      const capital = settings.exposureCapital;
      if (typeof capital !== 'string' || capital.trim() === '') {
        throw new Error('设置缺少 exposureCapital，无法打开风险分流预览');
      }
      clearError();
      setRiskCapital(capital);
    } catch (e) {
      const code = (e as { code?: unknown } | null)?.code;
      sessionStore.setState({ lastError: errorRecord(typeof code === 'string' ? code : 'DB_ERROR', errorMessage(e)) });
    }
  }

  const confirmOcr = (rows: PreviewRow[]) => {
    const reply = ocrReply;
    void withBusy(async () => {
      const s = currentSnapshot();
      try {
        if (!s || !reply) return;
        const result = await applyOcrResult({
          sessionId: s.sessionId,
          items: rows.map((r) => ({ number: r.number, amount: r.amount })),
          requestId: reply.requestId,
          baseRevision: reply.baseRevision,
        });
        applyResult(result);
      } catch (e) {
        // A refused write must not vanish with the dialog.
        console.error('[AppShell] applyOcrResult failed:', e);
        const failure = normalizeIpcError(e);
        sessionStore.setState({ lastError: errorRecord(failure.code, failure.message) });
      } finally {
        setOcrReply(null);
      }
    });
  };

  async function startExport() {
    const s = currentSnapshot();
    if (!s) return;
    setTransferStatus('');
    setTransferStatus(await exportSession(s));
  }

  async function startImport() {
    const s = currentSnapshot();
    if (!s) return;
    setTransferStatus('');
    const outcome = await importDryRun(s);
    if ('held' in outcome) setHeldImport(outcome.held);
    else setTransferStatus(outcome.status);
  }

  const confirmImport = () => {
    const held = heldImport;
    void withBusy(async () => {
      const s = currentSnapshot();
      try {
        if (held && s) setTransferStatus(await importApply(held, s, applyResult));
      } finally {
        setHeldImport(null);
      }
    });
  };

  if (updateStatus?.status === 'blocked') {
    return <ForcedUpdateScreen status={updateStatus} checking={booting} />;
  }

  return (
    <>
      <main className="mx-auto flex min-h-full max-w-[1400px] flex-col gap-4 px-5 py-3">
        <div className="flex items-center justify-between gap-4 rounded-xl border border-line bg-surface/70 px-4 py-2">
          <SessionHeader snapshot={snapshot} onOpenCalendar={openCalendar} />
          <nav className="flex shrink-0 items-center gap-2">
            <Button onClick={openCalendar}>月历</Button>
            <Button onClick={() => setHistoryOpen(true)}>历史记录</Button>
            <Button onClick={() => setSettingsOpen(true)}>设置</Button>
            <Button disabled={!snapshot} onClick={() => void openRiskSplit()}>
              风险分流预览
            </Button>
          </nav>
        </div>

        {transferStatus && (
          <div role="status" data-testid="transfer-status" className="rounded-lg border border-line bg-surface px-4 py-2 text-sm text-fg-2">
            {transferStatus}
          </div>
        )}

        <AlertBannerView banner={snapshot?.alertBanner} onSelect={setSelected} />

        {snapshot ? (
          <>
            <SummaryBar snapshot={snapshot} draw={draw} now={now} />
            <BatchActionBar
              amount={amount}
              onAmount={setAmount}
              checkedCount={checked.size}
              busy={busy}
              lastError={lastError}
              onClearError={clearError}
              actions={actions}
            />
            <div className="flex min-h-0 flex-1 gap-4">
              <NumberGrid
                entries={snapshot.entries}
                banner={snapshot.alertBanner}
                selected={selected}
                checked={checked}
                onCellClick={onCellClick}
              />
              <aside className="flex w-[320px] shrink-0 flex-col gap-3 rounded-xl border border-line bg-surface p-4">
                <h2 className="text-sm font-semibold">截图录入</h2>
                {capture.canReadClipboard && (
                  <Button onClick={() => void capture.pasteFromClipboard()}>从剪贴板粘贴</Button>
                )}
                <OcrDropzone sessionId={snapshot.sessionId} busy={busy} onRecognized={setOcrReply} />
                {warnings.length > 0 && (
                  <p className="mt-auto break-words rounded-lg border border-warn/40 bg-warn/10 px-3 py-2 text-xs text-warn">
                    最近告警：{warnings.slice(-3).join(' / ')}
                  </p>
                )}
              </aside>
            </div>
          </>
        ) : (
          <StartupPane booting={booting} error={startupError} onRetry={() => void runStartup()} />
        )}
      </main>

      {historyOpen && <HistoryDrawer onClose={() => setHistoryOpen(false)} />}
      {calendar.created && <HistoryCalendar open={calendar.open} initialDate={calendar.initialDate} onClose={closeCalendar} />}
      {settingsOpen && (
        <SettingsDialog onClose={() => setSettingsOpen(false)} onExport={() => void startExport()} onImport={() => void startImport()} />
      )}
      {riskCapital !== null && snapshot && (
        <RiskSplitPreviewDialog sessionId={snapshot.sessionId} exposureCapital={riskCapital} onClose={() => setRiskCapital(null)} />
      )}
      {ocrReply && <OcrPreviewDialog reply={ocrReply} busy={busy} onCancel={() => setOcrReply(null)} onConfirm={confirmOcr} />}
      {heldImport && (
        <ImportDiffDialog
          diff={heldImport.diff}
          warnings={heldImport.warnings}
          busy={busy}
          onCancel={() => setHeldImport(null)}
          onConfirm={confirmImport}
        />
      )}
    </>
  );
}

function StartupPane({ booting, error, onRetry }: { booting: boolean; error: string | null; onRetry: () => void }) {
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
