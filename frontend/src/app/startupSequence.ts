import type { MutationResult, SettingsView, StartupUpdateStatus } from '../ipc/types';

export const SMOKE_PERIOD_ID = 'UI-SMOKE-01';

export interface StartupCalls {
  runStartupUpdateCheck: () => Promise<StartupUpdateStatus>;
  getSettings: () => Promise<SettingsView>;
  startNewSession: (args: { periodId: string; balance: string; rate: string }) => Promise<MutationResult>;
}

export type StartupOutcome =
  | { kind: 'blocked' }
  | { kind: 'failed'; reply: MutationResult }
  | { kind: 'started'; reply: MutationResult };

/**
 * The version gate, the settings and the day's session. The settings read changes nothing, so
 * it goes out beside the check instead of after it; its answer (or its failure) counts only once
 * the check has answered and let the start-up go on. The session, which may be created, waits
 * for both. `onStatus` gets the check's reply before anything else is used. A refused call
 * throws, the check's refusal first.
 */
export async function runStartupSequence(
  calls: StartupCalls,
  onStatus: (status: StartupUpdateStatus) => void,
): Promise<StartupOutcome> {
  const check = calls.runStartupUpdateCheck();
  const settings = calls.getSettings();
  // Behind a closed gate nobody awaits the settings; their refusal must not go unhandled.
  settings.catch(() => undefined);

  const status = await check;
  onStatus(status);
  if (status.status === 'blocked') return { kind: 'blocked' };

  const { defaultBalance, defaultRate } = await settings;
  const reply = await calls.startNewSession({ periodId: SMOKE_PERIOD_ID, balance: defaultBalance, rate: defaultRate });
  if (!reply.ok || !reply.snapshot) return { kind: 'failed', reply };
  return { kind: 'started', reply };
}

/**
 * A first start-up sent before the page is first drawn, so that its calls run while the first
 * screen is laid out; the view takes it over once. The check's reply reaches the view's
 * `onStatus` as soon as both are there, and always before the run ends.
 */
export class EarlyStartup {
  private run: Promise<StartupOutcome> | null;
  private status: StartupUpdateStatus | null = null;
  private onStatus: ((status: StartupUpdateStatus) => void) | null = null;

  constructor(calls: StartupCalls) {
    this.run = runStartupSequence(calls, (status) => {
      this.status = status;
      this.onStatus?.(status);
    });
    // Until taken over nobody awaits it; a refusal is the view's to report then.
    this.run.catch(() => undefined);
  }

  /** The early run for the first caller; null for every later one, which starts its own. */
  adopt(onStatus: (status: StartupUpdateStatus) => void): Promise<StartupOutcome> | null {
    const run = this.run;
    this.run = null;
    if (!run) return null;
    if (this.status) onStatus(this.status);
    else this.onStatus = onStatus;
    return run;
  }
}
