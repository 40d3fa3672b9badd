import { describe, expect, it } from 'vitest';
import { IpcError } from '../../ipc/errors';
import type { StorageStatus } from '../../ipc/types';
import { readStorageWarning } from './storageWarning';

const answers = (status: unknown) => async () => status as StorageStatus;
const rejects = (error: unknown) => async (): Promise<StorageStatus> => {
  throw error;
};

describe('readStorageWarning', () => {
  it.each([
    {
      name: 'an in-memory run is warned about, with the path and the reason',
      read: answers({ persistent: false, dbPath: '/data/kestrova.db', reason: 'file is not a database' }),
      want: { kind: 'memory', dbPath: '/data/kestrova.db', reason: 'file is not a database' },
    },
    {
      name: 'an in-memory run without a reason still warns',
      read: answers({ persistent: false, dbPath: '/data/kestrova.db' }),
      want: { kind: 'memory', dbPath: '/data/kestrova.db', reason: '' },
    },
    {
      name: 'a file that can only be read is warned about, with the path and the reason',
      read: answers({
        persistent: true,
        readOnly: true,
        dbPath: '/mnt/kestrova.db',
        reason: 'the file cannot be written: Read-only file system',
      }),
      want: { kind: 'readOnly', dbPath: '/mnt/kestrova.db', reason: 'the file cannot be written: Read-only file system' },
    },
    {
      name: 'a file found damaged is warned about as damaged, not as read-only',
      read: answers({
        persistent: true,
        readOnly: true,
        damaged: true,
        dbPath: '/data/kestrova.db',
        reason: 'database disk image is malformed: row 1 missing from index idx_bet_op_log_group',
      }),
      want: {
        kind: 'damaged',
        dbPath: '/data/kestrova.db',
        reason: 'database disk image is malformed: row 1 missing from index idx_bet_op_log_group',
      },
    },
    {
      name: 'memory wins over a read-only flag',
      read: answers({ persistent: false, readOnly: true, dbPath: '/mnt/kestrova.db', reason: 'r' }),
      want: { kind: 'memory', dbPath: '/mnt/kestrova.db', reason: 'r' },
    },
    { name: 'a database file', read: answers({ persistent: true, dbPath: '/data/kestrova.db' }), want: null },
    {
      name: 'a writable database file',
      read: answers({ persistent: true, readOnly: false, dbPath: '/data/kestrova.db' }),
      want: null,
    },
    { name: 'a reply without the flag', read: answers({ dbPath: '/data/kestrova.db' }), want: null },
    { name: 'no reply value', read: answers(null), want: null },
    {
      name: 'a core without the command',
      read: rejects(new IpcError('DB_ERROR', 'unknown command: cmd_get_storage_status')),
      want: null,
    },
    { name: 'any other refusal', read: rejects(new IpcError('DB_ERROR', 'bridge: HTTP 403')), want: null },
  ])('$name', async ({ read, want }) => {
    expect(await readStorageWarning(read)).toEqual(want);
  });
});
