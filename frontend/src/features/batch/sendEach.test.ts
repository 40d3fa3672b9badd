import { describe, expect, it } from 'vitest';
import type { MutationResult } from '../../ipc/types';
import { sendEach } from './sendEach';

type Answer = MutationResult | 'reject';

/** Runs a batch against scripted answers, one per call, and records what happened. */
async function run(numbers: number[], answers: Answer[]) {
  const sent: [number, number][] = [];
  const applied: MutationResult[] = [];
  const booked: number[] = [];
  let outcome: boolean | 'rejected';
  try {
    outcome = await sendEach(
      new Set(numbers),
      10,
      async (n, base) => {
        sent.push([n, base]);
        const answer = answers[sent.length - 1];
        if (answer === 'reject' || answer === undefined) throw new Error('refused');
        return answer;
      },
      (reply) => applied.push(reply),
      (n) => booked.push(n),
    );
  } catch {
    outcome = 'rejected';
  }
  return { sent, applied: applied.length, booked, outcome };
}

const ok = (newRevision?: number): MutationResult => ({ ok: true, newRevision });
const stale: MutationResult = { ok: false, code: 'STALE_REVISION', serverRevision: 12 };
const overflow: MutationResult = { ok: false, code: 'AMOUNT_OVERFLOW' };

describe('sendEach', () => {
  it.each([
    {
      name: 'books every number in ascending order, chaining the revisions',
      numbers: [30, 5, 17],
      answers: [ok(11), ok(12), ok(13)],
      want: { sent: [[5, 10], [17, 11], [30, 12]], applied: 3, booked: [5, 17, 30], outcome: true },
    },
    {
      name: 'a reply without a revision keeps the last one',
      numbers: [1, 2],
      answers: [ok(), ok(11)],
      want: { sent: [[1, 10], [2, 10]], applied: 2, booked: [1, 2], outcome: true },
    },
    {
      name: 'a failure part-way: earlier numbers booked, the failed one applied but not booked, later ones unsent',
      numbers: [3, 20, 40],
      answers: [ok(11), overflow, ok(12)],
      want: { sent: [[3, 10], [20, 11]], applied: 2, booked: [3], outcome: false },
    },
    {
      name: 'a stale first call books nothing',
      numbers: [8, 9],
      answers: [stale],
      want: { sent: [[8, 10]], applied: 1, booked: [], outcome: false },
    },
    {
      name: 'a refused call rejects, keeping what was booked before it',
      numbers: [1, 2, 3],
      answers: [ok(11), 'reject'],
      want: { sent: [[1, 10], [2, 11]], applied: 1, booked: [1], outcome: 'rejected' },
    },
    { name: 'nothing ticked sends nothing', numbers: [], answers: [], want: { sent: [], applied: 0, booked: [], outcome: true } },
  ])('$name', async ({ numbers, answers, want }) => {
    expect(await run(numbers, answers as Answer[])).toEqual(want);
  });
});
