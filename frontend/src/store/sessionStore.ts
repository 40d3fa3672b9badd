import { create } from 'zustand';
import { isKnownCode } from '../ipc/errors';
import type { MutationResult, SessionSnapshot } from '../ipc/types';

export interface LastError {
  code: string;
  message: string;
  /** Filled only from a MutationResult. */
  serverRevision: number | null;
  cached: SessionSnapshot | null;
}

export interface SessionState {
  snapshot: SessionSnapshot | null;
  warnings: string[];
  lastError: LastError | null;
  applyResult: (result: MutationResult) => void;
  clearError: () => void;
}

export function errorRecord(code: string, message: string): LastError {
  return { code, message, serverRevision: null, cached: null };
}

/** The one rule by which a ledger reply changes what is on screen. */
export function applyResultTo(
  state: Pick<SessionState, 'snapshot' | 'warnings' | 'lastError'>,
  result: MutationResult,
): Pick<SessionState, 'snapshot' | 'warnings' | 'lastError'> {
  if (result.ok) {
    return {
      // A success without a payload keeps the screen rather than blanking it.
      snapshot: result.snapshot ?? state.snapshot,
      warnings: result.warnings?.length ? [...state.warnings, ...result.warnings] : state.warnings,
      lastError: null,
    };
  }
  const lastError: LastError = {
    code: isKnownCode(result.code) ? result.code : 'DB_ERROR',
    message: result.message ?? '',
    serverRevision: typeof result.serverRevision === 'number' ? result.serverRevision : null,
    cached: result.cached ?? null,
  };
  if (result.code === 'STALE_REVISION' && result.cached) {
    return { snapshot: result.cached, warnings: state.warnings, lastError };
  }
  return { snapshot: state.snapshot, warnings: state.warnings, lastError };
}

export const useSessionStore = create<SessionState>()((set) => ({
  snapshot: null,
  warnings: [],
  lastError: null,
  applyResult: (result) => set((state) => applyResultTo(state, result)),
  clearError: () => set({ lastError: null }),
}));

/** For views that write the store directly (snapshot refresh, recognition notes). */
export const sessionStore = useSessionStore;
