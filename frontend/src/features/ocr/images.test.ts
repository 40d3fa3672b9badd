import { describe, expect, it } from 'vitest';
import { base64OfDataUrl, dropRefusal, MAX_IMAGE_BYTES } from './images';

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
