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
