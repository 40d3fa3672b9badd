import { memo } from 'react';
import type { AlertBanner, SnapshotEntry } from '../../ipc/types';
import { twoDigits } from '../../lib/format';
import { isZeroAmountText } from '../../lib/money';

// What changes in one cell, or beside the grid, would otherwise lay the whole grid out again, and
// with it the text of all 49 cells: in the window's WebKit some 20 ms of the page's one thread
// for a tick, a booking's amount or the drop zone's note. So each cell and the grid are laid out
// on their own (size and layout containment): a cell's change stays in the cell. Sized as if
// empty, the grid is given the height its cells' content has, so a short window still scrolls
// rather than squeezing the cells: three lines (16, 18 and 13 px), the padding and the border.
const CELL_HEIGHT_PX = 16 + 18 + 13 + 2 * 2 + 2 * 1;
const GRID_HEIGHT = { containIntrinsicHeight: `${7 * CELL_HEIGHT_PX + 6 * 12}px` };

interface CellLook {
  frame: string;
  marker?: string;
  icon?: string;
}

function cellLook(entry: SnapshotEntry, breached: boolean, staked: boolean): CellLook {
  if (breached) {
    return {
      frame: 'border-danger animate-alert-pulse shadow-[0_0_18px_rgb(255_7_58/0.55)]',
      marker: 'bg-danger shadow-[0_0_8px_rgb(255_7_58/0.9)]',
      icon: '💰',
    };
  }
  if (entry.alert === 'Exceeded') return { frame: 'border-danger bg-danger/10', marker: 'bg-danger', icon: '✗' };
  if (entry.alert === 'Warning') return { frame: 'border-warn bg-warn/5', marker: 'bg-warn', icon: '⚠' };
  return { frame: staked ? 'border-ok/60 bg-surface' : 'border-line bg-surface' };
}

interface CellProps {
  entry: SnapshotEntry;
  breached: boolean;
  selected: boolean;
  checked: boolean;
  onCellClick: (n: number) => void;
}

// Every snapshot brings new entry records; a cell redraws only when what it shows changed.
const sameCell = (a: CellProps, b: CellProps) =>
  a.breached === b.breached &&
  a.selected === b.selected &&
  a.checked === b.checked &&
  a.onCellClick === b.onCellClick &&
  a.entry.number === b.entry.number &&
  a.entry.amount === b.entry.amount &&
  a.entry.payout === b.entry.payout &&
  a.entry.zodiac === b.entry.zodiac &&
  a.entry.alert === b.entry.alert;

const NumberCell = memo(function NumberCell({ entry, breached, selected, checked, onCellClick }: CellProps) {
  const staked = entry.alert === 'Normal' && !breached && !isZeroAmountText(entry.amount);
  const look = cellLook(entry, breached, staked);
  const ring = selected ? 'ring-2 ring-accent' : checked ? 'ring-2 ring-accent/90' : '';
  const label = twoDigits(entry.number);
  return (
    <button
      type="button"
      aria-label={`号码 ${label}`}
      aria-pressed={checked}
      data-number={entry.number}
      onClick={() => onCellClick(entry.number)}
      className={`relative flex min-h-0 min-w-0 flex-col justify-between rounded-xl border px-2.5 py-0.5 text-left contain-size contain-layout ${look.frame} ${ring}`}
    >
      {checked && <span aria-hidden className="pointer-events-none absolute inset-0 rounded-xl bg-[rgba(10,132,255,0.12)]" />}
      {look.icon && (
        <span
          aria-hidden
          className={`absolute -right-1.5 -top-1.5 flex h-5 w-5 items-center justify-center rounded-full text-[10px] text-white ${look.marker}`}
        >
          {look.icon}
        </span>
      )}
      <span className="flex items-center gap-1.5">
        <span className="font-mono text-base font-bold leading-4 tabular">{label}</span>
        <span className="rounded bg-line px-1 text-[11px] leading-4 text-fg-2">{entry.zodiac}</span>
      </span>
      <span className="truncate font-mono text-sm leading-[18px] text-fg tabular">¥ {entry.amount}</span>
      <span className="truncate font-mono text-[11px] leading-[13px] text-fg-dim tabular">赔: ¥ {entry.payout}</span>
    </button>
  );
}, sameCell);

export const NumberGrid = memo(function NumberGrid({
  entries,
  banner,
  selected,
  checked,
  onCellClick,
}: {
  entries: SnapshotEntry[];
  banner?: AlertBanner;
  selected: number;
  checked: ReadonlySet<number>;
  onCellClick: (n: number) => void;
}) {
  if (entries.length !== 49) throw new Error('NumberGrid expects exactly 49 entries, got ' + entries.length);
  const listed = new Set(banner?.breachedNumbers ?? []);
  return (
    <div className="grid min-h-0 flex-1 grid-cols-7 grid-rows-7 gap-3 contain-size contain-layout" style={GRID_HEIGHT}>
      {entries.map((entry) => (
        <NumberCell
          key={entry.number}
          entry={entry}
          breached={entry.alert === 'BalanceBreach' || listed.has(entry.number)}
          selected={selected === entry.number}
          checked={checked.has(entry.number)}
          onCellClick={onCellClick}
        />
      ))}
    </div>
  );
});
