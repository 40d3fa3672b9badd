import { useCallback, useEffect, useRef, useState } from 'react';
import { noteFirstScreen } from '../bridge';
import { getSettings, runStartupUpdateCheck, startNewSession } from '../ipc/commands';
import { errorMessage, withCode } from '../ipc/errors';
import type { StartupUpdateStatus } from '../ipc/types';
import { sessionStore } from '../store/sessionStore';
import { EarlyStartup, runStartupSequence } from './startupSequence';

const CALLS = { runStartupUpdateCheck, getSettings, startNewSession };
const BLOCKED_RETRY_MS = 5_000;

let early: EarlyStartup | null = null;

/** Sends the first start-up before the page is first drawn; the view's first run takes it over. */
export function beginStartup(): void {
  early ??= new EarlyStartup(CALLS);
}

/** Version gate, settings, then the day's session; repeats on its own while blocked. */
export function useStartup() {
  const [booting, setBooting] = useState(true);
  const [startupError, setStartupError] = useState<string | null>(null);
  const [updateStatus, setUpdateStatus] = useState<StartupUpdateStatus | null>(null);
  const started = useRef(false);
  const lastStatus = useRef<StartupUpdateStatus | null>(null);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const runStartup = useCallback(async () => {
    clearTimeout(retryTimer.current);
    setBooting(true);
    setStartupError(null);
    let blocked = false;
    try {
      const onStatus = (status: StartupUpdateStatus) => {
        lastStatus.current = status;
        setUpdateStatus(status);
      };
      const outcome = await (early?.adopt(onStatus) ?? runStartupSequence(CALLS, onStatus));
      if (outcome.kind === 'blocked') {
        blocked = true;
        return;
      }
      const { reply } = outcome;
      if (outcome.kind === 'failed') {
        setStartupError(withCode(reply.code ?? 'UNKNOWN', reply.message ?? 'startNewSession 未返回 snapshot'));
        return;
      }
      sessionStore.getState().applyResult(reply);
    } catch (e) {
      setStartupError(errorMessage(e));
      // A failed re-check keeps the gate up; it must keep retrying rather than stall.
      blocked = lastStatus.current?.status === 'blocked';
    } finally {
      setBooting(false);
      if (blocked) retryTimer.current = setTimeout(() => void runStartup(), BLOCKED_RETRY_MS);
    }
  }, []);

  useEffect(() => {
    // One run per page, even when the view is set up twice.
    if (!started.current) {
      started.current = true;
      void runStartup().then(noteFirstScreen);
    }
  }, [runStartup]);

  useEffect(() => () => clearTimeout(retryTimer.current), []);

  return { booting, startupError, updateStatus, runStartup };
}
