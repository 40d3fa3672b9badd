import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, parseEnvelope, payloadParts } from './bridge';

type Outcome = { resolves: unknown } | { rejects: unknown };

// What the page sees for each reply text the core (or a broken transport) can send.
const envelopeCases: { name: string; text: string; want: Outcome }[] = [
  { name: 'resolved text value', text: '{"ok":true,"value":"0.1.2"}', want: { resolves: '0.1.2' } },
  { name: 'resolved null value', text: '{"ok":true,"value":null}', want: { resolves: null } },
  {
    name: 'resolved mutation result with ok false stays a value',
    text: '{"ok":true,"value":{"ok":false,"code":"STALE_REVISION","message":"m"}}',
    want: { resolves: { ok: false, code: 'STALE_REVISION', message: 'm' } },
  },
  { name: 'text rejection', text: '{"ok":false,"error":"no session yet"}', want: { rejects: 'no session yet' } },
  {
    name: 'error object rejection',
    text: '{"ok":false,"error":{"code":"DB_ERROR","message":"sqlite: busy"}}',
    want: { rejects: { code: 'DB_ERROR', message: 'sqlite: busy' } },
  },
  { name: 'not JSON', text: '<html>', want: { rejects: 'bridge: reply is not JSON: <html>' } },
  { name: 'ok without value', text: '{"ok":true}', want: { rejects: 'bridge: reply is not an envelope: {"ok":true}' } },
  { name: 'ok not a flag', text: '{"ok":"true","value":1}', want: { rejects: 'bridge: reply is not an envelope: {"ok":"true","value":1}' } },
  { name: 'array', text: '[true,1]', want: { rejects: 'bridge: reply is not an envelope: [true,1]' } },
];

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('envelope', () => {
  it.each(envelopeCases)('$name', async ({ text, want }) => {
    const envelope = parseEnvelope(text);
    if ('resolves' in want) expect(envelope).toEqual({ ok: true, value: want.resolves });
    else expect(envelope).toEqual({ ok: false, error: want.rejects });

    // The same reply through the native transport settles the promise the same way.
    vi.stubGlobal('window', { __kestrovaIpc: async () => text });
    const settled = invoke('cmd_x').then(
      (value) => ({ resolves: value }),
      (error: unknown) => ({ rejects: error }),
    );
    await expect(settled).resolves.toEqual(want);
  });
});

describe('transport', () => {
  it('hands the native window the command and the payload as JSON text', async () => {
    const native = vi.fn(async () => '{"ok":true,"value":1}');
    const fetchSpy = vi.fn();
    vi.stubGlobal('window', { __kestrovaIpc: native });
    vi.stubGlobal('fetch', fetchSpy);
    await invoke('cmd_place_bet', { args: { number: 7, amount: '10.00' } });
    expect(native).toHaveBeenCalledWith('cmd_place_bet', '{"args":{"number":7,"amount":"10.00"}}');
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it('posts to the harness with the token of the page URL', async () => {
    const fetchSpy = vi.fn(async () => new Response('{"ok":false,"error":"nope"}', { status: 200 }));
    vi.stubGlobal('window', {});
    vi.stubGlobal('location', { search: '?token=abc%2B1&x=2' });
    vi.stubGlobal('fetch', fetchSpy);
    await expect(invoke('cmd_get_settings')).rejects.toBe('nope');
    expect(fetchSpy).toHaveBeenCalledWith('/ipc/cmd_get_settings', {
      method: 'POST',
      headers: { 'X-Kestrova-Token': 'abc+1', 'Content-Type': 'application/json' },
      body: '{}',
    });
  });

  it('turns a refused harness request into a text rejection', async () => {
    vi.stubGlobal('window', {});
    vi.stubGlobal('location', { search: '' });
    vi.stubGlobal('fetch', async () => new Response('forbidden', { status: 403 }));
    await expect(invoke('cmd_get_settings')).rejects.toBe('bridge: HTTP 403 forbidden');
  });
});

describe('payload parts', () => {
  const base64 = 'iVBORw0KGgo+/='.repeat(10_000);
  // Long texts that JSON must escape stay inside the text around them.
  const escaped = (c: string) => 'x'.repeat(70_000) + c;
  const cases: { name: string; payload: Record<string, unknown>; apart: string[] }[] = [
    { name: 'a short payload', payload: { args: { number: 7, amount: '10.00' } }, apart: [] },
    { name: 'an empty payload', payload: {}, apart: [] },
    {
      name: 'a screenshot',
      payload: { sessionId: 's-1', imageBase64: base64, imageMime: 'image/png' },
      apart: [base64],
    },
    { name: 'a long text first and last', payload: { a: base64, b: 1, c: base64 }, apart: [base64, base64] },
    { name: 'a long text beside members JSON leaves out', payload: { skip: undefined, a: base64, f: () => 1 }, apart: [base64] },
    { name: 'a long text alone', payload: { a: base64 }, apart: [base64] },
    ...['"', '\\', '\n', '\u0000', '\ud83d', '\ud83d\udc0e'].map((c) => ({
      name: `a long text holding ${JSON.stringify(c)}`,
      payload: { a: escaped(c), b: base64 },
      apart: [base64],
    })),
    { name: 'a text just short of long', payload: { a: base64.slice(0, 65_535) }, apart: [] },
  ];
  it.each(cases)('$name joins into its JSON text', ({ payload, apart }) => {
    const parts = payloadParts(payload);
    expect(parts.join('')).toBe(JSON.stringify(payload));
    // Only the long texts that JSON writes as they stand go apart.
    expect(parts.filter((part) => Object.values(payload).includes(part))).toEqual(apart);
  });

  it('gives the native window a screenshot in parts, and the harness the whole text', async () => {
    const payload = { sessionId: 's-1', imageBase64: base64, imageMime: 'image/png' };
    const native = vi.fn(async (_command: string, _payload: string | string[]) => '{"ok":true,"value":1}');
    vi.stubGlobal('window', { __kestrovaIpc: native });
    await invoke('cmd_run_ocr', payload);
    expect(native.mock.calls[0][1]).toEqual(['{"sessionId":"s-1","imageBase64":"', base64, '","imageMime":"image/png"}']);

    const fetchSpy = vi.fn(async (_url: string, _init: RequestInit) => new Response('{"ok":true,"value":1}'));
    vi.stubGlobal('window', {});
    vi.stubGlobal('location', { search: '' });
    vi.stubGlobal('fetch', fetchSpy);
    await invoke('cmd_run_ocr', payload);
    expect(fetchSpy.mock.calls[0][1].body).toBe(JSON.stringify(payload));
  });
});
