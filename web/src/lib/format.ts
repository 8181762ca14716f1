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

/**
 * A process start time as the agent reports it. The unit is the agent's;
 * values that look like Unix seconds or milliseconds are shown as a date too.
 */
export function formatCreateTime(value: number | null | undefined): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '—';
  let ms: number | undefined;
  if (value > 1e11 && value < 1e14) ms = value;
  else if (value > 1e8 && value < 1e11) ms = value * 1000;
  if (ms === undefined) return String(value);
  return `${new Date(ms).toLocaleString()} (${value})`;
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
