// The cluster form: from the text the operator typed to the API request body,
// with field-level validation, and back from a stored cluster to form values.

import type { Cluster, CreateClusterBody, ProcessRule, Rule, UpdateClusterBody } from '../api/types';

export interface RuleRow {
  processName: string;
  argKeyword: string;
}

/** What the form holds, as typed. */
export interface ClusterFormValues {
  name: string;
  description: string;
  hosts: string;
  pids: string;
  rules: RuleRow[];
}

export type FieldErrors = Partial<Record<'name' | 'description' | 'hosts' | 'pids' | 'rules', string>>;

export type Parsed<T> = { ok: true; value: T } | { ok: false; errors: FieldErrors };

export const NAME_MAX = 255;
export const DESCRIPTION_MAX = 1024;
const INT32_MAX = 2147483647;

export function emptyFormValues(): ClusterFormValues {
  return { name: '', description: '', hosts: '', pids: '', rules: [] };
}

export function formValuesFromCluster(cluster: Cluster): ClusterFormValues {
  return {
    name: cluster.name,
    description: cluster.description,
    hosts: (cluster.hosts ?? []).join('\n'),
    pids: (cluster.rules.pids ?? []).join(', '),
    rules: (cluster.rules.cmd_line_rules ?? []).map((r) => ({
      processName: r.process_name,
      argKeyword: r.arg_keyword ?? '',
    })),
  };
}

function tokens(text: string): string[] {
  return text.split(/[\s,;]+/).filter((t) => t.length > 0);
}

const IPV4 = /^\d{1,3}(\.\d{1,3}){3}$/;
const HOST_NAME = /^(?=.{1,253}$)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*\.?$/i;

/** What a host entry is: an address agents can be matched by, a host name, or neither. */
export function hostKind(text: string): 'ipv4' | 'ipv6' | 'name' | 'invalid' {
  if (IPV4.test(text)) return text.split('.').every((part) => Number(part) <= 255) ? 'ipv4' : 'invalid';
  if (text.includes(':')) {
    if (!/^[0-9a-f:.]+$/i.test(text)) return 'invalid';
    try {
      // The URL parser knows every IPv6 spelling (compressed, with an IPv4 tail).
      new URL(`http://[${text}]/`);
      return 'ipv6';
    } catch {
      return 'invalid';
    }
  }
  // A name made of digits and dots only is a mistyped IPv4 address.
  if (/^[\d.]+$/.test(text)) return 'invalid';
  return HOST_NAME.test(text) ? 'name' : 'invalid';
}

/** Hosts, one per line (commas and blanks separate too). */
export function parseHosts(text: string): { hosts: string[]; error?: string; warning?: string } {
  const hosts = tokens(text);
  const seen = new Set<string>();
  const dups = new Set<string>();
  const invalid: string[] = [];
  const names: string[] = [];
  for (const h of hosts) {
    if (seen.has(h)) dups.add(h);
    seen.add(h);
    const kind = hostKind(h);
    if (kind === 'invalid') invalid.push(h);
    else if (kind === 'name') names.push(h);
  }
  const warning =
    names.length > 0
      ? `Not an address: ${names.join(', ')}. Agents are matched by the address they connect from; a host name matches no agent.`
      : undefined;
  const result = (error?: string): { hosts: string[]; error?: string; warning?: string } => ({
    hosts,
    ...(error ? { error } : {}),
    ...(warning ? { warning } : {}),
  });
  if (invalid.length > 0) {
    return result(`Neither an IPv4/IPv6 address nor a host name: ${invalid.join(', ')}. Agents are matched by the address they connect from.`);
  }
  if (dups.size > 0) return result(`Listed more than once: ${[...dups].join(', ')}`);
  return result();
}

/** Process ids separated by commas or blanks. */
export function parsePids(text: string): { pids: number[]; error?: string } {
  const pids: number[] = [];
  const bad: string[] = [];
  for (const t of tokens(text)) {
    if (/^\d+$/.test(t) && Number(t) >= 1 && Number(t) <= INT32_MAX) pids.push(Number(t));
    else bad.push(t);
  }
  if (bad.length > 0) {
    return { pids, error: `Not a process id: ${bad.join(', ')} (whole numbers from 1 to ${INT32_MAX})` };
  }
  return { pids };
}

/** Command-line rules; rows left wholly empty are dropped. */
export function parseRuleRows(rows: RuleRow[]): { rules: ProcessRule[]; error?: string } {
  const rules: ProcessRule[] = [];
  let missingName = false;
  for (const row of rows) {
    const processName = row.processName.trim();
    const argKeyword = row.argKeyword.trim();
    if (!processName && !argKeyword) continue;
    if (!processName) {
      missingName = true;
      continue;
    }
    rules.push(argKeyword ? { process_name: processName, arg_keyword: argKeyword } : { process_name: processName });
  }
  if (missingName) return { rules, error: 'Each command-line rule needs a process name' };
  return { rules };
}

/** A rule object in the API's form: lists that are empty are left out. */
export function buildRule(pids: number[], rules: ProcessRule[]): Rule {
  const rule: Rule = {};
  if (pids.length > 0) rule.pids = pids;
  if (rules.length > 0) rule.cmd_line_rules = rules;
  return rule;
}

interface ParsedForm {
  name: string;
  description: string;
  hosts: string[];
  rules: Rule;
}

function parseForm(values: ClusterFormValues): Parsed<ParsedForm> {
  const errors: FieldErrors = {};
  const name = values.name.trim();
  const description = values.description.trim();
  if (!name) errors.name = 'A name is required';
  else if (name.length > NAME_MAX) errors.name = `At most ${NAME_MAX} characters`;
  if (description.length > DESCRIPTION_MAX) errors.description = `At most ${DESCRIPTION_MAX} characters`;
  const hosts = parseHosts(values.hosts);
  if (hosts.error) errors.hosts = hosts.error;
  const pids = parsePids(values.pids);
  if (pids.error) errors.pids = pids.error;
  const rows = parseRuleRows(values.rules);
  if (rows.error) errors.rules = rows.error;
  if (Object.keys(errors).length > 0) return { ok: false, errors };
  return { ok: true, value: { name, description, hosts: hosts.hosts, rules: buildRule(pids.pids, rows.rules) } };
}

export function buildCreateBody(values: ClusterFormValues): Parsed<CreateClusterBody> {
  const parsed = parseForm(values);
  if (!parsed.ok) return parsed;
  const { name, description, hosts, rules } = parsed.value;
  return { ok: true, value: { name, description, hosts, rules } };
}

function sameList<T>(a: readonly T[], b: readonly T[], eq: (x: T, y: T) => boolean = Object.is): boolean {
  return a.length === b.length && a.every((x, i) => eq(x, b[i]));
}

export function sameRule(a: Rule, b: Rule): boolean {
  return (
    sameList(a.pids ?? [], b.pids ?? []) &&
    sameList(
      a.cmd_line_rules ?? [],
      b.cmd_line_rules ?? [],
      (x, y) => x.process_name === y.process_name && (x.arg_keyword ?? '') === (y.arg_keyword ?? ''),
    )
  );
}

/**
 * The update body: only the fields that differ from the stored cluster, so an
 * untouched field (a host list that was never set, say) is left as it is.
 */
export function buildUpdateBody(original: Cluster, values: ClusterFormValues): Parsed<UpdateClusterBody> {
  const parsed = parseForm(values);
  if (!parsed.ok) return parsed;
  const { name, description, hosts, rules } = parsed.value;
  const body: UpdateClusterBody = {};
  if (name !== original.name) body.name = name;
  if (description !== original.description) body.description = description;
  if (!sameList(hosts, original.hosts ?? [])) body.hosts = hosts;
  if (!sameRule(rules, original.rules)) body.rules = rules;
  return { ok: true, value: body };
}

/** One-line description of a rule for the cluster list. */
export function ruleSummary(rule: Rule): string {
  const parts: string[] = [];
  const pids = rule.pids ?? [];
  if (pids.length > 0) parts.push(`pid ${pids.join(', ')}`);
  for (const r of rule.cmd_line_rules ?? []) {
    parts.push(r.arg_keyword ? `${r.process_name} [${r.arg_keyword}]` : r.process_name);
  }
  return parts.length > 0 ? parts.join(' · ') : 'no rule';
}

/** The name field's text when the API refused a name that another cluster has. */
export const DUPLICATE_NAME = 'A cluster with this name already exists';

/**
 * Whether an API error text says the name is taken. The server passes the
 * database's text on ("Error 1062 (23000): Duplicate entry ..." on the unique
 * name key).
 */
export function isDuplicateNameError(text: string): boolean {
  return /\bError 1062\b/.test(text) || /Duplicate entry .* for key '?[\w.]*name/i.test(text);
}
