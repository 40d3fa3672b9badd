import type { StartupUpdateStatus } from '../../ipc/types';

export function ForcedUpdateScreen({ status, checking }: { status: StartupUpdateStatus; checking: boolean }) {
  const rows: [string, string][] = [
    ['当前版本', status.currentVersion],
    ['最低支持版本', status.minSupportedVersion ?? '—'],
    ['最新版本', status.latestVersion ?? '—'],
  ];
  return (
    <main className="flex min-h-full items-center justify-center p-6">
      <section className="w-full max-w-[520px] rounded-2xl border border-danger/40 bg-surface px-8 py-9 shadow-2xl shadow-black/50">
        <p className="text-xs font-semibold uppercase tracking-[0.35em] text-danger">强制更新</p>
        <h1 className="mt-3 text-2xl font-semibold">当前客户端版本已停止支持</h1>
        <p className="mt-3 text-sm leading-relaxed text-fg-2">{status.message}</p>
        <dl className="mt-6 grid grid-cols-3 gap-3 rounded-xl border border-line bg-page/60 p-4">
          {rows.map(([label, value]) => (
            <div key={label}>
              <dt className="text-xs text-fg-dim">{label}</dt>
              <dd className="mt-1 font-mono text-base text-fg tabular">{value}</dd>
            </div>
          ))}
        </dl>
        <p className="mt-5 flex items-center gap-2 text-sm text-fg-2">
          {checking && <span className="h-2 w-2 animate-pulse rounded-full bg-accent" />}
          {checking ? '正在自动检查并安装更新，请勿关闭客户端。' : '更新未完成，系统将在 5 秒后自动重试，无需手动操作。'}
        </p>
      </section>
    </main>
  );
}
