import { useState } from 'react';
import { clearAll, clearNumber, placeBet, redoLast, undoLast } from '../../ipc/commands';
import type { MutationResult } from '../../ipc/types';
import type { WithBusy } from '../../lib/useBusy';
import { sessionStore } from '../../store/sessionStore';
import type { BatchActions } from './BatchActionBar';

const currentSnapshot = () => sessionStore.getState().snapshot;
const applyResult = (reply: MutationResult) => sessionStore.getState().applyResult(reply);

/** The batch bar's amount, the ticked numbers and the ledger changes made from them. */
export function useBatchActions(withBusy: WithBusy) {
  const [amount, setAmount] = useState('100');
  const [checked, setChecked] = useState<ReadonlySet<number>>(new Set());

  const toggle = (n: number) =>
    setChecked((prev) => {
      const next = new Set(prev);
      if (next.has(n)) next.delete(n);
      else next.add(n);
      return next;
    });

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

  const actions: BatchActions = {
    submit: () =>
      void perNumber((sessionId, number, baseRevision) => placeBet({ sessionId, number, amount, baseRevision }), 'placeBet'),
    clearChecked: () =>
      void perNumber((sessionId, number, baseRevision) => clearNumber({ sessionId, number, baseRevision }), 'clearNumber'),
    clearAll: () => void single((sessionId, baseRevision) => clearAll({ sessionId, baseRevision }), 'clearAll'),
    undo: () => void single((sessionId, baseRevision) => undoLast({ sessionId, baseRevision }), 'undoLast'),
    redo: () => void single((sessionId, baseRevision) => redoLast({ sessionId, baseRevision }), 'redoLast'),
  };

  return { amount, setAmount, checked, toggle, actions };
}
