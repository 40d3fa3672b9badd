/** The one-line outcome of the last export or import; nothing while it is empty. */
export function TransferStatusLine({ status }: { status: string }) {
  if (!status) return null;
  return (
    <div role="status" data-testid="transfer-status" className="rounded-lg border border-line bg-surface px-4 py-1 text-sm text-fg-2">
      {status}
    </div>
  );
}
