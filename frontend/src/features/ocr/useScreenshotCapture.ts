import { useCallback, useEffect, useRef } from 'react';
import { runOcr } from '../../ipc/commands';
import { errorMessage, normalizeIpcError } from '../../ipc/errors';
import type { OcrRunResult } from '../../ipc/types';
import { errorRecord, sessionStore } from '../../store/sessionStore';
import {
  canReadClipboard,
  clipboardFailureText,
  MAX_IMAGE_BYTES,
  pastedImage,
  readClipboardImage,
  type PastedImage,
} from './images';

const OCR_UNAVAILABLE = 'OCR 不可用（本地通道未配置或云端不可达）';

const setError = (code: string, message: string) => sessionStore.setState({ lastError: errorRecord(code, message) });

/**
 * Pasted screenshots: the document-wide paste while a session is on screen, and the clipboard
 * button. Progress and failures go to the store's error box, a result to `onRecognized`.
 */
export function useScreenshotCapture(sessionId: string | null, onRecognized: (reply: OcrRunResult) => void) {
  const latest = useRef({ sessionId, onRecognized });
  latest.current = { sessionId, onRecognized };

  const recognizeImage = useCallback(async (image: PastedImage) => {
    const id = latest.current.sessionId;
    if (!id) return;
    if (image.size > MAX_IMAGE_BYTES) {
      setError('IMAGE_TOO_LARGE', '粘贴图片超过 10 MB，已忽略');
      return;
    }
    setError('OCR_PROCESSING', '正在识别截图…');
    try {
      const imageBase64 = await image.base64();
      const reply = await runOcr({ sessionId: id, imageBase64, imageMime: image.type });
      sessionStore.setState({ lastError: null });
      latest.current.onRecognized(reply);
    } catch (e) {
      console.error('[AppShell] clipboard OCR failed:', e);
      const failure = normalizeIpcError(e);
      const unavailable = failure.code === 'OCR_LOCAL_UNAVAILABLE' || failure.code === 'OCR_CLOUD_UNREACHABLE';
      setError('DB_ERROR', unavailable ? OCR_UNAVAILABLE : errorMessage(e));
    }
  }, []);

  useEffect(() => {
    if (!sessionId) return;
    const onPaste = (event: ClipboardEvent) => {
      const image = pastedImage(event.clipboardData);
      if (image) {
        event.preventDefault();
        void recognizeImage(image);
        return;
      }
      if (canReadClipboard()) {
        readClipboardImage().then(
          (found) => found && recognizeImage(found),
          () => undefined,
        );
      }
    };
    document.addEventListener('paste', onPaste);
    return () => document.removeEventListener('paste', onPaste);
  }, [sessionId, recognizeImage]);

  const pasteFromClipboard = useCallback(async () => {
    let found: PastedImage | null;
    try {
      found = await readClipboardImage();
    } catch (e) {
      console.error('[AppShell] clipboard.read() failed:', e);
      setError('DB_ERROR', clipboardFailureText(e));
      return;
    }
    if (!found) {
      setError('DB_ERROR', '剪贴板中未找到图片');
      return;
    }
    await recognizeImage(found);
  }, [recognizeImage]);

  return { pasteFromClipboard, canReadClipboard: canReadClipboard() };
}
