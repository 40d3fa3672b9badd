import type { ReactNode } from 'react';
import type { ImportDiff } from '../../ipc/types';
import { twoDigits } from '../../lib/format';
import { Button } from '../../ui/Button';
import { Dialog, DialogFooter, DialogHeader } from '../../ui/Dialog';

function DiffSection({ title, count, head, children }: { title: string; count: number; head: string[]; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h3 className="text-sm font-semibold text-fg-2">
        {title}（{count}）
      </h3>
      {count === 0 ? (
        <p className="text-sm text-fg-dim">无</p>
      ) : (
        <table className="w-full text-sm">
          <thead className="text-xs text-fg-2">
            <tr className="border-b border-line">
              {head.map((h) => (
                <th key={h} className="py-1.5 text-left font-medium">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody className="font-mono tabular">{children}</tbody>
        </table>
      )}
    </section>
  );
}

export function ImportDiffDialog({
  diff,
  warnings,
  warningsOmitted = 0,
  busy,
  onCancel,
  onConfirm,
}: {
  diff: ImportDiff;
  warnings: string[];
  warningsOmitted?: number;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const blocked = diff.immutableConflicts.length > 0;
  return (
    <Dialog label="CSV 导入预览" className="max-h-[85vh] max-w-[720px]">
      <DialogHeader>
        <h2 className="text-base font-semibold">CSV 导入预览</h2>
        <span className={`ml-auto rounded-full px-2.5 py-0.5 text-xs ${diff.willCreateSession ? 'bg-accent/20 text-accent' : 'bg-line text-fg-2'}`}>
          {diff.willCreateSession ? '将创建新场次' : '将合并到现有场次'}
        </span>
      </DialogHeader>
      <div className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto px-5 py-4">
        <p data-testid="import-target" className="text-sm text-fg-2">
          目标场次：{diff.target.periodId}（{diff.target.beijingDate}）
        </p>
        <DiffSection title="不可变字段冲突" count={diff.immutableConflicts.length} head={['字段', '文件值', 'DB 值']}>
          {diff.immutableConflicts.map(([field, file, db], i) => (
            <tr key={i} className="border-b border-line/50 text-danger">
              <td className="py-1">{field}</td>
              <td className="py-1">{file}</td>
              <td className="py-1">{db}</td>
            </tr>
          ))}
        </DiffSection>
        <DiffSection title="可变字段覆盖" count={diff.mutableOverrides.length} head={['字段', '文件值', 'DB 值']}>
          {diff.mutableOverrides.map(([field, file, db], i) => (
            <tr key={i} className="border-b border-line/50 text-warn">
              <td className="py-1">{field}</td>
              <td className="py-1">{file}</td>
              <td className="py-1">{db}</td>
            </tr>
          ))}
        </DiffSection>
        <DiffSection title="号码差异" count={diff.betEntriesDiff.length} head={['号码', '变更前', '变更后']}>
          {diff.betEntriesDiff.map(([number, before, after]) => (
            <tr key={number} className="border-b border-line/50">
              <td className="py-1">{twoDigits(number)}</td>
              <td className="py-1 text-fg-dim">{before}</td>
              <td className="py-1">{after}</td>
            </tr>
          ))}
        </DiffSection>
        {(warnings.length > 0 || warningsOmitted > 0) && (
          <section className="flex flex-col gap-2">
            <h3 className="text-sm font-semibold text-warn">警告</h3>
            <ul className="list-disc pl-5 text-sm text-warn">
              {warnings.map((w, i) => (
                <li key={i}>{w}</li>
              ))}
            </ul>
            {warningsOmitted > 0 && (
              <p data-testid="import-warnings-omitted" className="text-sm text-warn">
                另有 {warningsOmitted} 条警告未列出
              </p>
            )}
          </section>
        )}
      </div>
      <DialogFooter>
        <Button disabled={busy} onClick={onCancel}>
          取消
        </Button>
        <Button variant="primary" disabled={busy || blocked} onClick={onConfirm}>
          {busy ? '导入中…' : '确认导入'}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}
