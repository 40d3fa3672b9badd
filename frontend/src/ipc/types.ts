// Reply records as the core writes them. Money travels as decimal text, never as a number.

export type AlertLevel = 'Normal' | 'Warning' | 'Exceeded' | 'BalanceBreach';

export interface SnapshotEntry {
  number: number;
  amount: string;
  payout: string;
  zodiac: string;
  alert: AlertLevel | string;
}

export interface AlertBanner {
  level: AlertLevel | string;
  suggestedThrow?: string;
  breachedNumbers?: number[];
}

export interface SessionSnapshot {
  sessionId: string;
  periodId: string;
  createdAt: string;
  effectiveDate: string;
  zodiacYear: string;
  zodiacMappingSnapshot: Record<string, number[]>;
  rate: string;
  revision: number;
  entries: SnapshotEntry[];
  totalAmount: string;
  maxPayout: string;
  threshold: { balance: string };
  alertBanner?: AlertBanner;
  defaultRate: string;
  sessionProfitLoss?: string;
}

export interface MutationResult<P = SessionSnapshot> {
  ok: boolean;
  snapshot?: P;
  newRevision?: number;
  warnings?: string[];
  code?: string;
  message?: string;
  serverRevision?: number;
  cached?: P;
}

/** The session an import writes into: the stored one it merges into, or the one it creates. */
export interface ImportTarget {
  sessionId: string;
  periodId: string;
  effectiveDate: string;
  /** The Beijing day the session counts on. */
  beijingDate: string;
}

export interface ImportDiff {
  willCreateSession: boolean;
  immutableConflicts: [string, string, string][];
  mutableOverrides: [string, string, string][];
  betEntriesDiff: [number, string, string][];
  target: ImportTarget;
}

export interface ImportPreview {
  snapshot?: SessionSnapshot;
  newRevision?: number;
  schemaVersion: number;
  warnings?: string[];
  /** How many warnings followed the listed ones. */
  warningsOmitted?: number;
  diff?: ImportDiff;
}

export type CloudProvider = 'qwen-vl' | 'claude-vision' | 'baidu';

export interface SettingsView {
  defaultRate: string;
  defaultBalance: string;
  ocrEngine: string;
  cloudOcrProvider?: string;
  cloudApiKeyPresent?: Partial<Record<'baidu' | 'claude-vision' | 'gpt-proxy' | 'qwen-vl', boolean>>;
  exposureCapital?: string;
  gptProxyBaseUrl?: string;
  gptProxyModel?: string;
}

export interface SettingsPatch {
  defaultRate?: string;
  defaultBalance?: string;
  ocrEngine?: string;
  cloudOcrProvider?: string;
  cloudApiKeyQwenVl?: string;
  cloudApiKeyClaudeVision?: string;
  cloudApiKeyBaidu?: string;
  cloudApiKeyGptProxy?: string;
  exposureCapital?: string;
  gptProxyBaseUrl?: string;
  gptProxyModel?: string;
}

export type DrawStatus =
  | { kind: 'countdown'; seconds_remaining: number; next_open_at_unix: number }
  | { kind: 'known'; date: string; expect: string; special_number: number }
  | { kind: 'fetching'; attempt: number }
  | { kind: 'failed'; last_error: string; next_attempt_at_unix: number };

export interface StartupUpdateStatus {
  status: 'upToDate' | 'blocked' | 'updateInstalled' | string;
  currentVersion: string;
  latestVersion: string | null;
  minSupportedVersion: string | null;
  message: string;
}

export interface UpdateCheckResult {
  currentVersion?: string;
  updateAvailable: boolean;
  latestVersion: string | null;
  message: string;
}

export interface HistoryRow {
  sessionId: string;
  periodId: string;
  createdAt: string;
  closedAt: string | null;
  effectiveDate: string;
  zodiacYear: string;
  rate: string;
  balance: string;
  revision: number;
}

export interface HistoryDay {
  date: string;
  sessionCount: number;
  totalAmount: string;
}

export interface MonthProfitLoss {
  yearMonth: string;
  totalProfitLoss?: string | null;
  daysWithDraw: number;
  daysWithoutDraw: number;
}

export interface DaySummary {
  date: string;
  totalAmount: string;
  totalEntries: number;
  topNumbers: { number: number; amount: string }[];
  profitLoss?: string | null;
}

export interface RiskSplitRow {
  number: number;
  sourceAmount: string;
  retainAmount: string;
  reportAmount: string;
  worstCaseProfit: string;
}

export interface RiskSplitPlan {
  rate: string;
  exposureCapital: string;
  retainCap: string;
  retainTotalAmount: string;
  reportTotalAmount: string;
  worstCaseProfit: string;
  worstCaseNumbers: number[];
  numbers: RiskSplitRow[];
}

export interface OcrItem {
  number: number;
  amount: string;
  confidence: number;
  raw: string;
}

/** A line of the recognised text that looks like a bet and gave none: its number from 1, as received. */
export interface OcrUnreadLine {
  line: number;
  text: string;
}

export interface OcrRunResult {
  requestId: string;
  baseRevision: number;
  items: OcrItem[];
  unread: OcrUnreadLine[];
}

/** Where the data lives; `reason` comes only with `persistent` false. */
export interface StorageStatus {
  persistent: boolean;
  /** The file is read as it stands and every change is refused. */
  readOnly?: boolean;
  /** The check of the whole file found it damaged (readOnly is set too). */
  damaged?: boolean;
  dbPath: string;
  reason?: string;
}

export interface CsvExportResult {
  ok: boolean;
  schemaVersion: number;
  warnings?: string[];
  bytesWritten: number;
}
