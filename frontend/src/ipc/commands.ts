// One thin wrapper per command. Queries normalise a rejection into an IpcError; mutations hand
// back the MutationResult as received (ok false included) and pass a refusal on unchanged;
// dialogs resolve with null when the user dismissed them. Nothing here retries or caches.
import { invoke } from '../bridge';
import { isUserCancelled, normalizeIpcError } from './errors';
import type {
  CsvExportResult,
  DaySummary,
  DrawStatus,
  HistoryDay,
  HistoryRow,
  ImportPreview,
  MonthProfitLoss,
  MutationResult,
  OcrRunResult,
  RiskSplitPlan,
  SessionSnapshot,
  SettingsPatch,
  SettingsView,
  StartupUpdateStatus,
  StorageStatus,
  UpdateCheckResult,
} from './types';

async function query<T>(command: string, payload: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(command, payload);
  } catch (error) {
    throw normalizeIpcError(error);
  }
}

function mutation<P = SessionSnapshot>(command: string, payload: Record<string, unknown>): Promise<MutationResult<P>> {
  return invoke<MutationResult<P>>(command, payload);
}

async function dialog(command: string, payload: Record<string, unknown> = {}): Promise<string | null> {
  try {
    return await invoke<string>(command, payload);
  } catch (error) {
    if (isUserCancelled(error)) return null;
    throw normalizeIpcError(error);
  }
}

// Mutations.
export const startNewSession = (args: { periodId: string; balance: string; rate: string }) =>
  mutation('cmd_start_new_session', { args });
export const placeBet = (args: { sessionId: string; number: number; amount: string; baseRevision: number }) =>
  mutation('cmd_place_bet', { args });
export const clearNumber = (a: { sessionId: string; number: number; baseRevision: number }) =>
  mutation('cmd_clear_number', a);
export const clearAll = (a: { sessionId: string; baseRevision: number }) => mutation('cmd_clear_all', a);
export const undoLast = (a: { sessionId: string; baseRevision: number }) => mutation('cmd_undo', a);
export const redoLast = (a: { sessionId: string; baseRevision: number }) => mutation('cmd_redo', a);
export const applyOcrResult = (a: {
  sessionId: string;
  items: { number: number; amount: string }[];
  requestId: string;
  baseRevision: number;
}) => mutation('cmd_apply_ocr_result', a);
export const importCsv = (a: {
  path: string;
  baseRevision: number;
  dryRun: boolean;
  currentSessionId: string;
  /** On an apply: the dry run found no session, so one found now is refused as stale. */
  willCreateSession?: boolean;
}) =>
  mutation<ImportPreview>('cmd_import_csv', a);

// Queries.
export const getAppVersion = () => query<string>('cmd_get_app_version');
export const getSettings = () => query<SettingsView>('cmd_get_settings');
export const updateSettings = (partial: SettingsPatch) => query<SettingsView>('cmd_update_settings', { partial });
export const runStartupUpdateCheck = () => query<StartupUpdateStatus>('cmd_run_startup_update_check');
export const checkForUpdates = () => query<UpdateCheckResult>('cmd_check_for_updates');
export const getHistory = (a: { limit: number; offset: number }) => query<HistoryRow[]>('cmd_get_history', a);
export const listHistoryDates = (a: { fromUnix: number; toUnix: number }) =>
  query<HistoryDay[]>('cmd_list_history_dates', a);
export const getDaySummary = (a: { date: string }) => query<DaySummary>('cmd_get_day_summary', a);
export const getMonthProfitLoss = (a: { yearMonth: string }) =>
  query<MonthProfitLoss>('cmd_get_month_profit_loss', a);
export const getDrawStatus = () => query<DrawStatus>('cmd_get_draw_status');
export const getSessionSnapshot = () => query<SessionSnapshot>('cmd_get_session_snapshot');
export const getStorageStatus = () => query<StorageStatus>('cmd_get_storage_status');
export const runOcr = (a: { sessionId: string; imageBase64: string; imageMime: string }) =>
  query<OcrRunResult>('cmd_run_ocr', a);
export const exportCsv = (a: { sessionId: string; path: string }) => query<CsvExportResult>('cmd_export_csv', a);
export const previewRiskSplit = (args: { sessionId: string; exposureCapital: string }) =>
  query<RiskSplitPlan>('cmd_preview_risk_split', { args });

// Dialogs.
export const openCsvForExport = (a: { defaultFileName: string }) => dialog('cmd_open_csv_for_export', a);
export const openCsvForImport = () => dialog('cmd_open_csv_for_import');
