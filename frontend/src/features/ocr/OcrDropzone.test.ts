import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { OcrDropzone } from './OcrDropzone';

const render = (busy: boolean, busyShown: boolean) =>
  renderToStaticMarkup(createElement(OcrDropzone, { sessionId: 's-1', busy, busyShown, onRecognized: () => {} }));

// The zone's own box, the chooser button and the file input, as drawn.
const parts = (html: string) => ({
  zone: /<div data-testid="ocr-dropzone"[^>]*class="([^"]*)"/.exec(html)?.[1] ?? '',
  button: /<button[^>]*>/.exec(html)?.[0] ?? '',
  input: /<input[^>]*>/.exec(html)?.[0] ?? '',
});

describe('the drop zone during a ledger change', () => {
  it.each([
    { when: 'at rest', busy: false, busyShown: false, takes: true, dimmed: false },
    { when: 'as a change starts', busy: true, busyShown: false, takes: false, dimmed: false },
    { when: 'once the change has run a while', busy: true, busyShown: true, takes: false, dimmed: true },
  ])('$when: takes a file $takes, looks dimmed $dimmed', ({ busy, busyShown, takes, dimmed }) => {
    const { zone, button, input } = parts(render(busy, busyShown));
    expect(button.includes('disabled=""')).toBe(!takes);
    expect(input.includes('disabled=""')).toBe(!takes);
    expect(zone.split(' ').includes('opacity-60')).toBe(dimmed);
    // A disabled button looks so only with its dimming class.
    expect(button.includes('disabled=""') && button.includes('disabled:opacity-40')).toBe(dimmed);
  });
});
