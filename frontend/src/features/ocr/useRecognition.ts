import { useEffect, useState } from 'react';
import { applyOcrResult } from '../../ipc/commands';
import { normalizeIpcError } from '../../ipc/errors';
import type { OcrRunResult } from '../../ipc/types';
import type { WithBusy } from '../../lib/useBusy';
import { errorRecord, sessionStore } from '../../store/sessionStore';
import type { PreviewRow } from './OcrPreviewDialog';
import { useScreenshotCapture } from './useScreenshotCapture';

/**
 * Screenshots in, recognised bets out: the reply held for the preview, the paste paths, and
 * the write of the confirmed rows.
 */
export function useRecognition(sessionId: string | null, withBusy: WithBusy) {
  const [reply, setReply] = useState<OcrRunResult | null>(null);
  const capture = useScreenshotCapture(sessionId, setReply);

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

  const confirm = (rows: PreviewRow[]) => {
    const held = reply;
    void withBusy(async () => {
      const s = sessionStore.getState().snapshot;
      try {
        if (!s || !held) return;
        const result = await applyOcrResult({
          sessionId: s.sessionId,
          items: rows.map((r) => ({ number: r.number, amount: r.amount })),
          requestId: held.requestId,
          baseRevision: held.baseRevision,
        });
        sessionStore.getState().applyResult(result);
      } catch (e) {
        // A refused write must not vanish with the dialog.
        console.error('[AppShell] applyOcrResult failed:', e);
        const failure = normalizeIpcError(e);
        sessionStore.setState({ lastError: errorRecord(failure.code, failure.message) });
      } finally {
        setReply(null);
      }
    });
  };

  return { reply, onRecognized: setReply, cancel: () => setReply(null), confirm, capture };
}
