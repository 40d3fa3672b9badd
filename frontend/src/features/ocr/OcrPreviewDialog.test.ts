import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { OcrRunResult } from '../../ipc/types';
import { OcrPreviewDialog } from './OcrPreviewDialog';

const render = (reply: OcrRunResult) =>
  renderToStaticMarkup(createElement(OcrPreviewDialog, { reply, busy: false, onCancel: () => {}, onConfirm: () => {} }));

const reply = (over: Partial<OcrRunResult>): OcrRunResult => ({
  requestId: 'r-1',
  baseRevision: 0,
  items: [],
  unread: [],
  ...over,
});

/** The texts of the unread list, in order; none when the list is not shown. */
const unreadTexts = (html: string) => [...html.matchAll(/<li data-line="\d+"[^>]*>([^<]*)<\/li>/g)].map((m) => m[1]);

describe('the unread lines of the recognition preview', () => {
  it('are listed under the items with their count, each as received', () => {
    const html = render(
      reply({
        items: [{ number: 12, amount: '50.00', confidence: 0.9, raw: '12号50' }],
        unread: [
          { line: 2, text: '🐴 30元' },
          { line: 4, text: '26号' },
        ],
      }),
    );
    expect(html).toContain('未识别的行（2）');
    expect(unreadTexts(html)).toEqual(['🐴 30元', '26号']);
    // Below the table of items.
    expect(html.indexOf('未识别的行')).toBeGreaterThan(html.indexOf('</table>'));
  });

  it('are shown when no item was read', () => {
    const html = render(reply({ unread: [{ line: 1, text: '龍20 &lt;' }] }));
    expect(html).toContain('没有识别出投注项');
    expect(html).toContain('未识别的行（1）');
    expect(unreadTexts(html)).toEqual(['龍20 &amp;lt;']);
  });

  it('leave no list when every line was read', () => {
    const html = render(reply({ items: [{ number: 3, amount: '50.00', confidence: 0.95, raw: '03 50' }] }));
    expect(html).not.toContain('未识别的行');
  });
});
