import { useState } from 'react';
import type { OcrRunResult } from '../../ipc/types';
import { twoDigits } from '../../lib/format';
import { Button } from '../../ui/Button';
import { Dialog, DialogFooter, DialogHeader } from '../../ui/Dialog';
import { confidenceText, isLowConfidence } from './images';

export interface PreviewRow {
  number: number;
  amount: string;
  confidence: number;
  raw: string;
}

export function OcrPreviewDialog({
  reply,
  busy,
  onCancel,
  onConfirm,
}: {
  reply: OcrRunResult;
  busy: boolean;
  onCancel: () => void;
  onConfirm: (rows: PreviewRow[]) => void;
}) {
  const copy = (r: OcrRunResult): PreviewRow[] => r.items.map((item) => ({ ...item }));
  const [rows, setRows] = useState<PreviewRow[]>(() => copy(reply));
  const [shown, setShown] = useState(reply);
  // A new reply replaces the rows, edits included.
  if (shown !== reply) {
    setShown(reply);
    setRows(copy(reply));
  }

  return (
    <Dialog label="OCR 预览" className="max-h-[80vh] max-w-[640px]">
      <DialogHeader>
        <h2 className="text-base font-semibold">OCR 预览（识别 {rows.length} 条）</h2>
      </DialogHeader>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">
        {rows.length === 0 ? (
          <p className="py-8 text-center text-sm text-fg-dim">没有识别出投注项</p>
        ) : (
          <table className="w-full text-sm">
            <thead className="text-xs text-fg-2">
              <tr className="border-b border-line">
                <th className="py-2 text-left font-medium">号码</th>
                <th className="py-2 text-left font-medium">金额</th>
                <th className="py-2 text-right font-medium">置信度</th>
                <th className="py-2 pl-4 text-left font-medium">原文</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row, index) => {
                const low = isLowConfidence(row.confidence);
                return (
                  <tr
                    key={index}
                    data-low-confidence={low || undefined}
                    className={`border-b border-line/60 ${low ? 'bg-danger/10 text-danger' : ''}`}
                  >
                    <td className="py-1.5 font-mono tabular">{twoDigits(row.number)}</td>
                    <td className="py-1.5">
                      <input
                        aria-label={`金额 ${twoDigits(row.number)}`}
                        value={row.amount}
                        onChange={(e) => {
                          const amount = e.target.value;
                          setRows((prev) => prev.map((r, i) => (i === index ? { ...r, amount } : r)));
                        }}
                        className="w-28 rounded-md border border-line bg-page px-2 py-1 font-mono text-sm text-fg tabular outline-none focus:border-accent"
                      />
                    </td>
                    <td className="py-1.5 text-right font-mono tabular">{confidenceText(row.confidence)}</td>
                    <td className={`py-1.5 pl-4 ${low ? '' : 'text-fg-dim'}`}>{row.raw}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
        {reply.unread.length > 0 && (
          <section aria-label="未识别的行" className="mt-4 border-t border-line pt-3">
            <h3 className="text-xs font-medium text-fg-2">未识别的行（{reply.unread.length}）</h3>
            <ul className="mt-1.5 space-y-1 text-sm text-fg-dim">
              {reply.unread.map((line) => (
                <li key={line.line} data-line={line.line} className="whitespace-pre-wrap break-all">
                  {line.text}
                </li>
              ))}
            </ul>
          </section>
        )}
      </div>
      <DialogFooter>
        <Button disabled={busy} onClick={onCancel}>
          取消
        </Button>
        <Button variant="primary" disabled={busy || rows.length === 0} onClick={() => onConfirm(rows)}>
          {busy ? '写入中…' : '确认写入'}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
