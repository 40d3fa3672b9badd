import { useCallback, useState } from 'react';
import { createStore } from 'zustand/vanilla';
import { clearAll, clearNumber, placeBet, redoLast, undoLast } from '../../ipc/commands';
import type { MutationResult } from '../../ipc/types';
import type { WithBusy } from '../../lib/useBusy';
import { holdRedraws, useGatedStore } from '../../store/redrawGate';
import { sessionStore } from '../../store/sessionStore';
import type { BatchActions } from './BatchActionBar';
import { sendEach } from './sendEach';

const currentSnapshot = () => sessionStore.getState().snapshot;
const applyResult = (reply: MutationResult) => sessionStore.getState().applyResult(reply);

interface Ticks {
  ticked: ReadonlySet<number>;
}

const selectTicked = (s: Ticks) => s.ticked;
const selectCount = (s: Ticks) => s.ticked.size;

function without(set: ReadonlySet<number>, n: number): ReadonlySet<number> {
  const next = new Set(set);
  next.delete(n);
  return next;
}

/** The batch bar's amount, the ticked numbers and the ledger changes made from them. */
export function useBatchActions(withBusy: WithBusy) {
  const [amount, setAmount] = useState('100');
  // A store of their own, so that a batch can untick numbers without redrawing the grid.
  const [ticks] = useState(() => createStore<Ticks>(() => ({ ticked: new Set() })));
  // The grid shows the ticks once a batch is over; the count in the bar shows its progress.
  const checked = useGatedStore(ticks, selectTicked);
  const checkedCount = useGatedStore(ticks, selectCount, 'frame');

  const toggle = useCallback(
    (n: number) =>
      ticks.setState(({ ticked }) => ({ ticked: ticked.has(n) ? without(ticked, n) : new Set(ticked).add(n) })),
    [ticks],
  );
  const untick = (n: number) => ticks.setState(({ ticked }) => ({ ticked: without(ticked, n) }));

  /** One change per ticked number; each number is unticked as its change is booked. */
  const perNumber = (send: (id: string, n: number, base: number) => Promise<MutationResult>, label: string) =>
    withBusy(async () => {
      const start = currentSnapshot();
      if (!start) return;
      const release = holdRedraws();
      try {
        await sendEach(ticks.getState().ticked, start.revision, (n, base) => send(start.sessionId, n, base), applyResult, untick);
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

  return { amount, setAmount, checked, checkedCount, toggle, actions };
}
