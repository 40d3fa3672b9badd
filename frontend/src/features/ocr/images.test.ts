import { describe, expect, it } from 'vitest';
import { base64OfDataUrl, confidenceText, dropRefusal, isLowConfidence, MAX_IMAGE_BYTES } from './images';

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
