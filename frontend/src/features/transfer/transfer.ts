// Session-file transfers. Each flow reports through one status line; the import dry run hands
// its diff to the preview, and the apply hands the new snapshot to the store.
import { exportCsv, importCsv, openCsvForExport, openCsvForImport } from '../../ipc/commands';
import { errorMessage } from '../../ipc/errors';
import type { ImportDiff, MutationResult, SessionSnapshot } from '../../ipc/types';

export interface HeldImport {
  path: string;
  diff: ImportDiff;
  warnings: string[];
  /** The target's revision the dry run saw; the target need not be the session on screen. */
  baseRevision: number;
}

const withWarnings = (text: string, warnings: string[] | undefined) =>
  warnings && warnings.length > 0 ? text + '；警告：' + warnings.join(' / ') : text;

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
    if (!reply.ok) return { status: `${reply.code}: ${reply.message}` };
    const preview = reply.snapshot;
    if (!preview?.diff) return { status: '导入预览无差异' };
    const baseRevision = reply.newRevision ?? snapshot.revision;
    return { held: { path, diff: preview.diff, warnings: preview.warnings ?? [], baseRevision } };
  } catch (e) {
    return { status: errorMessage(e) };
  }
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
    });
    if (!reply.ok) return `${reply.code}: ${reply.message}`;
    const preview = reply.snapshot;
    if (preview?.snapshot && typeof preview.newRevision === 'number') {
      applyResult({ ok: true, snapshot: preview.snapshot, newRevision: preview.newRevision, warnings: preview.warnings });
    }
    // Only the file's warnings are shown, not the envelope's.
    return withWarnings('导入成功', preview?.warnings);
  } catch (e) {
    return errorMessage(e);
  }
}
