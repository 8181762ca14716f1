// Small formatters shared by the pages.

import type { Addr } from '../api/types';

export function formatPercent(value: number | null | undefined, digits = 1): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  return `${value.toFixed(digits)} %`;
}

export function formatAddr(addr: Addr | null | undefined): string {
  if (!addr || (!addr.ip && !addr.port)) return '—';
  const ip = addr.ip.includes(':') ? `[${addr.ip}]` : addr.ip || '*';
  return `${ip}:${addr.port}`;
}

const FAMILIES: Record<number, string> = { 1: 'unix', 2: 'IPv4', 10: 'IPv6' };
const TYPES: Record<number, string> = { 1: 'TCP', 2: 'UDP', 3: 'raw' };

export function socketFamily(family: number): string {
  return FAMILIES[family] ?? String(family);
}

export function socketType(type: number): string {
  return TYPES[type] ?? String(type);
}

/** A process start time as milliseconds since the epoch, when it looks like Unix seconds or milliseconds. */
export function createTimeMs(value: number | null | undefined): number | undefined {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return undefined;
  if (value > 1e11 && value < 1e14) return value;
  if (value > 1e8 && value < 1e11) return value * 1000;
  return undefined;
}

/**
 * A process start time as the agent reports it. The unit is the agent's;
 * values that look like Unix seconds or milliseconds are shown as a date too.
 */
export function formatCreateTime(value: number | null | undefined): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '—';
  const ms = createTimeMs(value);
  if (ms === undefined) return String(value);
  return `${new Date(ms).toLocaleString()} (${value})`;
}

/** How long ago an instant was, in the largest unit that fits: "3 h ago". */
export function formatAge(ms: number, now: number): string {
  const d = now - ms;
  if (d < -60_000) return `in ${formatSpan(-d)}`;
  if (d < 10_000) return 'just now';
  return `${formatSpan(d)} ago`;
}

/** A duration in the largest unit that fits, rounded down: "45 s", "12 min", "3 h", "5 days". */
export function formatSpan(ms: number): string {
  const s = Math.floor(Math.max(ms, 0) / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h} h`;
  const days = Math.floor(h / 24);
  return plural(days, 'day');
}

/** An RFC 3339 time from the API in the browser's locale; the text itself when it does not parse. */
export function formatApiTime(text: string | null | undefined): string {
  if (!text) return '—';
  const t = Date.parse(text);
  return Number.isNaN(t) ? text : new Date(t).toLocaleString();
}

export function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}
