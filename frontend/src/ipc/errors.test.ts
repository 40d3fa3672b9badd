import { describe, expect, it } from 'vitest';
import { codedMessage, errorMessage, IpcError, isUserCancelled, normalizeIpcError, withCode } from './errors';

const cyclic: Record<string, unknown> = { code: 42 };
cyclic.self = cyclic;

// Every kind of rejection the core or the transport can produce, and the record the views get.
const cases: { name: string; value: unknown; code: string; message: string; detail?: string }[] = [
  { name: 'text that is exactly a code', value: 'SESSION_NOT_FOUND', code: 'SESSION_NOT_FOUND', message: 'SESSION_NOT_FOUND' },
  {
    name: 'text that only begins with a code',
    value: 'STALE_REVISION: base=1, server=2',
    code: 'DB_ERROR',
    message: 'STALE_REVISION: base=1, server=2',
  },
  { name: 'text in another case is no code', value: 'session_not_found', code: 'DB_ERROR', message: 'session_not_found' },
  { name: 'the page-own progress code as text', value: 'OCR_PROCESSING', code: 'OCR_PROCESSING', message: 'OCR_PROCESSING' },
  {
    name: 'error object with a known code',
    value: { code: 'UNAUTHORIZED_PATH', message: 'path not granted' },
    code: 'UNAUTHORIZED_PATH',
    message: 'path not granted',
  },
  {
    name: 'error object with an unknown code keeps its message and the JSON as detail',
    value: { code: 'TEAPOT', message: 'short and stout' },
    code: 'DB_ERROR',
    message: 'short and stout',
    detail: '{"code":"TEAPOT","message":"short and stout"}',
  },
  {
    name: 'known code without a text message takes the JSON as message',
    value: { code: 'DOMAIN_ERROR', message: 7 },
    code: 'DOMAIN_ERROR',
    message: '{"code":"DOMAIN_ERROR","message":7}',
  },
  {
    name: 'object without code or message',
    value: { reason: 'x' },
    code: 'DB_ERROR',
    message: '{"reason":"x"}',
    detail: '{"reason":"x"}',
  },
  { name: 'a thrown TypeError keeps its message', value: new TypeError('Failed to fetch'), code: 'DB_ERROR', message: 'Failed to fetch', detail: '{}' },
  {
    name: 'an object that has no JSON text',
    value: cyclic,
    code: 'DB_ERROR',
    message: '[object Object]',
    detail: '[object Object]',
  },
  { name: 'no value', value: undefined, code: 'DB_ERROR', message: '未知 IPC 错误', detail: 'undefined' },
  { name: 'null', value: null, code: 'DB_ERROR', message: '未知 IPC 错误', detail: 'null' },
  { name: 'a number', value: 42, code: 'DB_ERROR', message: '未知 IPC 错误', detail: '42' },
  { name: 'a flag', value: false, code: 'DB_ERROR', message: '未知 IPC 错误', detail: 'false' },
];

describe('normalizeIpcError', () => {
  it.each(cases)('$name', ({ value, code, message, detail }) => {
    const error = normalizeIpcError(value);
    expect(error).toBeInstanceOf(IpcError);
    expect(error.name).toBe('IpcError');
    expect({ code: error.code, message: error.message, detail: error.detail }).toEqual({ code, message, detail });
  });

  it('passes an IpcError on as the same object', () => {
    const original = new IpcError('IMAGE_TOO_LARGE', 'too big');
    expect(normalizeIpcError(original)).toBe(original);
  });
});

describe('isUserCancelled', () => {
  it.each([
    { value: { code: 'UNAUTHORIZED_PATH', message: 'USER_CANCELLED: save dialog dismissed' }, want: true },
    { value: { message: 'x USER_CANCELLED y' }, want: true },
    { value: { code: 'USER_CANCELLED', message: 'dismissed' }, want: false },
    { value: 'USER_CANCELLED: open dialog dismissed', want: false },
    { value: { message: 'user_cancelled' }, want: false },
    { value: null, want: false },
  ])('$value → $want', ({ value, want }) => {
    expect(isUserCancelled(value)).toBe(want);
  });
});

describe('errorMessage', () => {
  it.each([
    { name: 'a text', value: 'disk full', want: 'disk full' },
    { name: 'a known code keeps the core message', value: new IpcError('OCR_CLOUD_UNREACHABLE', 'OCR_CLOUD_UNREACHABLE: http 401'), want: 'OCR_CLOUD_UNREACHABLE: http 401' },
    {
      name: 'the unconfigured proxy engine gets the page text',
      value: normalizeIpcError({ code: 'OCR_LOCAL_UNAVAILABLE', message: 'OCR_LOCAL_UNCONFIGURED' }),
      want: 'OCR 不可用（本地通道未配置或云端不可达）',
    },
    { name: 'a thrown error', value: new TypeError('Failed to fetch'), want: 'Failed to fetch' },
  ])('$name', ({ value, want }) => {
    expect(errorMessage(value)).toBe(want);
  });
});

describe('a code and its message are shown with the code once', () => {
  it.each([
    { code: 'STALE_REVISION', message: 'STALE_REVISION: base=3, server=4', want: 'STALE_REVISION: base=3, server=4' },
    { code: 'STALE_REVISION', message: 'STALE_REVISION', want: 'STALE_REVISION' },
    { code: 'SCHEMA_TOO_NEW', message: 'schema_version=3', want: 'SCHEMA_TOO_NEW: schema_version=3' },
    // Only the code itself followed by a colon counts, not a longer code or a word that starts alike.
    { code: 'DB_ERROR', message: 'DB_ERRORS: x', want: 'DB_ERROR: DB_ERRORS: x' },
    { code: 'DB_ERROR', message: 'STALE_REVISION: base=1, server=2', want: 'DB_ERROR: STALE_REVISION: base=1, server=2' },
    { code: 'UNKNOWN', message: 'startNewSession 未返回 snapshot', want: 'UNKNOWN: startNewSession 未返回 snapshot' },
    { code: '', message: 'no code given', want: 'no code given' },
  ])('$code + $message', ({ code, message, want }) => {
    expect(withCode(code, message)).toBe(want);
  });

  it('holds for a failed query shown with its code', () => {
    const failure = normalizeIpcError({ code: 'DOMAIN_ERROR', message: 'DOMAIN_ERROR: exposureCapital 必须是非负金额字符串（最多两位小数）' });
    expect(codedMessage(failure)).toBe('DOMAIN_ERROR: exposureCapital 必须是非负金额字符串（最多两位小数）');
    expect(codedMessage(new IpcError('DOMAIN_ERROR', 'rate must be positive'))).toBe('DOMAIN_ERROR: rate must be positive');
  });
});
