// Telling what is new when a list or a run is asked for again.

import type { DiagnosisItem } from '../api/types';

/**
 * How `next` continues `shown`: the records added at its end, or undefined when
 * it does not begin with the records shown (shorter, or its first or last shown
 * record differs: the file was replaced rather than appended to).
 */
export function appendedRecords(shown: unknown[], next: unknown[]): unknown[] | undefined {
  if (next.length < shown.length) return undefined;
  const same = (i: number): boolean => JSON.stringify(next[i]) === JSON.stringify(shown[i]);
  if (shown.length > 0 && (!same(0) || !same(shown.length - 1))) return undefined;
  return next.slice(shown.length);
}

/** The runs of `next` that `known` did not hold (by run id and file). */
export function newRuns(known: DiagnosisItem[], next: DiagnosisItem[]): DiagnosisItem[] {
  const seen = new Set(known.map((r) => `${r.uuid}\u0000${r.filename}`));
  return next.filter((r) => !seen.has(`${r.uuid}\u0000${r.filename}`));
}
