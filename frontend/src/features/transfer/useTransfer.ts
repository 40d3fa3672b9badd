import { useState } from 'react';
import type { WithBusy } from '../../lib/useBusy';
import { sessionStore } from '../../store/sessionStore';
import { exportSession, importApply, importDryRun, type HeldImport } from './transfer';

const currentSnapshot = () => sessionStore.getState().snapshot;

/**
 * The session-file flows as the main view runs them: one status line and the held import. The
 * line starts with `initialStatus`, which the next transfer replaces.
 */
export function useTransfer(withBusy: WithBusy, initialStatus = '') {
  const [status, setStatus] = useState(initialStatus);
  const [held, setHeld] = useState<HeldImport | null>(null);

  async function startExport() {
    const s = currentSnapshot();
    if (!s) return;
    setStatus('');
    setStatus(await exportSession(s));
  }

  async function startImport() {
    const s = currentSnapshot();
    if (!s) return;
    setStatus('');
    const outcome = await importDryRun(s);
    if ('held' in outcome) setHeld(outcome.held);
    else setStatus(outcome.status);
  }

  const confirmImport = () => {
    const pending = held;
    void withBusy(async () => {
      const s = currentSnapshot();
      try {
        if (pending && s) setStatus(await importApply(pending, s, sessionStore.getState().applyResult));
      } finally {
        setHeld(null);
      }
    });
  };

  return {
    status,
    held,
    startExport: () => void startExport(),
    startImport: () => void startImport(),
    confirmImport,
    cancelImport: () => setHeld(null),
  };
}
