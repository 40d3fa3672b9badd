// Amount texts are decimal strings; arithmetic on them is done in whole cents, never floats.

const DECIMAL = /^([+-])?(\d+)(?:\.(\d+))?$/;

/** The text as cents (half away from zero past two decimals), or null when it is no number. */
export function parseCents(text: string): bigint | null {
  const match = DECIMAL.exec(text.trim());
  if (!match) return null;
  const [, sign, whole, fraction = ''] = match;
  let cents = BigInt(whole) * 100n + BigInt((fraction + '00').slice(0, 2));
  if (fraction.length > 2 && fraction.charCodeAt(2) >= 53 /* '5' */) cents += 1n;
  return sign === '-' ? -cents : cents;
}

export function formatCents(cents: bigint): string {
  const negative = cents < 0n;
  const abs = negative ? -cents : cents;
  const whole = abs / 100n;
  const fraction = (abs % 100n).toString().padStart(2, '0');
  return `${negative ? '-' : ''}${whole}.${fraction}`;
}

/** a − b on amount texts; a text that does not read as a number counts as 0. */
export function subtractAmounts(a: string, b: string): string {
  return formatCents((parseCents(a) ?? 0n) - (parseCents(b) ?? 0n));
}

/** True when the text begins with a finite number above zero ("5abc" counts as 5). */
export function startsWithPositiveNumber(text: string): boolean {
  const value = Number.parseFloat(text);
  return Number.isFinite(value) && value > 0;
}

export function isZeroAmountText(text: string): boolean {
  return text === '' || text === '0' || text === '0.00';
}
