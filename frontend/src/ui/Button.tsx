import type { ButtonHTMLAttributes } from 'react';

type Variant = 'primary' | 'neutral' | 'danger' | 'ghost';

const variants: Record<Variant, string> = {
  primary: 'border-accent bg-accent text-white hover:bg-accent/85',
  neutral: 'border-line bg-surface text-fg hover:border-accent/60 hover:bg-line/60',
  danger: 'border-danger/50 bg-danger/10 text-danger hover:bg-danger/20',
  ghost: 'border-transparent bg-transparent text-fg-2 hover:bg-line/60 hover:text-fg',
};

/** `dimmed`: whether the button looks disabled while it is (the default); see lib/useBusy. */
export function Button({
  variant = 'neutral',
  size = 'md',
  dimmed = true,
  className = '',
  type = 'button',
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant; size?: 'sm' | 'md'; dimmed?: boolean }) {
  const sizing = size === 'sm' ? 'px-2 py-0.5 text-xs' : 'px-3.5 py-1.5 text-sm';
  return (
    <button
      type={type}
      className={`inline-flex items-center justify-center gap-1 whitespace-nowrap rounded-lg border font-medium transition-colors disabled:cursor-not-allowed ${dimmed ? 'disabled:opacity-40' : ''} ${sizing} ${variants[variant]} ${className}`}
      {...rest}
    />
  );
}
