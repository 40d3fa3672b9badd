import { getStorageStatus } from '../../ipc/commands';
import type { StorageStatus } from '../../ipc/types';

export interface StorageWarning {
  dbPath: string;
  reason: string;
}

/**
 * The warning to show while the core runs on an in-memory database, or null. A core that cannot
 * answer (an older one rejects the command as unknown) gets no warning: nothing is known then.
 */
export async function readStorageWarning(
  read: () => Promise<StorageStatus> = getStorageStatus,
): Promise<StorageWarning | null> {
  let status: StorageStatus;
  try {
    status = await read();
  } catch {
    return null;
  }
  if (status?.persistent !== false) return null;
  return {
    dbPath: typeof status.dbPath === 'string' ? status.dbPath : '',
    reason: typeof status.reason === 'string' ? status.reason : '',
  };
}
