// Diagnosis runs: filtering and sorting the list in the page, and making a
// readable timeline entry out of each record of a run (records are arbitrary
// JSON values written by the workflow engine).

import type { DiagnosisItem } from '../api/types';
import { compareText } from './graph';

export type RunSortKey = 'time' | 'prompt' | 'uuid' | 'filename';
export type SortDir = 'asc' | 'desc';

/** A date and time without a zone ("2025-03-14 09:26:53", "2025-03-14T09:26:53.5"). */
const ZONELESS = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)$/;

/**
 * A time text as milliseconds since the epoch, or undefined when it does not
 * parse. A time without a zone is read as UTC, the clock of the records that
 * carry one ("…Z"): read as the browser's local time, offsets between such a
 * header and its records would be off by the browser's zone.
 */
export function timeValue(text: string): number | undefined {
  if (!text) return undefined;
  const zoneless = ZONELESS.exec(text.trim());
  const t = zoneless ? Date.parse(`${zoneless[1]}T${zoneless[2]}Z`) : Date.parse(text);
  return Number.isNaN(t) ? undefined : t;
}

function compareTimes(a: string, b: string): number {
  const ta = timeValue(a);
  const tb = timeValue(b);
  if (ta !== undefined && tb !== undefined) return ta - tb;
  if (ta !== undefined) return -1;
  if (tb !== undefined) return 1;
  return compareText(a, b);
}

/**
 * Runs matching every blank-separated word of the query (in time, prompt,
 * id or file name, case ignored), sorted by the key; ties keep id order.
 * Runs without a parseable time sort after those with one, either way.
 */
export function filterSortRuns(items: DiagnosisItem[], query: string, key: RunSortKey, dir: SortDir): DiagnosisItem[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const hits = items.filter((item) => {
    if (words.length === 0) return true;
    const hay = `${item.time}\n${item.prompt}\n${item.uuid}\n${item.filename}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
  const sign = dir === 'asc' ? 1 : -1;
  return hits.sort((a, b) => {
    let c: number;
    if (key === 'time') {
      const ta = timeValue(a.time);
      const tb = timeValue(b.time);
      // Unparseable times last in both directions.
      if ((ta === undefined) !== (tb === undefined)) return ta === undefined ? 1 : -1;
      c = sign * compareTimes(a.time, b.time);
    } else {
      c = sign * compareText(a[key], b[key]);
    }
    return c || compareText(a.uuid, b.uuid);
  });
}

const TIME_KEYS = ['timestamp', 'time', 'ts', 'runtime', 'datetime', 'created_at', 'start_time', 'date'];
const TAG_KEYS = ['event', 'type', 'kind', 'level', 'status', 'stage', 'phase', 'step', 'action', 'node', 'name', 'agent', 'role', 'tool'];
const TEXT_KEYS = ['message', 'msg', 'content', 'text', 'summary', 'description', 'output', 'result', 'error', 'prompt', 'user_query', 'query', 'input'];
const MAX_TAGS = 3;
const MAX_PREVIEW = 160;

export interface RecordSummary {
  /** Time text as written in the record, if it has one. */
  time?: string;
  /** Milliseconds since the epoch, when the time parses. */
  at?: number;
  tags: string[];
  preview: string;
  /** What kind of JSON value the record is. */
  shape: 'object' | 'array' | 'string' | 'number' | 'boolean' | 'null';
}

function shapeOf(value: unknown): RecordSummary['shape'] {
  if (value === null || value === undefined) return 'null';
  if (Array.isArray(value)) return 'array';
  switch (typeof value) {
    case 'object':
      return 'object';
    case 'string':
      return 'string';
    case 'number':
      return 'number';
    case 'boolean':
      return 'boolean';
    default:
      return 'null';
  }
}

function oneLine(text: string): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  return flat.length > MAX_PREVIEW ? `${flat.slice(0, MAX_PREVIEW)}…` : flat;
}

function timeFromValue(value: unknown): { time: string; at?: number } | undefined {
  if (typeof value === 'string' && value) return { time: value, at: timeValue(value) };
  if (typeof value === 'number' && Number.isFinite(value)) {
    // Unix seconds or milliseconds.
    if (value > 1e11 && value < 1e14) return { time: new Date(value).toISOString(), at: value };
    if (value > 1e8 && value < 1e11) return { time: new Date(value * 1000).toISOString(), at: value * 1000 };
  }
  return undefined;
}

function lookup(obj: Record<string, unknown>, keys: string[]): [string, unknown] | undefined {
  for (const k of keys) if (k in obj && obj[k] !== null && obj[k] !== '') return [k, obj[k]];
  // Keys match regardless of letter case too.
  const lower = new Map(Object.keys(obj).map((k) => [k.toLowerCase(), k]));
  for (const k of keys) {
    const real = lower.get(k);
    if (real !== undefined && obj[real] !== null && obj[real] !== '') return [real, obj[real]];
  }
  return undefined;
}

function briefValue(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value) ?? '';
}

/** A one-line summary of a record: its time, a few tags and a text preview. */
export function summarizeRecord(record: unknown): RecordSummary {
  const shape = shapeOf(record);
  if (shape !== 'object') {
    return { tags: [], preview: oneLine(briefValue(record)), shape };
  }
  const obj = record as Record<string, unknown>;
  const summary: RecordSummary = { tags: [], preview: '', shape };
  const timeEntry = lookup(obj, TIME_KEYS);
  const time = timeEntry && timeFromValue(timeEntry[1]);
  if (time) {
    summary.time = time.time;
    if (time.at !== undefined) summary.at = time.at;
  }
  for (const k of TAG_KEYS) {
    const v = obj[k];
    if ((typeof v === 'string' && v && v.length <= 40) || typeof v === 'number' || typeof v === 'boolean') {
      summary.tags.push(`${k}: ${v}`);
      if (summary.tags.length >= MAX_TAGS) break;
    }
  }
  const textEntry = lookup(obj, TEXT_KEYS);
  if (textEntry) {
    summary.preview = oneLine(briefValue(textEntry[1]));
  } else {
    // A header or an unknown record: the first few keys with short values.
    const used = new Set([timeEntry?.[0], ...TAG_KEYS]);
    const parts: string[] = [];
    for (const [k, v] of Object.entries(obj)) {
      if (used.has(k)) continue;
      parts.push(`${k}: ${oneLine(briefValue(v)).slice(0, 40)}`);
      if (parts.length >= 4) break;
    }
    summary.preview = oneLine(parts.join(' · '));
  }
  return summary;
}

/** "+1.25 s" style offset between two instants. */
export function formatOffset(ms: number): string {
  const sign = ms < 0 ? '−' : '+';
  const a = Math.abs(ms);
  if (a < 1000) return `${sign}${Math.round(a)} ms`;
  if (a < 60_000) return `${sign}${(a / 1000).toFixed(a < 10_000 ? 2 : 1)} s`;
  const m = Math.floor(a / 60_000);
  const s = Math.round((a % 60_000) / 1000);
  return `${sign}${m} min ${s} s`;
}

/** Header fields of a run: its first record, read as the engine writes it. */
export function runHeader(records: unknown[]): { prompt?: string; workflowId?: string; runtime?: string } {
  const first = records[0];
  if (!first || typeof first !== 'object' || Array.isArray(first)) return {};
  const obj = first as Record<string, unknown>;
  const info = obj.additional_info;
  const out: { prompt?: string; workflowId?: string; runtime?: string } = {};
  if (typeof obj.runtime === 'string') out.runtime = obj.runtime;
  if (info && typeof info === 'object' && !Array.isArray(info)) {
    const i = info as Record<string, unknown>;
    if (typeof i.user_query === 'string') out.prompt = i.user_query;
    if (typeof i.workflow_id === 'string') out.workflowId = i.workflow_id;
  }
  return out;
}

/** Whether a record contains the text (in any key or value, case ignored). */
export function recordMatches(record: unknown, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return (JSON.stringify(record) ?? '').toLowerCase().includes(q);
}

export type RecordLevel = 'error' | 'warn' | 'info' | 'debug';
export const RECORD_LEVELS: readonly RecordLevel[] = ['error', 'warn', 'info', 'debug'];
const LEVEL_KEYS = ['level', 'severity', 'levelname', 'log_level', 'loglevel', 'lvl'];

function hasCapitals(obj: Record<string, unknown>): boolean {
  for (const k in obj) if (k !== k.toLowerCase()) return true;
  return false;
}

/** The level a record says it has, or an error when it carries one; undefined when it says nothing. */
export function recordLevel(record: unknown): RecordLevel | undefined {
  if (!record || typeof record !== 'object' || Array.isArray(record)) return undefined;
  const obj = record as Record<string, unknown>;
  // Keys in any letter case; the map of lower-case keys is made once per
  // record, and only for a record with a key that has capitals (the keys
  // written in lower case were all looked at already).
  let lower: Map<string, string> | null | undefined;
  const get = (keys: readonly string[]): unknown => {
    for (const k of keys) if (k in obj && obj[k] !== null && obj[k] !== '') return obj[k];
    if (lower === undefined) lower = hasCapitals(obj) ? new Map(Object.keys(obj).map((k) => [k.toLowerCase(), k])) : null;
    if (lower === null) return undefined;
    for (const k of keys) {
      const real = lower.get(k);
      if (real !== undefined && obj[real] !== null && obj[real] !== '') return obj[real];
    }
    return undefined;
  };
  const value = get(LEVEL_KEYS);
  if (typeof value === 'string') {
    const v = value.toLowerCase();
    if (/^(err|error|fatal|crit|critical|alert|emerg|panic|severe)/.test(v)) return 'error';
    if (/^warn/.test(v)) return 'warn';
    if (/^(info|notice)/.test(v)) return 'info';
    if (/^(debug|trace|verbose)/.test(v)) return 'debug';
  }
  const event = get(['event', 'type', 'status']);
  if (typeof event === 'string' && /(^|[_\-. ])(error|exception|fail(ed|ure)?)($|[_\-. ])/i.test(event)) return 'error';
  const error = get(['error', 'exception']);
  if (error !== undefined && error !== false) return 'error';
  return undefined;
}

/** Whether a record of this level passes a "this level and above" filter (unset level: only with no filter). */
export function levelPasses(level: RecordLevel | undefined, atLeast: RecordLevel | undefined): boolean {
  if (!atLeast) return true;
  if (!level) return false;
  return RECORD_LEVELS.indexOf(level) <= RECORD_LEVELS.indexOf(atLeast);
}

/** The text of a timeline row as the user reads it (number, time, tags, preview), for the filter. */
export function summaryText(index: number, s: RecordSummary): string {
  return `#${index + 1} ${s.time ?? ''} ${s.tags.join(' ')} ${s.preview}`.toLowerCase();
}
