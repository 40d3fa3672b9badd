// Screenshot intake: the limits the page enforces before anything reaches the core, and the
// reading of an image into the base64 text the recognition command takes.
import { WindowClipboardError, windowClipboardReader } from '../../bridge';

export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
export const DROP_TYPES = ['image/png', 'image/jpeg', 'image/webp'] as const;
export const LOW_CONFIDENCE = 0.6;

/** A row's confidence as the preview shows it: two decimals. */
export function confidenceText(confidence: number): string {
  return confidence.toFixed(2);
}

/** Whether a row is marked: judged on the figure shown, so a row that reads 0.60 is not. */
export function isLowConfidence(confidence: number): boolean {
  return Number(confidenceText(confidence)) < LOW_CONFIDENCE;
}

/** The zone's refusal text for a file, or null when it may be recognised. */
export function dropRefusal(file: { type: string; size: number }): string | null {
  if (!(DROP_TYPES as readonly string[]).includes(file.type)) {
    return '仅支持 PNG / JPEG / WebP：' + (file.type || '未知类型');
  }
  if (file.size > MAX_IMAGE_BYTES) return '图片超过 10 MB，已忽略';
  return null;
}

/** The text after the first comma of a data URL (the whole text when it has none). */
export function base64OfDataUrl(dataUrl: string): string {
  const comma = dataUrl.indexOf(',');
  return comma < 0 ? dataUrl : dataUrl.slice(comma + 1);
}

// The engine's own base64 of bytes, where it has one (`Uint8Array.prototype.toBase64`).
type Base64Bytes = Uint8Array & { toBase64?: () => string };

/**
 * The base64 of an image's bytes. Where the engine writes base64 itself, the bytes are read
 * into a buffer that is let go as soon as the text is made; elsewhere through a data URL.
 */
export async function readBase64(
  blob: Blob,
  texts: { notString: string; failed: string } = { notString: 'FileReader did not return a string', failed: 'FileReader error' },
): Promise<string> {
  if (typeof (Uint8Array.prototype as Base64Bytes).toBase64 === 'function') {
    const buffer = await blob.arrayBuffer();
    const text = (new Uint8Array(buffer) as Base64Bytes).toBase64!();
    // Detached, its bytes are given back now rather than at the collector's next full pass.
    (buffer as ArrayBuffer & { transfer?: (length: number) => ArrayBuffer }).transfer?.(0);
    return text;
  }
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      if (typeof reader.result === 'string') resolve(base64OfDataUrl(reader.result));
      else reject(new Error(texts.notString));
    };
    reader.onerror = () => reject(reader.error ?? new Error(texts.failed));
    reader.readAsDataURL(blob);
  });
}

/**
 * A pasted or clipboard image on its way to recognition: its size and type, and its base64 text,
 * read only once it is known to be wanted.
 */
export interface PastedImage {
  size: number;
  type: string;
  base64: () => Promise<string>;
}

const CLIPBOARD_READER_TEXTS = {
  notString: 'clipboard FileReader returned non-string result',
  failed: 'clipboard FileReader failed',
};

export function imageOfBlob(blob: Blob, type: string): PastedImage {
  return { size: blob.size, type, base64: () => readBase64(blob, CLIPBOARD_READER_TEXTS) };
}

export const canReadClipboard = (): boolean =>
  windowClipboardReader() !== null || (typeof navigator !== 'undefined' && typeof navigator.clipboard?.read === 'function');

/**
 * The first clipboard entry that offers an image, with its type; null when there is none. In the
 * native window the window reads it (see `windowClipboardReader`), elsewhere the browser does.
 */
export async function readClipboardImage(): Promise<PastedImage | null> {
  const windowRead = windowClipboardReader();
  if (windowRead) {
    const image = await windowRead();
    if (!image) return null;
    // Past the limit the window sends no bytes, and recognition never asks for them.
    return { size: image.size, type: image.type, base64: async () => image.base64 ?? '' };
  }
  const items = await navigator.clipboard.read();
  for (const item of items) {
    const type = item.types.find((t) => t.startsWith('image/'));
    if (type) {
      const blob = await item.getType(type);
      return imageOfBlob(blob, blob.type || type);
    }
  }
  return null;
}

/** The image of a paste event: an image item that yields a file, else a pasted image file. */
export function pastedImage(data: DataTransfer | null): PastedImage | null {
  if (!data) return null;
  for (const item of Array.from(data.items ?? [])) {
    if (item.type.startsWith('image/')) {
      const file = item.getAsFile();
      if (file) return imageOfBlob(file, file.type || item.type);
    }
  }
  for (const file of Array.from(data.files ?? [])) {
    if (file.type.startsWith('image/')) return imageOfBlob(file, file.type);
  }
  return null;
}

// Why the window could not read the clipboard, in the page's words; the window's own detail goes
// to the console (and the log).
const CLIPBOARD_REASONS: Record<string, string> = {
  CLIPBOARD_NO_ANSWER: '提供剪贴板内容的程序没有及时响应',
  CLIPBOARD_NOT_HANDED_OVER: '提供剪贴板内容的程序没有交出图片',
};

/** What the page says when reading the clipboard failed: the reason where the window gave one. */
export function clipboardFailureText(failure: unknown): string {
  const reason = failure instanceof WindowClipboardError ? CLIPBOARD_REASONS[failure.code] : undefined;
  return reason ? '剪贴板读取失败：' + reason : '剪贴板读取失败';
}
