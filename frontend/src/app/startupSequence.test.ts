import { describe, expect, it } from 'vitest';
import type { MutationResult, SettingsView, StartupUpdateStatus } from '../ipc/types';
import { EarlyStartup, runStartupSequence, type StartupCalls } from './startupSequence';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const status = (s: StartupUpdateStatus['status']): StartupUpdateStatus => ({
  status: s,
  currentVersion: '0.1.2',
  latestVersion: null,
  minSupportedVersion: null,
  message: 'm',
});
const SETTINGS = { defaultRate: '45', defaultBalance: '1000.00', ocrEngine: 'local' } as SettingsView;
const STARTED: MutationResult = { ok: true, snapshot: { sessionId: 's' } as MutationResult['snapshot'], newRevision: 0 };

/** Calls that answer only when the test says so, with a log of what happened in which order. */
function stage() {
  const log: string[] = [];
  const check = deferred<StartupUpdateStatus>();
  const settings = deferred<SettingsView>();
  const session = deferred<MutationResult>();
  const calls: StartupCalls = {
    runStartupUpdateCheck: () => (log.push('check'), check.promise),
    getSettings: () => (log.push('settings'), settings.promise),
    startNewSession: (args) => (log.push(`session ${args.periodId} ${args.balance} ${args.rate}`), session.promise),
  };
  const onStatus = (s: StartupUpdateStatus) => log.push(`status ${s.status}`);
  return { log, check, settings, session, calls, onStatus };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('runStartupSequence', () => {
  it('asks for the settings beside the check, and starts the session only after both', async () => {
    const s = stage();
    const run = runStartupSequence(s.calls, s.onStatus);
    expect(s.log).toEqual(['check', 'settings']);

    s.settings.resolve(SETTINGS);
    await settle();
    expect(s.log).toEqual(['check', 'settings']); // nothing is used before the check answers

    s.check.resolve(status('upToDate'));
    await settle();
    expect(s.log).toEqual(['check', 'settings', 'status upToDate', 'session UI-SMOKE-01 1000.00 45']);

    s.session.resolve(STARTED);
    await expect(run).resolves.toEqual({ kind: 'started', reply: STARTED });
  });

  it('waits for settings that answer after the check', async () => {
    const s = stage();
    const run = runStartupSequence(s.calls, s.onStatus);
    s.check.resolve(status('updateInstalled'));
    await settle();
    expect(s.log).toEqual(['check', 'settings', 'status updateInstalled']);
    s.settings.resolve(SETTINGS);
    s.session.resolve(STARTED);
    await expect(run).resolves.toMatchObject({ kind: 'started' });
    expect(s.log.at(-1)).toBe('session UI-SMOKE-01 1000.00 45');
  });

  it.each([
    { name: 'settings that answer', settle: (s: ReturnType<typeof stage>) => s.settings.resolve(SETTINGS) },
    { name: 'settings that are refused', settle: (s: ReturnType<typeof stage>) => s.settings.reject('sqlite: busy') },
  ])('a blocked version starts no session and ignores $name', async ({ settle: settleSettings }) => {
    const s = stage();
    const run = runStartupSequence(s.calls, s.onStatus);
    settleSettings(s);
    s.check.resolve(status('blocked'));
    await expect(run).resolves.toEqual({ kind: 'blocked' });
    await settle();
    expect(s.log).toEqual(['check', 'settings', 'status blocked']);
  });

  it.each([
    {
      name: 'a refused check wins over refused settings',
      act: (s: ReturnType<typeof stage>) => {
        s.settings.reject('settings refused');
        s.check.reject('check refused');
      },
      error: 'check refused',
      log: ['check', 'settings'],
    },
    {
      name: 'refused settings after an open gate end the start-up',
      act: (s: ReturnType<typeof stage>) => {
        s.settings.reject('settings refused');
        s.check.resolve(status('upToDate'));
      },
      error: 'settings refused',
      log: ['check', 'settings', 'status upToDate'],
    },
  ])('$name', async ({ act, error, log }) => {
    const s = stage();
    const run = runStartupSequence(s.calls, s.onStatus);
    act(s);
    await expect(run).rejects.toBe(error);
    expect(s.log).toEqual(log);
  });

  it.each([
    { name: 'a refused start', reply: { ok: false, code: 'DB_ERROR', message: 'x' } as MutationResult },
    { name: 'a start without a snapshot', reply: { ok: true } as MutationResult },
  ])('$name is a failed start-up', async ({ reply }) => {
    const s = stage();
    const run = runStartupSequence(s.calls, s.onStatus);
    s.check.resolve(status('upToDate'));
    s.settings.resolve(SETTINGS);
    s.session.resolve(reply);
    await expect(run).resolves.toEqual({ kind: 'failed', reply });
  });
});

describe('EarlyStartup', () => {
  it('sends the calls at once and hands the check to the view that takes it over later', async () => {
    const s = stage();
    const early = new EarlyStartup(s.calls);
    expect(s.log).toEqual(['check', 'settings']);
    s.check.resolve(status('upToDate'));
    s.settings.resolve(SETTINGS);
    s.session.resolve(STARTED);
    await settle();

    const seen: string[] = [];
    const run = early.adopt((st) => seen.push(st.status));
    expect(seen).toEqual(['upToDate']); // at once: it came before the view was there
    await expect(run).resolves.toEqual({ kind: 'started', reply: STARTED });
    expect(early.adopt(() => seen.push('again'))).toBeNull();
    expect(seen).toEqual(['upToDate']);
  });

  it('hands a check that answers after the take-over on arrival, before the run ends', async () => {
    const s = stage();
    const early = new EarlyStartup(s.calls);
    const seen: string[] = [];
    const run = early.adopt((st) => seen.push(st.status))!;
    void run.then((o) => seen.push(o.kind));
    expect(seen).toEqual([]);
    s.check.resolve(status('blocked'));
    await expect(run).resolves.toEqual({ kind: 'blocked' });
    expect(seen).toEqual(['blocked', 'blocked']);
  });

  it('keeps a refusal for the view that takes it over', async () => {
    const s = stage();
    const early = new EarlyStartup(s.calls);
    s.check.reject('check refused');
    await settle(); // no unhandled rejection meanwhile
    await expect(early.adopt(() => undefined)).rejects.toBe('check refused');
  });
});
