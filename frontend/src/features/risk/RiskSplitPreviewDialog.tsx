import { useEffect, useState } from 'react';
import { previewRiskSplit } from '../../ipc/commands';
import { errorMessage } from '../../ipc/errors';
import type { RiskSplitPlan } from '../../ipc/types';
import { twoDigits } from '../../lib/format';
import { Button } from '../../ui/Button';
import { Dialog, DialogFooter, DialogHeader, ErrorBox } from '../../ui/Dialog';

type PlanState = { kind: 'idle' } | { kind: 'loading' } | { kind: 'ready'; plan: RiskSplitPlan } | { kind: 'error'; message: string };

const dash = (amount: string) => (amount === '0.00' ? '—' : amount);

function Figure({ label, value, tone = 'text-fg' }: { label: string; value: string; tone?: string }) {
  return (
    <div className="rounded-lg border border-line bg-page/60 px-3 py-2">
      <div className="text-xs text-fg-dim">{label}</div>
      <div className={`mt-0.5 font-mono text-base font-semibold tabular ${tone}`}>{value}</div>
    </div>
  );
}

export function RiskSplitPreviewDialog({
  sessionId,
  exposureCapital,
  onClose,
}: {
  sessionId: string;
  exposureCapital: string;
  onClose: () => void;
}) {
  const [state, setState] = useState<PlanState>({ kind: 'idle' });

  useEffect(() => {
    // Only the newest request may set the state; a new one or closing retires the last.
    let live = true;
    setState({ kind: 'loading' });
    previewRiskSplit({ sessionId, exposureCapital }).then(
      (plan) => live && setState({ kind: 'ready', plan }),
      (e: unknown) => live && setState({ kind: 'error', message: errorMessage(e) }),
    );
    return () => {
      live = false;
    };
  }, [sessionId, exposureCapital]);

  return (
    <Dialog label="风险分流预览" className="max-h-[85vh] max-w-[720px]">
      <DialogHeader>
        <h2 className="text-base font-semibold">风险分流预览</h2>
        <Button variant="ghost" size="sm" className="ml-auto" onClick={onClose}>
          关闭
        </Button>
      </DialogHeader>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">
        {state.kind === 'loading' && <p className="py-8 text-center text-sm text-fg-dim">计算中…</p>}
        {state.kind === 'error' && <ErrorBox>{state.message}</ErrorBox>}
        {state.kind === 'ready' && <PlanView plan={state.plan} />}
      </div>
      <DialogFooter>
        <Button variant="primary" onClick={onClose}>
          确定
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

function PlanView({ plan }: { plan: RiskSplitPlan }) {
  const worst = new Set(plan.worstCaseNumbers);
  const worstNegative = plan.worstCaseProfit.trim().startsWith('-');
  return (
    <div className="flex flex-col gap-4">
      <div className="grid grid-cols-3 gap-2.5">
        <Figure label="当前赔率" value={plan.rate} />
        <Figure label="可接受亏损资金池" value={plan.exposureCapital} />
        <Figure label="建议自留总额" value={plan.retainTotalAmount} tone="text-ok" />
        <Figure label="建议上报总额" value={plan.reportTotalAmount} tone="text-warn" />
        <Figure label="统一自留上限" value={plan.retainCap} />
        <Figure label="最坏利润" value={plan.worstCaseProfit} tone={worstNegative ? 'text-danger' : 'text-ok'} />
      </div>
      {plan.worstCaseNumbers.length > 0 && (
        <ErrorBox>
          最危险号码：{plan.worstCaseNumbers.map(twoDigits).join('、')}（若开出将达最坏亏损）
        </ErrorBox>
      )}
      <table className="w-full text-sm">
        <thead className="text-xs text-fg-2">
          <tr className="border-b border-line">
            <th className="py-2 text-left font-medium">号码</th>
            <th className="py-2 text-right font-medium">原始投注</th>
            <th className="py-2 text-right font-medium">建议自留</th>
            <th className="py-2 text-right font-medium">建议上报</th>
            <th className="py-2 text-right font-medium">若该号开出利润</th>
          </tr>
        </thead>
        <tbody className="font-mono tabular">
          {plan.numbers.map((row) => {
            const tone = worst.has(row.number)
              ? 'bg-danger/20 font-semibold text-danger'
              : Number.parseFloat(row.reportAmount) > 0
                ? 'bg-warn/10 text-warn'
                : 'text-fg';
            return (
              <tr key={row.number} className={`border-b border-line/50 ${tone}`}>
                <td className="py-1 pl-1">{twoDigits(row.number)}</td>
                <td className="py-1 text-right">{dash(row.sourceAmount)}</td>
                <td className="py-1 text-right">{dash(row.retainAmount)}</td>
                <td className="py-1 text-right">{dash(row.reportAmount)}</td>
                <td className="py-1 pr-1 text-right">{row.worstCaseProfit}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
