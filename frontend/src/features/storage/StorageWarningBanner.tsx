import type { StorageWarning } from './storageWarning';

const TITLES: Record<StorageWarning['kind'], string> = {
  memory: '数据文件无法打开，本次运行的数据不会被保存',
  readOnly: '数据文件只读：可以查看，本次运行不能保存任何更改',
  damaged: '数据文件已损坏：显示的数据可能不准确，本次运行不能保存任何更改',
};

/** Stays up for the whole run: nothing written now outlives the process, or nothing can be written. */
export function StorageWarningBanner({ warning }: { warning: StorageWarning | null }) {
  if (!warning) return null;
  return (
    <div
      role="alert"
      data-testid="storage-warning"
      className="flex items-start gap-3 rounded-lg border-l-4 border-warn bg-warn/10 px-4 py-2.5 text-warn"
    >
      <span aria-hidden className="text-lg leading-6">
        ⚠
      </span>
      <div className="flex min-w-0 flex-col gap-0.5">
        <p className="text-sm font-semibold">{TITLES[warning.kind]}</p>
        {warning.dbPath && <p className="break-all font-mono text-xs text-fg-2">{warning.dbPath}</p>}
        {warning.reason && <p className="break-words text-xs text-fg-2">{warning.reason}</p>}
      </div>
    </div>
  );
}
