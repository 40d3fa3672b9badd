import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { holdRedraws, PROGRESS_MS, requestRedraw } from './redrawGate';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const calls = (...fns: ReturnType<typeof vi.fn>[]) => fns.map((f) => f.mock.calls.length);

describe('redraw gate', () => {
  it('draws at once while nothing holds it', () => {
    const grid = vi.fn();
    const count = vi.fn();
    requestRedraw(grid);
    requestRedraw(count, 'progress');
    expect(calls(grid, count)).toEqual([1, 1]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a held view waits for the release however long it is held, and draws once', () => {
    const release = holdRedraws();
    const grid = vi.fn();
    for (let i = 0; i < 5; i++) requestRedraw(grid);
    vi.advanceTimersByTime(10 * PROGRESS_MS);
    expect(grid).not.toHaveBeenCalled();
    release();
    expect(grid).toHaveBeenCalledTimes(1);
  });

  it('a progress view draws at most once per PROGRESS_MS while held, and not at all when nothing changed', () => {
    const release = holdRedraws();
    const count = vi.fn();
    requestRedraw(count, 'progress');
    requestRedraw(count, 'progress');
    vi.advanceTimersByTime(PROGRESS_MS - 1);
    expect(count).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(count).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(3 * PROGRESS_MS);
    expect(count).toHaveBeenCalledTimes(1);
    requestRedraw(count, 'progress');
    vi.advanceTimersByTime(PROGRESS_MS);
    expect(count).toHaveBeenCalledTimes(2);
    release();
    expect(count).toHaveBeenCalledTimes(2);
  });

  it('a batch shorter than PROGRESS_MS draws its progress view once, at the release, and leaves no timer', () => {
    const release = holdRedraws();
    const grid = vi.fn();
    const count = vi.fn();
    requestRedraw(grid);
    for (let i = 0; i < 49; i++) requestRedraw(count, 'progress');
    vi.advanceTimersByTime(PROGRESS_MS / 2);
    release();
    expect(calls(grid, count)).toEqual([1, 1]);
    expect(vi.getTimerCount()).toBe(0);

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
