import { describe, expect, it } from 'vitest';
import type { MutationResult, SessionSnapshot } from '../ipc/types';
import { applyResultTo, type LastError } from './sessionStore';

const snap = (revision: number): SessionSnapshot => ({
  sessionId: 's-1',
  periodId: 'P',
  createdAt: '2026-03-10T04:00:00Z',
  effectiveDate: '2026-03-10',
  zodiacYear: '丙午马年',
  zodiacMappingSnapshot: {},
  rate: '47',
  revision,
  entries: [],
  totalAmount: '0.00',
  maxPayout: '0.00',
  threshold: { balance: '500000.00' },
  defaultRate: '47',
});

const onScreen = snap(3);
const earlierError: LastError = { code: 'DB_ERROR', message: 'old', serverRevision: null, cached: null };
const start = { snapshot: onScreen, warnings: ['w0'], lastError: earlierError };

const cases: {
  name: string;
  result: MutationResult;
  want: { snapshot: SessionSnapshot | null; warnings: string[]; lastError: LastError | null };
}[] = [
  {
    name: 'success replaces the snapshot, appends warnings and clears the error',
    result: { ok: true, snapshot: snap(4), newRevision: 4, warnings: ['w1', 'w2'] },
    want: { snapshot: snap(4), warnings: ['w0', 'w1', 'w2'], lastError: null },
  },
  {
    name: 'success without warnings leaves the list as it is',
    result: { ok: true, snapshot: snap(4), newRevision: 4 },
    want: { snapshot: snap(4), warnings: ['w0'], lastError: null },
  },
  {
    name: 'stale revision with a cached state puts it on screen',
    result: { ok: false, code: 'STALE_REVISION', message: 'STALE_REVISION: base=3, server=5', serverRevision: 5, cached: snap(5) },
    want: {
      snapshot: snap(5),
      warnings: ['w0'],
      lastError: { code: 'STALE_REVISION', message: 'STALE_REVISION: base=3, server=5', serverRevision: 5, cached: snap(5) },
    },
  },
  {
    name: 'stale revision without a cached state only sets the error',
    result: { ok: false, code: 'STALE_REVISION', message: 'STALE_REVISION: base=3, server=5', serverRevision: 5 },
    want: {
      snapshot: onScreen,
      warnings: ['w0'],
      lastError: { code: 'STALE_REVISION', message: 'STALE_REVISION: base=3, server=5', serverRevision: 5, cached: null },
    },
  },
  {
    name: 'another failure keeps the snapshot and the warnings',
    result: { ok: false, code: 'AMOUNT_OVERFLOW', message: 'AMOUNT_OVERFLOW', warnings: ['ignored'] },
    want: {
      snapshot: onScreen,
      warnings: ['w0'],
      lastError: { code: 'AMOUNT_OVERFLOW', message: 'AMOUNT_OVERFLOW', serverRevision: null, cached: null },
    },
  },
  {
    name: 'a failure that is not stale never puts its cached state on screen',
    result: { ok: false, code: 'DOMAIN_ERROR', message: 'x', cached: snap(9) },
    want: {
      snapshot: onScreen,
      warnings: ['w0'],
      lastError: { code: 'DOMAIN_ERROR', message: 'x', serverRevision: null, cached: snap(9) },
    },
  },
  {
    name: 'a failure with an unknown code shows as a database error',
    result: { ok: false, code: 'ZODIAC_PARSE_EMPTY', message: 'ZODIAC_PARSE_EMPTY: no zodiac item recognized' },
    want: {
      snapshot: onScreen,
      warnings: ['w0'],
      lastError: { code: 'DB_ERROR', message: 'ZODIAC_PARSE_EMPTY: no zodiac item recognized', serverRevision: null, cached: null },
    },
  },
];

describe('applyResult', () => {
  it.each(cases)('$name', ({ result, want }) => {
    expect(applyResultTo(start, result)).toEqual(want);
  });

  it('never changes the state it was given', () => {
    const before = structuredClone(start);
    applyResultTo(start, { ok: true, snapshot: snap(4), warnings: ['w1'] });
    expect(start).toEqual(before);
  });
});
