import { describe, expect, it } from 'vitest';
import { parseCents, startsWithPositiveNumber, subtractAmounts } from './money';

describe('parseCents', () => {
  it.each([
    ['0.00', 0n],
    ['12', 1200n],
    ['12.3', 1230n],
    ['-4500.00', -450000n],
    ['+1.05', 105n],
    [' 7.50 ', 750n],
    ['0.005', 1n],
    ['-0.005', -1n],
    ['0.004', 0n],
    ['99999999.99', 9999999999n],
    ['123456789012345678.90', 12345678901234567890n],
    ['±0.00', null],
    ['1e3', null],
    ['', null],
    ['1.', null],
  ])('%j → %s', (text, want) => {
    expect(parseCents(text)).toBe(want);
  });
});

describe('subtractAmounts', () => {
  it.each([
    ['4700.00', '+0.00', '4700.00'],
    ['200.00', '-4500.00', '4700.00'],
    ['0.10', '0.30', '-0.20'],
    ['abc', '1.00', '-1.00'],
  ])('%s − %s = %s', (a, b, want) => {
    expect(subtractAmounts(a, b)).toBe(want);
  });
});

describe('startsWithPositiveNumber', () => {
  it.each([
    ['100', true],
    ['0.01', true],
    ['5abc', true],
    ['0', false],
    ['0.00', false],
    ['-5', false],
    ['abc', false],
    ['', false],
    ['Infinity', false],
  ])('%j → %s', (text, want) => {
    expect(startsWithPositiveNumber(text)).toBe(want);
  });
});
