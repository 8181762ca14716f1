import { describe, expect, it } from 'vitest';
import type { DiagnosisItem } from '../api/types';
import { afterEach, beforeEach } from 'vitest';
import { filterSortRuns, formatOffset, levelPasses, recordLevel, recordMatches, runHeader, summarizeRecord, summaryText, timeValue } from './diagnosis';

const runs: DiagnosisItem[] = [
  { filename: 'b.jsonl', time: '2025-03-14T09:00:00Z', prompt: 'Why is nginx slow?', uuid: 'bbb' },
  { filename: 'a.jsonl', time: '2025-03-15 08:00:00', prompt: 'Restart the database', uuid: 'aaa' },
  { filename: 'c.jsonl', time: '', prompt: '', uuid: 'ccc' },
  { filename: 'd.jsonl', time: 'yesterday', prompt: 'check NGINX config', uuid: 'ddd' },
  { filename: 'e.jsonl', time: '2025-03-13T10:00:00+02:00', prompt: 'disk full', uuid: 'eee' },
];

const ids = (items: DiagnosisItem[]): string[] => items.map((r) => r.uuid);

describe('filterSortRuns', () => {
  it('sorts by time, newest first by default, unreadable times last either way', () => {
    expect(ids(filterSortRuns(runs, '', 'time', 'desc'))).toEqual(['aaa', 'bbb', 'eee', 'ddd', 'ccc']);
    expect(ids(filterSortRuns(runs, '', 'time', 'asc'))).toEqual(['eee', 'bbb', 'aaa', 'ccc', 'ddd']);
  });

  it('sorts by text columns', () => {
    expect(ids(filterSortRuns(runs, '', 'prompt', 'asc'))).toEqual(['ccc', 'ddd', 'eee', 'aaa', 'bbb']);
    expect(ids(filterSortRuns(runs, '', 'filename', 'desc'))).toEqual(['eee', 'ddd', 'ccc', 'bbb', 'aaa']);
  });

  it('keeps runs that contain every word, case ignored', () => {
    expect(ids(filterSortRuns(runs, 'nginx', 'uuid', 'asc'))).toEqual(['bbb', 'ddd']);
    expect(ids(filterSortRuns(runs, 'NGINX  slow', 'uuid', 'asc'))).toEqual(['bbb']);
    expect(ids(filterSortRuns(runs, 'c.jsonl', 'uuid', 'asc'))).toEqual(['ccc']);
    expect(filterSortRuns(runs, 'nothing-like-this', 'time', 'desc')).toEqual([]);
  });

  it('does not change the list it was given', () => {
    const copy = [...runs];
    filterSortRuns(runs, '', 'uuid', 'desc');
    expect(runs).toEqual(copy);
  });
});

describe('summarizeRecord', () => {
  it('reads the header of a run', () => {
    const s = summarizeRecord({ runtime: '2025-03-14T09:00:00Z', additional_info: { user_query: 'Why?', workflow_id: 'w1' } });
    expect(s.time).toBe('2025-03-14T09:00:00Z');
    expect(s.at).toBe(Date.parse('2025-03-14T09:00:00Z'));
    expect(s.preview).toContain('additional_info');
  });

  it('picks time, tags and message of an event', () => {
    const s = summarizeRecord({ timestamp: 1741942800, type: 'tool_call', level: 'info', message: 'calling\n  scan   tool', data: { x: 1 } });
    expect(s.at).toBe(1741942800 * 1000);
    expect(s.tags).toEqual(['type: tool_call', 'level: info']);
    expect(s.preview).toBe('calling scan tool');
  });

  it('matches keys in any letter case and cuts long texts', () => {
    const s = summarizeRecord({ Message: 'x'.repeat(500), TS: 1741942800123 });
    expect(s.preview.length).toBe(161);
    expect(s.at).toBe(1741942800123);
  });

  it.each([
    [null, 'null', 'null'],
    [42, 'number', '42'],
    ['plain text', 'string', 'plain text'],
    [[1, 'a'], 'array', '[1,"a"]'],
    [{}, 'object', ''],
  ])('summarizes %j', (record, shape, preview) => {
    expect(summarizeRecord(record)).toMatchObject({ shape, preview, tags: [] });
  });
});

describe('run helpers', () => {
  it('reads the header fields', () => {
    expect(runHeader([{ runtime: 't', additional_info: { user_query: 'q', workflow_id: 'w' } }, {}])).toEqual({ runtime: 't', prompt: 'q', workflowId: 'w' });
    expect(runHeader([])).toEqual({});
    expect(runHeader(['text'])).toEqual({});
  });

  it('filters records by text anywhere in them', () => {
    expect(recordMatches({ a: { b: 'Deep Value' } }, 'deep value')).toBe(true);
    expect(recordMatches({ a: 1 }, 'b')).toBe(false);
    expect(recordMatches(null, '')).toBe(true);
  });

  it.each([
    [0, '+0 ms'],
    [250, '+250 ms'],
    [1250, '+1.25 s'],
    [12_500, '+12.5 s'],
    [125_000, '+2 min 5 s'],
    [-1500, '−1.50 s'],
  ])('offset %i', (ms, text) => {
    expect(formatOffset(ms)).toBe(text);
  });
});

describe('times without a zone', () => {
  // The header of a run may carry a time without a zone while its records end
  // in "Z"; offsets between them must not depend on the browser's zone.
  const zone = process.env.TZ;
  beforeEach(() => {
    process.env.TZ = 'Asia/Shanghai';
  });
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  it.each([
    ['2025-03-14 09:26:53', Date.UTC(2025, 2, 14, 9, 26, 53)],
    ['2025-03-14T09:26:53', Date.UTC(2025, 2, 14, 9, 26, 53)],
    ['2025-03-14T09:26:53.250', Date.UTC(2025, 2, 14, 9, 26, 53, 250)],
    ['2025-03-14 09:26', Date.UTC(2025, 2, 14, 9, 26)],
    ['2025-03-14T09:26:53Z', Date.UTC(2025, 2, 14, 9, 26, 53)],
    ['2025-03-14T09:26:53+08:00', Date.UTC(2025, 2, 14, 1, 26, 53)],
    ['yesterday', undefined],
  ] as const)('%s', (text, expected) => {
    expect(timeValue(text)).toBe(expected);
  });

  it('gives the offset of a record from a header written without a zone', () => {
    expect(new Date(2025, 0, 1).getTimezoneOffset()).toBe(-480);
    const header = summarizeRecord({ runtime: '2025-03-14 09:26:53', additional_info: { user_query: 'q' } });
    const record = summarizeRecord({ timestamp: '2025-03-14T09:26:54Z', message: 'm' });
    expect(formatOffset(record.at! - header.at!)).toBe('+1.00 s');
  });
});

describe('record levels', () => {
  it.each([
    [{ level: 'ERROR', message: 'x' }, 'error'],
    [{ severity: 'fatal' }, 'error'],
    [{ levelname: 'WARNING' }, 'warn'],
    [{ Level: 'info' }, 'info'],
    [{ Error: 'disk full', message: 'x' }, 'error'],
    [{ EVENT: 'run_failed', level: 'note' }, 'error'],
    [{ level: 'trace' }, 'debug'],
    [{ event: 'tool_error' }, 'error'],
    [{ event: 'tool_call' }, undefined],
    [{ status: 'failed' }, 'error'],
    [{ error: 'timeout' }, 'error'],
    [{ error: false }, undefined],
    [{ message: 'the error rate is fine' }, undefined],
    ['text', undefined],
    [[1, 2], undefined],
  ])('%j is %s', (record, level) => {
    expect(recordLevel(record)).toBe(level);
  });

  it.each([
    ['error', undefined, true],
    [undefined, undefined, true],
    ['error', 'warn', true],
    ['warn', 'warn', true],
    ['info', 'warn', false],
    [undefined, 'debug', false],
  ] as const)('%s passes %s: %s', (level, atLeast, passes) => {
    expect(levelPasses(level, atLeast)).toBe(passes);
  });

  it('filters on the text of the row as shown', () => {
    const s = summarizeRecord({ timestamp: '2025-03-14T09:26:54Z', event: 'tool_call', message: 'Querying P99' });
    expect(summaryText(4, s)).toBe('#5 2025-03-14t09:26:54z event: tool_call querying p99');
  });
});
