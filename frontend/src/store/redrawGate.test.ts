import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { holdRedraws, requestRedraw } from './redrawGate';

// A hand-driven frame clock: `frame()` runs what was asked for the next frame.
let callbacks = new Map<number, FrameRequestCallback>();
let nextId = 1;
const frame = () => {
  const due = [...callbacks.values()];
  callbacks = new Map();
  for (const cb of due) cb(0);
};

beforeEach(() => {
  callbacks = new Map();
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    callbacks.set(nextId, cb);
    return nextId++;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => callbacks.delete(id));
});
afterEach(() => vi.unstubAllGlobals());

const calls = (...fns: ReturnType<typeof vi.fn>[]) => fns.map((f) => f.mock.calls.length);

describe('redraw gate', () => {
  it('draws at once while nothing holds it', () => {
    const grid = vi.fn();
    const count = vi.fn();
    requestRedraw(grid);
    requestRedraw(count, 'frame');
    expect(calls(grid, count)).toEqual([1, 1]);
    expect(callbacks.size).toBe(0);
  });

  it('a held view waits for the release however many frames pass, and draws once', () => {
    const release = holdRedraws();
    const grid = vi.fn();
    for (let i = 0; i < 5; i++) requestRedraw(grid);
    frame();
    expect(grid).not.toHaveBeenCalled();
    expect(callbacks.size).toBe(0);
    release();
    expect(grid).toHaveBeenCalledTimes(1);
  });

  it('a progress view draws at most once per frame while held', () => {
    const release = holdRedraws();
    const count = vi.fn();
    requestRedraw(count, 'frame');
    requestRedraw(count, 'frame');
    expect(callbacks.size).toBe(1);
    frame();
    expect(count).toHaveBeenCalledTimes(1);
    frame();
    expect(count).toHaveBeenCalledTimes(1);
    requestRedraw(count, 'frame');
    frame();
    expect(count).toHaveBeenCalledTimes(2);
    release();
    expect(count).toHaveBeenCalledTimes(2);
  });

  it('the release draws every waiting view at once, drops the pending frame, and counts only once', () => {
    const release = holdRedraws();
    const grid = vi.fn();
    const count = vi.fn();
    requestRedraw(grid);
    requestRedraw(count, 'frame');
    release();
    expect(calls(grid, count)).toEqual([1, 1]);
    expect(callbacks.size).toBe(0);

    release();
    const other = holdRedraws();
    requestRedraw(grid);
    expect(grid).toHaveBeenCalledTimes(1);
    other();
    expect(grid).toHaveBeenCalledTimes(2);
  });

  it('nested holds wait for the outer release', () => {
    const outer = holdRedraws();
    const inner = holdRedraws();
    const grid = vi.fn();
    requestRedraw(grid);
    inner();
    expect(grid).not.toHaveBeenCalled();
    outer();
    expect(grid).toHaveBeenCalledTimes(1);
    requestRedraw(grid);
    expect(grid).toHaveBeenCalledTimes(2);
  });
});
