import { describe, expect, it } from 'vitest';
import type { DiagnosisItem } from '../api/types';
import { appendedRecords, newRuns } from './live';

describe('appendedRecords', () => {
  const a = { event: 'start' };
  const b = { event: 'tool_call', n: 1 };
  const c = { event: 'answer' };
  it.each([
    ['nothing new', [a, b], [a, b], []],
    ['records added at the end', [a, b], [a, b, c], [c]],
    ['from an empty run', [], [a], [a]],
    ['a shorter answer', [a, b], [a], undefined],
    ['another last record', [a, b], [a, c, b], undefined],
    ['another first record', [a, b], [c, b, a], undefined],
  ])('%s', (_what, shown, next, want) => {
    expect(appendedRecords(shown, next)).toEqual(want);
  });
});

describe('newRuns', () => {
  const run = (uuid: string, filename = `${uuid}.jsonl`): DiagnosisItem => ({ uuid, filename, time: '', prompt: '' });
  it('finds the runs not known before, by id and file', () => {
    expect(newRuns([run('a'), run('b')], [run('c'), run('a'), run('b'), run('b', 'other.jsonl')])).toEqual([run('c'), run('b', 'other.jsonl')]);
    expect(newRuns([run('a')], [])).toEqual([]);
  });
});
