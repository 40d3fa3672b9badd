// Every failed query reaches the views as one record, IpcError, with a code the page knows.

export const ERROR_CODES = [
  'STALE_REVISION',
  'IDEMPOTENT_HIT',
  'AMOUNT_OVERFLOW',
  'INVALID_RATE',
  'UNAUTHORIZED_PATH',
  'IMAGE_TOO_LARGE',
  'OCR_LOCAL_UNAVAILABLE',
  'OCR_CLOUD_UNREACHABLE',
  'SCHEMA_TOO_NEW',
  'SCHEMA_FIELD_MISSING',
  'SCHEMA_UNKNOWN',
  'SCHEMA_FIELD_CONFLICT',
  'LEGACY_REQUIRES_TARGET',
  'SESSION_NOT_FOUND',
  'DOMAIN_ERROR',
  'DB_ERROR',
  // The page's own progress note while a pasted screenshot is recognised.
  'OCR_PROCESSING',
] as const;

export type KnownCode = (typeof ERROR_CODES)[number];

const known = new Set<string>(ERROR_CODES);

export function isKnownCode(value: unknown): value is KnownCode {
  return typeof value === 'string' && known.has(value);
}

export class IpcError extends Error {
  readonly code: KnownCode;
  readonly detail?: string;

  constructor(code: KnownCode, message: string, detail?: string) {
    super(message);
    this.name = 'IpcError';
    this.code = code;
    if (detail !== undefined) this.detail = detail;
  }
}

function jsonText(value: unknown): string | undefined {
  try {
    return JSON.stringify(value);
  } catch {
    return undefined;
  }
}

export function normalizeIpcError(value: unknown): IpcError {
  if (value instanceof IpcError) return value;
  if (typeof value === 'string') {
    return isKnownCode(value) ? new IpcError(value, value) : new IpcError('DB_ERROR', value);
  }
  if (value !== null && typeof value === 'object') {
    const record = value as Record<string, unknown>;
    const text = jsonText(value) ?? String(value);
    const message = typeof record.message === 'string' ? record.message : text;
    if (isKnownCode(record.code)) return new IpcError(record.code, message);
    return new IpcError('DB_ERROR', message, text);
  }
  return new IpcError('DB_ERROR', '未知 IPC 错误', jsonText(value) ?? String(value));
}

/** A file dialog the user dismissed: the core says so in the rejection's message. */
export function isUserCancelled(value: unknown): boolean {
  if (value === null || typeof value !== 'object') return false;
  const message = (value as Record<string, unknown>).message;
  return typeof message === 'string' && message.includes('USER_CANCELLED');
}

/**
 * Codes the page explains with its own text instead of the core's message: the proxy engine
 * without a base URL (the default settings) is not a fault to show as a code.
 */
const PAGE_TEXTS: Partial<Record<KnownCode, string>> = {
  OCR_LOCAL_UNAVAILABLE: 'OCR 不可用（本地通道未配置或云端不可达）',
};

/** The text to show for anything a call threw, refused mutations included. */
export function errorMessage(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof IpcError) return PAGE_TEXTS[value.code] ?? value.message;
  if (value instanceof Error) return value.message;
  return normalizeIpcError(value).message;
}

/**
 * "CODE: message", with the code once: many of the core's messages already begin with their code
 * ("STALE_REVISION: base=1, server=2"), and those are shown as they are.
 */
export function withCode(code: string, message: string): string {
  if (!code || message === code || message.startsWith(code + ':')) return message;
  return `${code}: ${message}`;
}

/** "CODE: message" for an IpcError, the bare message for anything else. */
export function codedMessage(value: unknown): string {
  return value instanceof IpcError ? withCode(value.code, value.message) : errorMessage(value);
}
