import { useCallback, useRef, useState } from 'react';

/** Runs `work` unless another piece of work already runs; the busy flag is up meanwhile. */
export type WithBusy = (work: () => Promise<void>) => Promise<void>;

/** One ledger change at a time: a second one is refused while the first runs. */
export function useBusy(): { busy: boolean; withBusy: WithBusy } {
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  const withBusy = useCallback<WithBusy>(async (work) => {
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

  return { busy, withBusy };
}
