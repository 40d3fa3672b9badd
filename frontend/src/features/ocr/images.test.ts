import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  base64OfDataUrl,
  canReadClipboard,
  clipboardFailureText,
  confidenceText,
  dropRefusal,
  isLowConfidence,
  MAX_IMAGE_BYTES,
  readClipboardImage,
} from './images';

describe('dropRefusal', () => {
  it.each([
    { type: 'image/png', size: 1, want: null },
    { type: 'image/jpeg', size: MAX_IMAGE_BYTES, want: null },
    { type: 'image/webp', size: MAX_IMAGE_BYTES + 1, want: '图片超过 10 MB，已忽略' },
    { type: 'image/gif', size: 1, want: '仅支持 PNG / JPEG / WebP：image/gif' },
    { type: 'image/PNG', size: 1, want: '仅支持 PNG / JPEG / WebP：image/PNG' },
    { type: '', size: 1, want: '仅支持 PNG / JPEG / WebP：未知类型' },
    // The type is judged before the size.
    { type: 'image/gif', size: MAX_IMAGE_BYTES + 1, want: '仅支持 PNG / JPEG / WebP：image/gif' },
  ])('$type of $size bytes', ({ type, size, want }) => {
    expect(dropRefusal({ type, size })).toBe(want);
  });

  it('the limit is 10 MiB', () => {
    expect(MAX_IMAGE_BYTES).toBe(10_485_760);
  });
});

describe('base64OfDataUrl', () => {
  it.each([
    ['data:image/png;base64,iVBORw0K', 'iVBORw0K'],
    ['data:,a,b', 'a,b'],
    ['no-comma', 'no-comma'],
  ])('%s', (url, want) => {
    expect(base64OfDataUrl(url)).toBe(want);
  });
});

describe('the low-confidence mark follows the figure shown', () => {
  it.each([
    { confidence: 0.59, shown: '0.59', low: true },
    { confidence: 0.6, shown: '0.60', low: false },
    { confidence: 0.5, shown: '0.50', low: true },
    // The 32-bit float of "1O-1O.OO" as the reply writes it: shown as 0.60, so not marked.
    { confidence: 0.59999996, shown: '0.60', low: false },
    { confidence: 0.595, shown: '0.59', low: true },
    { confidence: 0.5949999, shown: '0.59', low: true },
    { confidence: 0.6000001, shown: '0.60', low: false },
    { confidence: 0.9, shown: '0.90', low: false },
    { confidence: 0, shown: '0.00', low: true },
  ])('$confidence reads $shown', ({ confidence, shown, low }) => {
    expect(confidenceText(confidence)).toBe(shown);
    expect(isLowConfidence(confidence)).toBe(low);
  });
});

describe('the clipboard in the native window', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  // The window answers with an envelope; the browser's own read is never used there.
  const inWindow = (reply: string) => {
    const browserRead = vi.fn(async () => {
      throw new Error('the page read the clipboard itself');
    });
    vi.stubGlobal('window', { __kestrovaReadClipboard: async () => reply });
    vi.stubGlobal('navigator', { clipboard: { read: browserRead } });
    return browserRead;
  };

  it.each([
    {
      what: 'an image, with its size and base64',
      reply: '{"ok":true,"value":{"type":"image/bmp","size":4,"base64":"QUJDRA=="}}',
      want: { size: 4, type: 'image/bmp', base64: 'QUJDRA==' },
    },
    {
      // The window stopped reading it: no bytes, and a size that recognition refuses.
      what: 'an image past the limit, without its bytes',
      reply: '{"ok":true,"value":{"type":"image/png","size":10485761}}',
      want: { size: MAX_IMAGE_BYTES + 1, type: 'image/png', base64: '' },
    },
  ])('takes $what as the window read it', async ({ reply, want }) => {
    const browserRead = inWindow(reply);
    const image = await readClipboardImage();
    expect(image && { size: image.size, type: image.type, base64: await image.base64() }).toEqual(want);
    expect(browserRead).not.toHaveBeenCalled();
  });

  it('finds no image when the window read none', async () => {
    inWindow('{"ok":true,"value":null}');
    await expect(readClipboardImage()).resolves.toBeNull();
  });

  it("says why in the page's words, the window's detail kept for the console", async () => {
    const cases = [
      {
        reply: `{"ok":false,"error":{"code":"CLIPBOARD_NO_ANSWER","message":"the clipboard's owner did not answer within 5 s"}}`,
        shown: '剪贴板读取失败：提供剪贴板内容的程序没有及时响应',
        detail: "the clipboard's owner did not answer within 5 s",
      },
      {
        reply: '{"ok":false,"error":{"code":"CLIPBOARD_NOT_HANDED_OVER","message":"refused"}}',
        shown: '剪贴板读取失败：提供剪贴板内容的程序没有交出图片',
        detail: 'refused',
      },
      // A reason the page does not know, or an answer of another form: the failure alone.
      { reply: '{"ok":false,"error":{"code":"SOMETHING_ELSE","message":"x"}}', shown: '剪贴板读取失败', detail: 'x' },
      { reply: '{"ok":false,"error":"the clipboard failed"}', shown: '剪贴板读取失败', detail: '"the clipboard failed"' },
    ];
    for (const { reply, shown, detail } of cases) {
      const browserRead = inWindow(reply);
      const failure = await readClipboardImage().then(
        () => null,
        (e: unknown) => e,
      );
      expect(failure).toBeInstanceOf(Error);
      expect((failure as Error).message).toBe(detail);
      expect(clipboardFailureText(failure)).toBe(shown);
      expect(browserRead).not.toHaveBeenCalled();
    }
  });

  it("shows the browser's own refusal as the failure alone", () => {
    expect(clipboardFailureText(new DOMException('Read permission denied.', 'NotAllowedError'))).toBe('剪贴板读取失败');
  });

  it('can read the clipboard whatever the browser offers', () => {
    vi.stubGlobal('window', { __kestrovaReadClipboard: async () => '{"ok":true,"value":null}' });
    vi.stubGlobal('navigator', {});
    expect(canReadClipboard()).toBe(true);
    vi.stubGlobal('window', {});
    expect(canReadClipboard()).toBe(false);
  });
});
