import { useState } from 'react';

/** Runs `work` unless another piece of work already runs; the busy flag is up meanwhile. */
export type WithBusy = (work: () => Promise<void>) => Promise<void>;

/**
 * `busy`: a piece of work runs, and what it disables takes no clicks. `shown`: it has run for
 * BUSY_LOOK_MS, and what it disables looks so.
 */
export interface BusyState {
  busy: boolean;
  shown: boolean;
}

/**
 * How long work runs before the controls it disables look disabled. A 49-number press takes some
 * 70 ms: its buttons never dim, where dimming them and brightening them again would draw frames
 * that, in the window, hold the bridge's replies of the press itself (each dimmed button a layer
 * of its own, the page around it painted again).
 */
export const BUSY_LOOK_MS = 200;

const IDLE: BusyState = { busy: false, shown: false };

/** One piece of work at a time, told to `set` as it starts, once it has run BUSY_LOOK_MS, and as it ends. */
export function createBusy(set: (state: BusyState) => void): WithBusy {
  let running = false;
  return async (work) => {
    if (running) return;
    running = true;
    set({ busy: true, shown: false });
    const look = setTimeout(() => set({ busy: true, shown: true }), BUSY_LOOK_MS);
    try {
      await work();
    } finally {
      clearTimeout(look);
      running = false;
      set(IDLE);
    }
  };
}

/** One ledger change at a time: a second one is refused while the first runs. */
export function useBusy(): BusyState & { withBusy: WithBusy } {
  const [state, setState] = useState(IDLE);
  const [withBusy] = useState(() => createBusy(setState));
  return { ...state, withBusy };
}
