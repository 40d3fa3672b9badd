import { useEffect, useState } from 'react';
import { nowUnix } from './format';

/**
 * The current Unix time in whole seconds, ticking every second while `active`. Kept in the one
 * view that shows it, so that a tick redraws that text and nothing around it.
 */
export function useNow(active: boolean): number {
  const [now, setNow] = useState(nowUnix);
  useEffect(() => {
    if (!active) return;
    setNow(nowUnix());
    const tick = setInterval(() => setNow(nowUnix()), 1_000);
    return () => clearInterval(tick);
  }, [active]);
  return now;
}
