import { useEffect, useState } from 'react';
import { getDrawStatus, getSessionSnapshot } from '../ipc/commands';
import type { DrawStatus } from '../ipc/types';
import { drawChangeKey, drawShownKey } from '../features/session/drawSummary';
import { sessionStore } from '../store/sessionStore';

const POLL_MS = 2_000;
const KNOWN_POLL_MS = 300_000;

/**
 * Polls the draw status for the session on screen and refreshes the snapshot on a change. A page
 * nobody sees (the hidden window's) asks nothing until it is shown, and then at once: it draws
 * nothing from the answers meanwhile, and every poll costs both processes a round trip.
 */
export function useDrawPolling(sessionId: string | null): DrawStatus | null {
  const [draw, setDraw] = useState<DrawStatus | null>(null);

  useEffect(() => {
    if (!sessionId) {
      setDraw(null);
      return;
    }
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let asking = false;
    let recordedKey: string | null = null;
    const sameSession = () => !stopped && sessionStore.getState().snapshot?.sessionId === sessionId;

    const poll = async () => {
      timer = undefined;
      if (document.hidden) return;
      asking = true;
      let delay = POLL_MS;
      try {
        const status = await getDrawStatus();
        if (!sameSession()) return;
        // A reply that shows what is on screen keeps the drawn status, so nothing redraws.
        setDraw((shown) => (shown && drawShownKey(shown) === drawShownKey(status) ? shown : status));
        const key = drawChangeKey(status);
        if (recordedKey === null) {
          recordedKey = key;
        } else if (key !== recordedKey) {
          recordedKey = key;
          try {
            const snapshot = await getSessionSnapshot();
            if (sameSession()) sessionStore.setState({ snapshot });
          } catch (e) {
            console.error('[AppShell] getSessionSnapshot failed:', e);
          }
        }
        delay = status.kind === 'known' ? KNOWN_POLL_MS : POLL_MS;
      } catch (e) {
        if (stopped) return;
        console.error('[AppShell] getDrawStatus failed:', e);
      } finally {
        asking = false;
      }
      if (!stopped) timer = setTimeout(() => void poll(), delay);
    };
    const shown = () => {
      if (!document.hidden && !stopped && !asking && timer === undefined) void poll();
    };
    document.addEventListener('visibilitychange', shown);
    void poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', shown);
    };
  }, [sessionId]);

  return draw;
}
