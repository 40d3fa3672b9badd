import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BUSY_LOOK_MS, createBusy, type BusyState } from './useBusy';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** A piece of work that ends when told, and the states the busy flag went through. */
function setUp() {
  const states: BusyState[] = [];
  const withBusy = createBusy((s) => states.push(s));
  let finish!: (failed?: boolean) => void;
  const work = () =>
    new Promise<void>((resolve, reject) => {
      finish = (failed) => (failed ? reject(new Error('refused')) : resolve());
    });
  return { states, withBusy, work, finish: (failed?: boolean) => finish(failed) };
}

const busy = { busy: true, shown: false };
const shown = { busy: true, shown: true };
const idle = { busy: false, shown: false };

describe('busy flag', () => {
  it.each([
    { name: 'work that ends before it would look busy never looks so', runs: BUSY_LOOK_MS - 1, failed: false, want: [busy, idle] },
    { name: 'work that runs longer looks busy from BUSY_LOOK_MS on', runs: BUSY_LOOK_MS, failed: false, want: [busy, shown, idle] },
    { name: 'work that fails lowers the flag as well', runs: 2 * BUSY_LOOK_MS, failed: true, want: [busy, shown, idle] },
  ])('$name', async ({ runs, failed, want }) => {
    const { states, withBusy, work, finish } = setUp();
    const running = withBusy(work);
    expect(states).toEqual([busy]);
    vi.advanceTimersByTime(runs);
    finish(failed);
    await running.catch(() => undefined);
    expect(states).toEqual(want);
    vi.advanceTimersByTime(BUSY_LOOK_MS);
    expect(states).toEqual(want);
  });

  it('refuses a second piece of work while one runs, and takes the next once it has ended', async () => {
    const { states, withBusy, work, finish } = setUp();
    const first = withBusy(work);
    const second = vi.fn(async () => undefined);
    await withBusy(second);
    expect(second).not.toHaveBeenCalled();
    finish();
    await first;
    await withBusy(second);
    expect(second).toHaveBeenCalledTimes(1);
    expect(states).toEqual([busy, idle, busy, idle]);
  });
});
