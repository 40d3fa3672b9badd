import { useCallback, useState } from 'react';
import { clearAll, clearNumber, placeBet, redoLast, undoLast } from '../../ipc/commands';
import type { MutationResult } from '../../ipc/types';
import type { WithBusy } from '../../lib/useBusy';
import { holdRedraws, useGatedStore } from '../../store/redrawGate';
import { sessionStore } from '../../store/sessionStore';
import type { BatchActions } from './BatchActionBar';
import { sendEach } from './sendEach';
import { createTicks, selectTicked, toggleTick, untick } from './ticks';

const currentSnapshot = () => sessionStore.getState().snapshot;
const applyResult = (reply: MutationResult) => sessionStore.getState().applyResult(reply);

/** The batch bar's amount, the ticked numbers and the ledger changes made from them. */
export function useBatchActions(withBusy: WithBusy) {
  const [amount, setAmount] = useState('100');
  const [ticks] = useState(createTicks);
  // The grid shows the ticks as they were when a batch began until it ends.
  const checked = useGatedStore(ticks, selectTicked);
  const toggle = useCallback((n: number) => toggleTick(ticks, n), [ticks]);

  /** One change per ticked number; each number is unticked as its change is booked. */
  const perNumber = (send: (id: string, n: number, base: number) => Promise<MutationResult>, label: string) =>
    withBusy(async () => {
      const start = currentSnapshot();
      if (!start) return;
      const release = holdRedraws();
      try {
        const sendOne = (n: number, base: number) => send(start.sessionId, n, base);
        await sendEach(ticks.getState().ticked, start.revision, sendOne, applyResult, (n) => untick(ticks, n));
      } catch (e) {
        console.error(`[AppShell] ${label} failed:`, e);
      } finally {
        release();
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

  const actions: BatchActions = {
    submit: () =>
      void perNumber((sessionId, number, baseRevision) => placeBet({ sessionId, number, amount, baseRevision }), 'placeBet'),
    clearChecked: () =>
      void perNumber((sessionId, number, baseRevision) => clearNumber({ sessionId, number, baseRevision }), 'clearNumber'),
    clearAll: () => void single((sessionId, baseRevision) => clearAll({ sessionId, baseRevision }), 'clearAll'),
    undo: () => void single((sessionId, baseRevision) => undoLast({ sessionId, baseRevision }), 'undoLast'),
    redo: () => void single((sessionId, baseRevision) => redoLast({ sessionId, baseRevision }), 'redoLast'),
  };

  return { amount, setAmount, ticks, checked, toggle, actions };
}
