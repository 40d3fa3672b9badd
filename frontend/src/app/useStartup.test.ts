import { describe, expect, it } from 'vitest';
import { IpcError } from '../ipc/errors';
import type { StartupUpdateStatus } from '../ipc/types';
import { checkVersionGate } from './useStartup';

const blocked = { status: 'blocked', message: 'x', currentVersion: '0.1.2' } as unknown as StartupUpdateStatus;

describe('checkVersionGate', () => {
  it('passes the check through', async () => {
    await expect(checkVersionGate(async () => blocked)).resolves.toBe(blocked);
  });

  it('starts ungated when the core has no version gate', async () => {
    const missing = async () => {
      throw new IpcError('DB_ERROR', 'unknown command: cmd_run_startup_update_check');
    };
    await expect(checkVersionGate(missing)).resolves.toBeNull();
  });

  it.each([
    ['another command unknown', new IpcError('DB_ERROR', 'unknown command: cmd_get_settings')],
    ['a failed check', new IpcError('DB_ERROR', 'network down')],
    ['not an IpcError', new Error('unknown command: cmd_run_startup_update_check')],
  ])('keeps %s a start-up failure', async (_name, error) => {
    await expect(
      checkVersionGate(async () => {
        throw error;
      }),
    ).rejects.toBe(error);
  });
});
