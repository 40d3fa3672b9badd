import { useCallback, useEffect, useRef, useState } from 'react';
import { getSettings, runStartupUpdateCheck, startNewSession } from '../ipc/commands';
import { errorMessage } from '../ipc/errors';
import type { StartupUpdateStatus } from '../ipc/types';
import { sessionStore } from '../store/sessionStore';

export const SMOKE_PERIOD_ID = 'UI-SMOKE-01';
const BLOCKED_RETRY_MS = 5_000;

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
      const status = await runStartupUpdateCheck();
      lastStatus.current = status;
      setUpdateStatus(status);
      if (status.status === 'blocked') {
        blocked = true;
        return;
      }
      const settings = await getSettings();
      const reply = await startNewSession({
        periodId: SMOKE_PERIOD_ID,
        balance: settings.defaultBalance,
        rate: settings.defaultRate,
      });
      if (!reply.ok || !reply.snapshot) {
        setStartupError(`${reply.code ?? 'UNKNOWN'}: ${reply.message ?? 'startNewSession 未返回 snapshot'}`);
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
      void runStartup();
    }
  }, [runStartup]);

  useEffect(() => () => clearTimeout(retryTimer.current), []);

  return { booting, startupError, updateStatus, runStartup };
}
