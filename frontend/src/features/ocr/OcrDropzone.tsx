import { useRef, useState } from 'react';
import { runOcr } from '../../ipc/commands';
import { errorMessage } from '../../ipc/errors';
import type { OcrRunResult } from '../../ipc/types';
import { Button } from '../../ui/Button';
import { DROP_TYPES, dropRefusal, readBase64 } from './images';

export function OcrDropzone({
  sessionId,
  busy,
  busyShown,
  onRecognized,
}: {
  sessionId: string;
  // A ledger change is under way; it looks so once it has run a while (see lib/useBusy).
  busy: boolean;
  busyShown: boolean;
  onRecognized: (reply: OcrRunResult) => void;
}) {
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [dragging, setDragging] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);

  async function take(file: File | undefined) {
    if (!file) return;
    setError(null);
    const refusal = dropRefusal(file);
    if (refusal) {
      setError(refusal);
      return;
    }
    setWorking(true);
    try {
      const imageBase64 = await readBase64(file);
      const reply = await runOcr({ sessionId, imageBase64, imageMime: file.type });
      onRecognized(reply);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setWorking(false);
    }
  }

  return (
    <div
      data-testid="ocr-dropzone"
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        void take(e.dataTransfer.files[0]);
      }}
      className={`flex flex-col items-center gap-2 rounded-xl border-2 border-dashed px-4 py-6 text-center transition-colors ${
        dragging ? 'border-accent bg-accent/10' : 'border-line'
      } ${busyShown ? 'opacity-60' : ''}`}
    >
      <div className="text-3xl leading-none text-fg-dim" aria-hidden>
        ⇪
      </div>
      <div className="text-sm font-semibold">{working ? '识别中…' : '把截图拖到此处进行 OCR'}</div>
      <div className="text-xs text-fg-dim">PNG / JPEG / WebP</div>
      <Button size="sm" disabled={busy || working} dimmed={busyShown || working} onClick={() => chooser.current?.click()}>
        选择文件
      </Button>
      <input
        ref={chooser}
        type="file"
        accept={DROP_TYPES.join(',')}
        className="hidden"
        data-testid="ocr-file-input"
        disabled={busy || working}
        onChange={(e) => {
          const file = e.target.files?.[0];
          // Cleared so that choosing the same file again fires a change.
          e.target.value = '';
          void take(file);
        }}
      />
      {error && (
        <div className="mt-1 w-full rounded-lg border border-danger/50 bg-danger/10 px-2.5 py-1.5 text-left text-xs text-danger">
          {error}
        </div>
      )}
    </div>
  );
}
