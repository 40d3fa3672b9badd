import { getStorageStatus } from '../../ipc/commands';
import type { StorageStatus } from '../../ipc/types';

export interface StorageWarning {
  /**
   * 'memory': nothing of this run is kept; 'readOnly': the file is shown, no change is saved;
   * 'damaged': the check of the whole file found it damaged, it is shown as it stands and no
   * change is saved.
   */
  kind: 'memory' | 'readOnly' | 'damaged';
  dbPath: string;
  reason: string;
}

/**
 * The warning to show while the core runs on an in-memory database, on a file it can only read
 * or on a file it found damaged, or null. The core answers once it has checked the whole file,
 * which may be after the first screen. A core that cannot answer (an older one rejects the
 * command as unknown) gets no warning: nothing is known then.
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
  let kind: StorageWarning['kind'];
  if (status?.persistent === false) kind = 'memory';
  else if (status?.damaged === true) kind = 'damaged';
  else if (status?.readOnly === true) kind = 'readOnly';
  else return null;
  return {
    kind,
    dbPath: typeof status.dbPath === 'string' ? status.dbPath : '',
    reason: typeof status.reason === 'string' ? status.reason : '',
  };
}
