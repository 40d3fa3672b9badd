// Session-file transfers. Each flow reports through one status line; the import dry run hands
// its diff to the preview, and the apply hands the new snapshot to the store when the import
// went into the session on screen. An import never takes the day's session off the screen.
import { exportCsv, importCsv, openCsvForExport, openCsvForImport } from '../../ipc/commands';
import { errorMessage, withCode } from '../../ipc/errors';
import type { ImportDiff, ImportPreview, MutationResult, SessionSnapshot } from '../../ipc/types';

export interface HeldImport {
  path: string;
  diff: ImportDiff;
  warnings: string[];
  /** How many warnings followed the listed ones. */
  warningsOmitted: number;
  /** The target's revision the dry run saw; the target need not be the session on screen. */
  baseRevision: number;
}

/** The listed warnings and the count of the rest, as one line. */
export function warningsText(warnings: string[] | undefined, omitted = 0): string {
  const listed = warnings ?? [];
  if (listed.length === 0 && omitted === 0) return '';
  const rest = omitted > 0 ? `（另有 ${omitted} 条警告未列出）` : '';
  return listed.join(' / ') + rest;
}

const withWarnings = (text: string, warnings: string[] | undefined, omitted = 0) => {
  const shown = warningsText(warnings, omitted);
  return shown ? text + '；警告：' + shown : text;
};

const BEIJING_OFFSET_MS = 8 * 3600 * 1000;

/** The Beijing (UTC+8) date of an RFC 3339 time; null when it does not read. */
export function beijingDayOf(rfc3339: string): string | null {
  const ms = Date.parse(rfc3339);
  return Number.isNaN(ms) ? null : new Date(ms + BEIJING_OFFSET_MS).toISOString().slice(0, 10);
}

/** Resolves with the status text to show; an empty text for a dismissed dialog. */
export async function exportSession(snapshot: SessionSnapshot): Promise<string> {
  try {
    const path = await openCsvForExport({ defaultFileName: snapshot.periodId + '.csv' });
    if (path === null) return '';
    const result = await exportCsv({ sessionId: snapshot.sessionId, path });
    return withWarnings('导出成功（' + result.bytesWritten + ' bytes）', result.warnings);
  } catch (e) {
    return errorMessage(e);
  }
}

export async function importDryRun(snapshot: SessionSnapshot): Promise<{ status: string } | { held: HeldImport }> {
  try {
    const path = await openCsvForImport();
    if (path === null) return { status: '' };
    const reply = await importCsv({ path, baseRevision: snapshot.revision, dryRun: true, currentSessionId: snapshot.sessionId });
    if (!reply.ok) return { status: withCode(reply.code ?? '', reply.message ?? '') };
    const preview = reply.snapshot;
    if (!preview?.diff) return { status: '导入预览无差异' };
    const baseRevision = reply.newRevision ?? snapshot.revision;
    return {
      held: { path, diff: preview.diff, warnings: preview.warnings ?? [], warningsOmitted: preview.warningsOmitted ?? 0, baseRevision },
    };
  } catch (e) {
    return { status: errorMessage(e) };
  }
}

/**
 * What an applied import changes on the page: the session on screen takes the new snapshot only
 * when the import went into it; otherwise the status line names where the import went.
 */
export function appliedImport(
  preview: ImportPreview | undefined,
  held: HeldImport,
  onScreenSessionId: string,
): { status: string; result: MutationResult | null } {
  const session = preview?.snapshot;
  const omitted = preview?.warningsOmitted ?? 0;
  if (session && session.sessionId !== onScreenSessionId) {
    const day = beijingDayOf(session.createdAt) ?? held.diff.target.beijingDate;
    return { status: withWarnings(`导入成功：已导入场次 ${session.periodId}（${day}）`, preview?.warnings, omitted), result: null };
  }
  const result =
    session && typeof preview?.newRevision === 'number'
      ? { ok: true, snapshot: session, newRevision: preview.newRevision, warnings: preview.warnings }
      : null;
  // Only the file's warnings are shown, not the envelope's.
  return { status: withWarnings('导入成功', preview?.warnings, omitted), result };
}

export async function importApply(
  held: HeldImport,
  snapshot: SessionSnapshot,
  applyResult: (result: MutationResult) => void,
): Promise<string> {
  try {
    const reply = await importCsv({
      path: held.path,
      baseRevision: held.baseRevision,
      dryRun: false,
      currentSessionId: snapshot.sessionId,
      willCreateSession: held.diff.willCreateSession,
    });
    if (!reply.ok) return withCode(reply.code ?? '', reply.message ?? '');
    const { status, result } = appliedImport(reply.snapshot, held, snapshot.sessionId);
    if (result) applyResult(result);
    return status;
  } catch (e) {
    return errorMessage(e);
  }
}
