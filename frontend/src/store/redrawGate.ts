// While a batch of ledger changes runs, the store takes every reply at once but the views that
// draw from it wait: most until the batch ends, a progress display at most every PROGRESS_MS
// meanwhile. Drawing the grid for every reply would cost the page more than the calls themselves,
// and in the window every frame that draws anything holds the replies that come meanwhile (its
// script, style, layout and painting run on the page's one thread): a batch shorter than
// PROGRESS_MS is drawn once, when it ends. Outside a batch every change is drawn as it comes.
// The release draws before it returns, in the task of the batch's last reply: left to React's
// scheduler, the drawing would wait for a task of its own, behind whatever else the page's
// thread has queued, and the end of the batch would come that much later on screen.
import { useEffect, useState } from 'react';
import { flushSync } from 'react-dom';
import type { StoreApi } from 'zustand';

type Redraw = () => void;

/** When a held view is drawn: at the release, or also every PROGRESS_MS meanwhile. */
export type Pace = 'release' | 'progress';

/** How often a progress display is drawn at most while a batch runs. */
export const PROGRESS_MS = 250;

let holds = 0;
let progressTimer: ReturnType<typeof setTimeout> | null = null;
const atProgress = new Set<Redraw>();
const atRelease = new Set<Redraw>();

function drawAll(due: Set<Redraw>) {
  const list = [...due];
  due.clear();
  for (const redraw of list) redraw();
}

function drawProgress() {
  progressTimer = null;
  drawAll(atProgress);
}

/** Runs `redraw` now, or later while a hold is on; repeated requests fold into one draw. */
export function requestRedraw(redraw: Redraw, pace: Pace = 'release'): void {
  if (holds === 0) {
    redraw();
    return;
  }
  if (pace === 'release') {
    atRelease.add(redraw);
    return;
  }
  atProgress.add(redraw);
  progressTimer ??= setTimeout(drawProgress, PROGRESS_MS);
}

/** Holds redraws until the returned release, which draws everything that waits at once. */
export function holdRedraws(): () => void {
  holds++;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holds--;
    if (holds > 0) return;
    if (progressTimer !== null) clearTimeout(progressTimer);
    progressTimer = null;
    for (const redraw of atProgress) atRelease.add(redraw);
    atProgress.clear();
    flushSync(() => drawAll(atRelease));
  };
}

/**
 * A store's selected value as last drawn: it follows the store through the gate, so a view that
 * redraws for another reason mid-batch still shows what it showed. `selector` must be stable.
 */
export function useGatedStore<S, T>(store: StoreApi<S>, selector: (state: S) => T, pace: Pace = 'release'): T {
  const [value, setValue] = useState(() => selector(store.getState()));
  useEffect(() => {
    const update = () => setValue(() => selector(store.getState()));
    const unsubscribe = store.subscribe(() => requestRedraw(update, pace));
    // A change between the first draw and the subscription.
    update();
    return () => {
      unsubscribe();
      // A view that is gone is not drawn later either.
      atProgress.delete(update);
      atRelease.delete(update);
    };
  }, [store, selector, pace]);
  return value;
}
