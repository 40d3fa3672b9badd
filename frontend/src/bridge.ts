// The one way the page reaches the core. Every command takes one JSON argument object and
// answers with an envelope: {"ok":true,"value":…} resolves, {"ok":false,"error":…} rejects
// with the error value exactly as the core sent it (a text, or a {code, message} object).

declare global {
  interface Window {
    /**
     * Injected by the native window; resolves with the envelope's JSON text. The payload's JSON
     * text comes whole or in parts whose join is the text.
     */
    __kestrovaIpc?: (command: string, payloadJson: string | string[]) => Promise<string>;
    /** Injected by the native window; it loads its hidden windows' pages once told. */
    __kestrovaFirstScreen?: () => void;
    /** Injected by the native window: its read of the clipboard's image, as an envelope's JSON text. */
    __kestrovaReadClipboard?: () => Promise<string>;
  }
}

export type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

/** Reads an envelope text; anything that is not an envelope becomes a rejection text. */
export function parseEnvelope(text: string): Envelope {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, error: `bridge: reply is not JSON: ${text.slice(0, 200)}` };
  }
  if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
    const record = parsed as Record<string, unknown>;
    if (record.ok === true && 'value' in record) return { ok: true, value: record.value };
    if (record.ok === false && 'error' in record) return { ok: false, error: record.error };
  }
  return { ok: false, error: `bridge: reply is not an envelope: ${text.slice(0, 200)}` };
}

function harnessToken(): string {
  return new URLSearchParams(globalThis.location?.search ?? '').get('token') ?? '';
}

// A text this long that JSON writes as it stands (a screenshot's base64) is sent as it is,
// never copied into the request's text.
const LONG_TEXT = 1 << 16;

// Whether JSON writes `text` as it stands: no quote, backslash, control or surrogate. Looked at
// by hand, since a regular expression's match would keep the text as the engine's last input.
function writtenAsIs(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c === 0x22 || c === 0x5c || (c >= 0xd800 && c <= 0xdfff)) return false;
  }
  return true;
}

/**
 * The payload's JSON text in parts whose join is exactly `JSON.stringify(payload)`: one part,
 * unless a member is a long text that JSON writes unescaped, which is then a part of its own.
 */
export function payloadParts(payload: Record<string, unknown>): string[] {
  const entries = Object.entries(payload);
  const apart = new Set<string>();
  for (const [key, value] of entries) {
    if (typeof value === 'string' && value.length >= LONG_TEXT && writtenAsIs(value)) apart.add(key);
  }
  if (apart.size === 0) return [JSON.stringify(payload)];
  const parts: string[] = [];
  let text = '{';
  let first = true;
  for (const [key, value] of entries) {
    const name = (first ? '' : ',') + JSON.stringify(key) + ':';
    if (apart.has(key)) {
      parts.push(text + name + '"', value as string);
      text = '"';
    } else {
      const json = JSON.stringify(value) as string | undefined;
      if (json === undefined) continue;
      text += name + json;
    }
    first = false;
  }
  parts.push(text + '}');
  return parts;
}

async function transport(command: string, payload: Record<string, unknown>): Promise<Envelope> {
  const parts = payloadParts(payload);
  const native = globalThis.window?.__kestrovaIpc;
  if (typeof native === 'function') {
    return parseEnvelope(await native(command, parts.length === 1 ? parts[0] : parts));
  }
  const response = await fetch('/ipc/' + encodeURIComponent(command), {
    method: 'POST',
    headers: { 'X-Kestrova-Token': harnessToken(), 'Content-Type': 'application/json' },
    body: parts.join(''),
  });
  const body = await response.text();
  if (!response.ok) {
    // A refused request (wrong token, foreign origin) carries no envelope.
    return { ok: false, error: `bridge: HTTP ${response.status} ${body}`.trim() };
  }
  return parseEnvelope(body);
}

export async function invoke<T>(command: string, payload: Record<string, unknown> = {}): Promise<T> {
  const envelope = await transport(command, payload);
  if (envelope.ok) return envelope.value as T;
  throw envelope.error;
}

/**
 * Tells the native window that the page's first screen after start-up is on screen: once the
 * frame with it has been drawn, that is after the next two frames begin. Elsewhere nothing.
 */
export function noteFirstScreen(): void {
  const note = globalThis.window?.__kestrovaFirstScreen;
  if (typeof note !== 'function') return;
  requestAnimationFrame(() => requestAnimationFrame(() => note()));
}

/**
 * The clipboard's image as the window reads it: its type, its size in bytes and its base64. An
 * image past the recognition limit comes without its base64: the window stopped reading it, and
 * `size` is then what it had read or been told, already past the limit.
 */
export interface WindowClipboardImage {
  type: string;
  size: number;
  base64?: string;
}

/** The window's clipboard read failed: `code` says why, the message is the detail for the log. */
export class WindowClipboardError extends Error {
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.name = 'WindowClipboardError';
    this.code = code;
  }
}

/**
 * The native window's own clipboard read, where there is one (the page's own read would stop
 * the window's web process until the clipboard's owner answers; the window's gives up after a
 * few seconds and rejects with the reason). Null outside the window.
 */
export function windowClipboardReader(): (() => Promise<WindowClipboardImage | null>) | null {
  const read = globalThis.window?.__kestrovaReadClipboard;
  if (typeof read !== 'function') return null;
  return async () => {
    const envelope = parseEnvelope(await read());
    if (!envelope.ok) {
      const error = envelope.error as { code?: unknown; message?: unknown } | null;
      const code = typeof error?.code === 'string' ? error.code : '';
      const message = typeof error?.message === 'string' ? error.message : JSON.stringify(envelope.error);
      throw new WindowClipboardError(code, message);
    }
    return envelope.value as WindowClipboardImage | null;
  };
}
