// A readable, collapsible view of an arbitrary JSON value: objects and arrays
// as nested definition lists that open and close, strings with their line
// breaks kept.

import { h } from './dom';

const OPEN_LIMIT = 12;
const MAX_DEPTH_OPEN = 1;

function scalar(value: unknown): HTMLElement {
  if (value === null || value === undefined) return h('span', { class: 'j-null' }, 'null');
  if (typeof value === 'string') return h('span', { class: 'j-str' }, value === '' ? '""' : value);
  if (typeof value === 'number') return h('span', { class: 'j-num' }, String(value));
  if (typeof value === 'boolean') return h('span', { class: 'j-bool' }, String(value));
  return h('span', null, String(value));
}

function sizeText(value: object): string {
  if (Array.isArray(value)) return value.length === 1 ? '1 item' : `${value.length} items`;
  const n = Object.keys(value).length;
  return n === 1 ? '1 key' : `${n} keys`;
}

export function jsonView(value: unknown, depth = 0): HTMLElement {
  if (value === null || typeof value !== 'object') return scalar(value);
  const entries: Array<[string, unknown]> = Array.isArray(value)
    ? value.map((v, i) => [String(i), v])
    : Object.entries(value as Record<string, unknown>);
  if (entries.length === 0) return h('span', { class: 'j-empty' }, Array.isArray(value) ? '[ ]' : '{ }');
  const list = h(
    'dl',
    { class: Array.isArray(value) ? 'j-list j-array' : 'j-list' },
    entries.flatMap(([k, v]) => [h('dt', null, k), h('dd', null, jsonView(v, depth + 1))]),
  );
  if (depth === 0) return list;
  const details = h('details', { class: 'j-nested' }, h('summary', null, sizeText(value)), list);
  if (depth <= MAX_DEPTH_OPEN && entries.length <= OPEN_LIMIT) details.open = true;
  return details;
}
