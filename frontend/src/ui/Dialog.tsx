import type { ReactNode } from 'react';

/**
 * A dialog on the dark backdrop, never taller than the window: a long body scrolls inside it, so
 * its header and footer stay on screen. `onBackdrop` fires only for clicks on the backdrop itself.
 */
export function Dialog({
  children,
  className = '',
  align = 'center',
  onBackdrop,
  label,
}: {
  children: ReactNode;
  className?: string;
  align?: 'center' | 'top';
  onBackdrop?: () => void;
  label: string;
}) {
  return (
    <div
      className={`fixed inset-0 z-40 flex justify-center overflow-y-auto bg-black/60 p-6 ${align === 'top' ? 'items-start pt-16' : 'items-center'}`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onBackdrop?.();
      }}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-label={label}
        className={`flex max-h-full w-full flex-col rounded-xl border border-line bg-surface shadow-2xl shadow-black/50 ${className}`}
      >
        {children}
      </div>
    </div>
  );
}

export function DialogHeader({ children }: { children: ReactNode }) {
  return <div className="flex items-center gap-3 border-b border-line px-5 py-3.5">{children}</div>;
}

export function DialogFooter({ children }: { children: ReactNode }) {
  return <div className="flex items-center justify-end gap-2 border-t border-line px-5 py-3">{children}</div>;
}

export function ErrorBox({ children, className = '' }: { children: ReactNode; className?: string }) {
  return (
    <div className={`rounded-lg border border-danger/50 bg-danger/10 px-3 py-2 text-sm text-danger ${className}`}>
      {children}
    </div>
  );
}

export function NoticeBox({ children }: { children: ReactNode }) {
  return <div className="rounded-lg border border-ok/50 bg-ok/10 px-3 py-2 text-sm text-ok">{children}</div>;
}
