import { describe, expect, it, vi } from 'vitest';
import { importCsv } from '../../ipc/commands';
import type { ImportPreview, SessionSnapshot } from '../../ipc/types';
import { appliedImport, beijingDayOf, importApply, warningsText, type HeldImport } from './transfer';

vi.mock('../../ipc/commands', () => ({ importCsv: vi.fn() }));

const session = (sessionId: string, periodId: string, createdAt: string) =>
  ({ sessionId, periodId, createdAt, revision: 3 }) as SessionSnapshot;

const held = (beijingDate: string): HeldImport => ({
  path: '/staged.csv',
  diff: {
    willCreateSession: false,
    immutableConflicts: [],
    mutableOverrides: [],
    betEntriesDiff: [],
    target: { sessionId: 'x', periodId: 'P', effectiveDate: '2026-12-16', beijingDate },
  },
  warnings: [],
  warningsOmitted: 0,
  baseRevision: 0,
});

describe('appliedImport', () => {
  it('refreshes the session on screen when the import went into it', () => {
    const preview: ImportPreview = { snapshot: session('day', 'UI-SMOKE-01', '2026-12-17T02:00:00Z'), newRevision: 4, schemaVersion: 2 };
    const { status, result } = appliedImport(preview, held('2026-12-17'), 'day');
    expect(status).toBe('导入成功');
    expect(result).toEqual({ ok: true, snapshot: preview.snapshot, newRevision: 4, warnings: undefined });
  });

  it.each([
    // 20:50 UTC on 12-16 is 04:50 on 12-17 in Beijing: the day named is the Beijing one.
    { name: 'a session of another Beijing day', createdAt: '2026-12-16T20:50:00Z', day: '2026-12-17' },
    { name: 'a past day stamped at midnight UTC', createdAt: '2020-01-20T00:00:00Z', day: '2020-01-20' },
    { name: 'a time that does not read', createdAt: 'yesterday', day: '2026-12-15' },
  ])('keeps the day’s session on screen and names $name', ({ createdAt, day }) => {
    const preview: ImportPreview = {
      snapshot: session('other', 'OTHER-DAY', createdAt),
      newRevision: 0,
      schemaVersion: 2,
      warnings: ['ignored_malformed_row: ``'],
      warningsOmitted: 7,
    };
    const { status, result } = appliedImport(preview, held('2026-12-15'), 'day');
    expect(result).toBeNull();
    expect(status).toBe(`导入成功：已导入场次 OTHER-DAY（${day}）；警告：ignored_malformed_row: \`\`（另有 7 条警告未列出）`);
  });
});

describe('warningsText', () => {
  it.each([
    { listed: undefined, omitted: 0, text: '' },
    { listed: ['a', 'b'], omitted: 0, text: 'a / b' },
    { listed: ['a'], omitted: 62900, text: 'a（另有 62900 条警告未列出）' },
  ])('$listed and $omitted more', ({ listed, omitted, text }) => {
    expect(warningsText(listed, omitted)).toBe(text);
  });
});

describe('beijingDayOf', () => {
  it.each([
    ['2026-12-16T15:59:59.999Z', '2026-12-16'],
    ['2026-12-16T16:00:00Z', '2026-12-17'],
    ['2026-12-17T05:40:00+08:00', '2026-12-17'],
    ['not a time', null],
  ])('%s', (text, day) => {
    expect(beijingDayOf(text)).toBe(day);
  });
});

describe('a refused apply in the status line', () => {
  it.each([
    { code: 'STALE_REVISION', message: 'STALE_REVISION: base=3, server=5', want: 'STALE_REVISION: base=3, server=5' },
    { code: 'UNAUTHORIZED_PATH', message: 'path not granted', want: 'UNAUTHORIZED_PATH: path not granted' },
  ])('$code', async ({ code, message, want }) => {
    vi.mocked(importCsv).mockResolvedValueOnce({ ok: false, code, message });
    const status = await importApply(held('2026-12-17'), session('day', 'UI-SMOKE-01', '2026-12-17T02:00:00Z'), () => {
      throw new Error('a refused apply changes nothing on screen');
    });
    expect(status).toBe(want);
  });
});
