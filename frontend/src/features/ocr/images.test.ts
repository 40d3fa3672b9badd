import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  base64ByteLength,
  base64OfDataUrl,
  canReadClipboard,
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

describe('base64ByteLength', () => {
  it.each([
    ['', 0],
    ['QQ==', 1],
    ['QUI=', 2],
    ['QUJD', 3],
    ['QUJDRA==', 4],
  ])('%s stands for %i bytes', (text, bytes) => {
    expect(base64ByteLength(text)).toBe(bytes);
  });

  it('a 10 MiB image is at the limit, one byte more is past it', () => {
    expect(base64ByteLength('A'.repeat(13_981_014) + '==')).toBe(MAX_IMAGE_BYTES);
    expect(base64ByteLength('A'.repeat(13_981_015) + '=')).toBe(MAX_IMAGE_BYTES + 1);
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

  it('takes the image the window read, its size from its base64', async () => {
    const browserRead = inWindow('{"ok":true,"value":{"type":"image/bmp","base64":"QUJDRA=="}}');
    const image = await readClipboardImage();
    expect(image && { size: image.size, type: image.type, base64: await image.base64() }).toEqual({
      size: 4,
      type: 'image/bmp',
      base64: 'QUJDRA==',
    });
    expect(browserRead).not.toHaveBeenCalled();
  });

  it('finds no image when the window read none', async () => {
    inWindow('{"ok":true,"value":null}');
    await expect(readClipboardImage()).resolves.toBeNull();
  });

  it("fails with the window's reason when the owner did not answer", async () => {
    const browserRead = inWindow('{"ok":false,"error":"the clipboard\'s owner did not answer within 5 s"}');
    await expect(readClipboardImage()).rejects.toThrow("the clipboard's owner did not answer within 5 s");
    expect(browserRead).not.toHaveBeenCalled();
  });

  it('can read the clipboard whatever the browser offers', () => {
    vi.stubGlobal('window', { __kestrovaReadClipboard: async () => '{"ok":true,"value":null}' });
    vi.stubGlobal('navigator', {});
    expect(canReadClipboard()).toBe(true);
    vi.stubGlobal('window', {});
    expect(canReadClipboard()).toBe(false);
  });
});
