import { Component, type ReactNode } from 'react';

/** A broken invariant ends the view with its message instead of a blank window. */
export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  override state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  override componentDidCatch(error: Error) {
    console.error('[AppShell] view failed:', error);
  }

  override render() {
    if (!this.state.error) return this.props.children;
    return (
      <main className="flex min-h-full items-center justify-center p-6">
        <div role="alert" className="max-w-[560px] rounded-xl border border-danger/50 bg-danger/10 px-6 py-5 text-danger">
          <div className="text-sm font-semibold">页面出现内部错误</div>
          <div className="mt-1 font-mono text-xs">{this.state.error.message}</div>
        </div>
      </main>
    );
  }
}
