import { createStore, type StoreApi } from 'zustand/vanilla';

/**
 * The numbers ticked for a batch action. A store of their own, so that a batch can untick each
 * number as it is booked without redrawing the grid each time (see store/redrawGate).
 */
export interface Ticks {
  ticked: ReadonlySet<number>;
}

export type TickStore = StoreApi<Ticks>;

export const createTicks = (): TickStore => createStore<Ticks>(() => ({ ticked: new Set() }));

export const selectTicked = (s: Ticks) => s.ticked;
export const selectCount = (s: Ticks) => s.ticked.size;

export function toggleTick(ticks: TickStore, n: number) {
  ticks.setState(({ ticked }) => {
    const next = new Set(ticked);
    if (!next.delete(n)) next.add(n);
    return { ticked: next };
  });
}

export function untick(ticks: TickStore, n: number) {
  ticks.setState(({ ticked }) => {
    const next = new Set(ticked);
    next.delete(n);
    return { ticked: next };
  });
}
