import type { MutationResult } from '../../ipc/types';

/**
 * Sends one change per number in ascending order, each on the revision the previous reply gave.
 * Every reply goes to `apply`; a number goes to `booked` as soon as its change is booked, so a
 * batch that stops part-way leaves exactly the failed and the unsent numbers behind. Stops at
 * the first reply with `ok` false (false is returned); a refused call rejects.
 */
export async function sendEach(
  numbers: Iterable<number>,
  baseRevision: number,
  send: (n: number, base: number) => Promise<MutationResult>,
  apply: (reply: MutationResult) => void,
  booked: (n: number) => void,
): Promise<boolean> {
  let base = baseRevision;
  for (const n of [...numbers].sort((a, b) => a - b)) {
    const reply = await send(n, base);
    apply(reply);
    if (!reply.ok) return false;
    booked(n);
    if (typeof reply.newRevision === 'number') base = reply.newRevision;
  }
  return true;
}
