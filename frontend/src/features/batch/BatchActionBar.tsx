import { useGatedStore } from '../../store/redrawGate';
import type { LastError } from '../../store/sessionStore';
import { startsWithPositiveNumber } from '../../lib/money';
import { Button } from '../../ui/Button';
import { selectCount, type TickStore } from './ticks';

export interface BatchActions {
  submit: () => void;
  clearChecked: () => void;
  clearAll: () => void;
  undo: () => void;
  redo: () => void;
}

/** The ticked count; during a batch it counts down as numbers are booked, at the gate's progress pace. */
function CheckedCount({ ticks }: { ticks: TickStore }) {
  const count = useGatedStore(ticks, selectCount, 'progress');
  return <span className="font-mono text-fg tabular">{count}</span>;
}

export function BatchActionBar({
  amount,
  onAmount,
  ticks,
  busy,
  busyShown,
  lastError,
  onClearError,
  actions,
}: {
  amount: string;
  onAmount: (text: string) => void;
  ticks: TickStore;
  busy: boolean;
  /** The work has run a while: what it disables looks so (lib/useBusy). */
  busyShown: boolean;
  lastError: LastError | null;
  onClearError: () => void;
  actions: BatchActions;
}) {
  const checkedCount = useGatedStore(ticks, selectCount);
  // A button is off while work runs or for a reason of its own; it looks off for its own reason
  // at once, for the work only once the work has run a while.
  const off = (reason: boolean) => ({ disabled: busy || reason, dimmed: busyShown || reason });
  const cannotSubmit = checkedCount === 0 || !startsWithPositiveNumber(amount);
  return (
    <div className="flex min-h-[50px] items-center gap-3 rounded-xl border border-line bg-surface px-4 py-1.5">
      <label className="flex items-center gap-2 text-sm text-fg-2">
        <span className="whitespace-nowrap">金额（Decimal 字符串）</span>
        <input
          value={amount}
          onChange={(e) => onAmount(e.target.value)}
          inputMode="decimal"
          className="w-32 rounded-lg border border-line bg-page px-2.5 py-1.5 font-mono text-sm text-fg tabular outline-none focus:border-accent"
        />
      </label>
      <span className="whitespace-nowrap text-sm text-fg-2">
        已选 <CheckedCount ticks={ticks} />
      </span>
      <div className="flex items-center gap-2">
        <Button variant="primary" {...off(cannotSubmit)} onClick={actions.submit}>
          提交下注
        </Button>
        <Button {...off(checkedCount === 0)} onClick={actions.clearChecked}>
          单号清零
        </Button>
        <Button {...off(false)} onClick={actions.clearAll}>
          全部清零
        </Button>
        <Button {...off(false)} onClick={actions.undo}>
          撤销
        </Button>
        <Button {...off(false)} onClick={actions.redo}>
          重做
        </Button>
      </div>
      {lastError && (
        <div role="status" className="ml-auto min-w-0 max-w-[420px] rounded-lg border border-danger/60 bg-danger/10 px-3 py-1">
          <div className="flex items-center justify-between gap-3">
            <span className="font-mono text-xs font-semibold text-danger">{lastError.code}</span>
            <Button size="sm" variant="ghost" onClick={onClearError}>
              清除
            </Button>
          </div>
          <div className="break-words text-xs text-fg-2">{lastError.message}</div>
        </div>
      )}
    </div>
  );
}
