import { useEffect, useState } from 'react';
import { getSettings } from '../../ipc/commands';
import { errorMessage } from '../../ipc/errors';
import { errorRecord, sessionStore } from '../../store/sessionStore';

/** The capital the risk-split preview was opened with; null while it is closed. */
export function useRiskSplit(sessionId: string | null) {
  const [capital, setCapital] = useState<string | null>(null);

  // Without a session the risk split has nothing to show.
  useEffect(() => {
    if (!sessionId) setCapital(null);
  }, [sessionId]);

  async function open() {
    try {
      const settings = await getSettings();
      const stored = settings.exposureCapital;
      if (typeof stored !== 'string' || stored.trim() === '') {
        throw new Error('设置缺少 exposureCapital，无法打开风险分流预览');
      }
      sessionStore.getState().clearError();
      setCapital(stored);
    } catch (e) {
      const code = (e as { code?: unknown } | null)?.code;
      sessionStore.setState({ lastError: errorRecord(typeof code === 'string' ? code : 'DB_ERROR', errorMessage(e)) });
    }
  }

  return { capital, open: () => void open(), close: () => setCapital(null) };
}
