import { useEffect, useState } from 'react';
import { invoke } from '../bridge';

export function AppShell() {
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    invoke<string>('cmd_get_app_version', {})
      .then((v) => live && setVersion(v))
      .catch(() => live && setVersion('0.0.0'));
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="flex min-h-full items-center justify-center p-6">
      <section className="w-[420px] rounded-2xl border border-line bg-surface px-8 py-10 text-center shadow-2xl shadow-black/40">
        <div className="mx-auto mb-5 flex h-14 w-14 items-center justify-center rounded-xl bg-accent/15 font-mono text-2xl font-bold text-accent">
          K
        </div>
        <h1 className="text-2xl font-semibold tracking-wide">Kestrova助手</h1>
        <p className="mt-2 font-mono text-sm text-fg-2 tabular">{version ? `v${version}` : ''}</p>
      </section>
    </main>
  );
}
