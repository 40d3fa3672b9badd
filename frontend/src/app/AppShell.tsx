import { useCallback, useState } from 'react';
import { ForcedUpdateScreen } from '../features/update/ForcedUpdateScreen';
import { SessionHeader } from '../features/session/SessionHeader';
import { AlertBannerView } from '../features/session/AlertBannerView';
import { SummaryBar } from '../features/session/SummaryBar';
import { BatchActionBar } from '../features/batch/BatchActionBar';
import { useBatchActions } from '../features/batch/useBatchActions';
import { NumberGrid } from '../features/grid/NumberGrid';
import { OcrDropzone } from '../features/ocr/OcrDropzone';
import { OcrPreviewDialog } from '../features/ocr/OcrPreviewDialog';
import { useRecognition } from '../features/ocr/useRecognition';
import { RiskSplitPreviewDialog } from '../features/risk/RiskSplitPreviewDialog';
import { useRiskSplit } from '../features/risk/useRiskSplit';
import { HistoryDrawer } from '../features/history/HistoryDrawer';
import { HistoryCalendar } from '../features/history/HistoryCalendar';
import { SettingsDialog } from '../features/settings/SettingsDialog';
import { StorageWarningBanner } from '../features/storage/StorageWarningBanner';
import { useStorageWarning } from '../features/storage/useStorageWarning';
import { ImportDiffDialog } from '../features/transfer/ImportDiffDialog';
import { TransferStatusLine } from '../features/transfer/TransferStatusLine';
import { useTransfer } from '../features/transfer/useTransfer';
import { useBusy } from '../lib/useBusy';
import { useGatedStore } from '../store/redrawGate';
import { sessionStore, type SessionState } from '../store/sessionStore';
import { Button } from '../ui/Button';
import { StartupPane } from './StartupPane';
import { useDrawPolling } from './useDrawPolling';
import { useStartup } from './useStartup';

const selectSnapshot = (s: SessionState) => s.snapshot;
const selectWarnings = (s: SessionState) => s.warnings;
const selectLastError = (s: SessionState) => s.lastError;

/** `reloadNote`: what the status line says first, when this load follows the end of the page's web process. */
export function AppShell({ reloadNote = '' }: { reloadNote?: string }) {
  const snapshot = useGatedStore(sessionStore, selectSnapshot);
  const warnings = useGatedStore(sessionStore, selectWarnings);
  const lastError = useGatedStore(sessionStore, selectLastError);
  const clearError = sessionStore.getState().clearError;
  const sessionId = snapshot?.sessionId ?? null;

  const { booting, startupError, updateStatus, runStartup } = useStartup();
  const storageWarning = useStorageWarning();
  const draw = useDrawPolling(sessionId);
  const { busy, shown: busyShown, withBusy } = useBusy();
  const batch = useBatchActions(withBusy);
  const recognition = useRecognition(sessionId, withBusy);
  const transfer = useTransfer(withBusy, reloadNote);
  const risk = useRiskSplit(sessionId);

  const [selected, setSelected] = useState(1);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [calendar, setCalendar] = useState<{ created: boolean; open: boolean; initialDate: string | null }>({
    created: false,
    open: false,
    initialDate: null,
  });

  const { toggle } = batch;
  const onCellClick = useCallback(
    (n: number) => {
      setSelected(n);
      toggle(n);
    },
    [toggle],
  );

  const openCalendar = () =>
    setCalendar((c) => (c.created ? { ...c, open: true } : { created: true, open: true, initialDate: snapshot?.effectiveDate ?? null }));
  const closeCalendar = useCallback(() => setCalendar((c) => ({ ...c, open: false })), []);

  if (updateStatus?.status === 'blocked') {
    return <ForcedUpdateScreen status={updateStatus} checking={booting} />;
  }

  return (
    <>
      <main className="mx-auto flex min-h-full max-w-[1400px] flex-col gap-4 px-5 py-3">
        <StorageWarningBanner warning={storageWarning} />
        <div className="flex items-center justify-between gap-4 rounded-xl border border-line bg-surface/70 px-4 py-1.5">
          <SessionHeader snapshot={snapshot} onOpenCalendar={openCalendar} />
          <nav className="flex shrink-0 items-center gap-2">
            <Button onClick={openCalendar}>月历</Button>
            <Button onClick={() => setHistoryOpen(true)}>历史记录</Button>
            <Button onClick={() => setSettingsOpen(true)}>设置</Button>
            <Button disabled={!snapshot} onClick={risk.open}>
              风险分流预览
            </Button>
          </nav>
        </div>

        <TransferStatusLine status={transfer.status} />

        <AlertBannerView banner={snapshot?.alertBanner} onSelect={setSelected} />

        {snapshot ? (
          <>
            <SummaryBar snapshot={snapshot} draw={draw} />
            <BatchActionBar
              amount={batch.amount}
              onAmount={batch.setAmount}
              ticks={batch.ticks}
              busy={busy}
              busyShown={busyShown}
              lastError={lastError}
              onClearError={clearError}
              actions={batch.actions}
            />
            <div className="flex min-h-0 flex-1 gap-4">
              <NumberGrid
                entries={snapshot.entries}
                banner={snapshot.alertBanner}
                selected={selected}
                checked={batch.checked}
                onCellClick={onCellClick}
              />
              {/* Laid out on its own, as the grid is (features/grid/NumberGrid): a change of the drop
                  zone does not lay the grid out again. Its height is the grid's; more scrolls. */}
              <aside className="flex w-[320px] shrink-0 flex-col gap-3 overflow-y-auto rounded-xl border border-line bg-surface p-4 contain-size contain-layout">
                <h2 className="text-sm font-semibold">截图录入</h2>
                {recognition.capture.canReadClipboard && (
                  <Button onClick={() => void recognition.capture.pasteFromClipboard()}>从剪贴板粘贴</Button>
                )}
                <OcrDropzone
                  sessionId={snapshot.sessionId}
                  busy={busy}
                  busyShown={busyShown}
                  onRecognized={recognition.onRecognized}
                />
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
        <SettingsDialog onClose={() => setSettingsOpen(false)} onExport={transfer.startExport} onImport={transfer.startImport} />
      )}
      {risk.capital !== null && snapshot && (
        <RiskSplitPreviewDialog sessionId={snapshot.sessionId} exposureCapital={risk.capital} onClose={risk.close} />
      )}
      {recognition.reply && (
        <OcrPreviewDialog reply={recognition.reply} busy={busy} onCancel={recognition.cancel} onConfirm={recognition.confirm} />
      )}
      {transfer.held && (
        <ImportDiffDialog
          diff={transfer.held.diff}
          warnings={transfer.held.warnings}
          warningsOmitted={transfer.held.warningsOmitted}
          busy={busy}
          onCancel={transfer.cancelImport}
          onConfirm={transfer.confirmImport}
        />
      )}
    </>
  );
}
