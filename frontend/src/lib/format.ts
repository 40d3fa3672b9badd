export const twoDigits = (n: number): string => String(n).padStart(2, '0');

/** Seconds as h:mm:ss with at least two digits each; hours do not wrap at 24. */
export function formatRemaining(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return [Math.floor(s / 3600), Math.floor((s % 3600) / 60), s % 60].map(twoDigits).join(':');
}

export const nowUnix = (): number => Math.floor(Date.now() / 1000);
