// Thin typed wrapper over the morla-server HTTP API.

import { errorTextFromAnswer, networkErrorText } from '../lib/errors';
import type {
  AgentStatus,
  Cluster,
  ClusterPage,
  CreateClusterBody,
  DiagnosisItem,
  HostScanResult,
  Session,
  Topology,
  UpdateClusterBody,
} from './types';

/** A failed API call; `message` is the text to show, `status` 0 when no answer came. */
export class ApiError extends Error {
  readonly status: number;

  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

let apiBase = '';

/** The text shown for a 403: the caller's role does not allow the request. */
export const FORBIDDEN_TEXT = 'You are not allowed to do this.';

/**
 * Every API call carries this header: the server then answers a missing login
 * with a Bearer challenge, so that the browser shows no password dialog of its own.
 */
const BASE_HEADERS: Record<string, string> = { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' };

let unauthorized: (() => void) | undefined;

/** Called on every 401 answer of an API call (the login has ended): the page shows the login form. */
export function onUnauthorized(handler: (() => void) | undefined): void {
  unauthorized = handler;
}

/** Prefix for API paths; empty in the browser (same origin), a URL in tests. */
export function setApiBase(base: string): void {
  apiBase = base.replace(/\/+$/, '');
}

export function isAbort(err: unknown): boolean {
  return err instanceof DOMException && err.name === 'AbortError';
}

export interface Timed<T> {
  value: T;
  /** performance.now() when the answer's head arrived (before its body is read and parsed). */
  arrivedAt: number;
}

async function requestTimed<T>(
  method: string,
  path: string,
  body: unknown,
  signal: AbortSignal | undefined,
): Promise<Timed<T>> {
  const init: RequestInit = { method, signal, headers: BASE_HEADERS, credentials: 'same-origin' };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { ...BASE_HEADERS, 'Content-Type': 'application/json' };
  }
  let res: Response;
  try {
    res = await fetch(apiBase + path, init);
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, networkErrorText(err));
  }
  const arrivedAt = performance.now();
  const text = await res.text();
  if (res.status === 401) unauthorized?.();
  if (res.status === 403) throw new ApiError(403, FORBIDDEN_TEXT);
  if (!res.ok) throw new ApiError(res.status, errorTextFromAnswer(res.status, res.statusText, text));
  try {
    const value = JSON.parse(text) as T;
    return { value, arrivedAt };
  } catch {
    throw new ApiError(res.status, `The server sent an answer that is not JSON (HTTP ${res.status})`);
  }
}

async function request<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  return (await requestTimed<T>(method, path, body, signal)).value;
}

export function listClusters(page: number, perPage: number, signal?: AbortSignal): Promise<ClusterPage> {
  const q = new URLSearchParams({ page: String(page), per_page: String(perPage) });
  return request<ClusterPage>('GET', `/api/clusters?${q}`, undefined, signal);
}

export async function getCluster(id: number, signal?: AbortSignal): Promise<Cluster> {
  return (await request<{ data: Cluster }>('GET', `/api/clusters/${id}`, undefined, signal)).data;
}

export async function createCluster(body: CreateClusterBody, signal?: AbortSignal): Promise<Cluster> {
  return (await request<{ data: Cluster }>('POST', '/api/clusters', body, signal)).data;
}

export async function updateCluster(id: number, body: UpdateClusterBody, signal?: AbortSignal): Promise<string> {
  return (await request<{ message: string }>('PUT', `/api/clusters/${id}`, body, signal)).message;
}

export async function deleteCluster(id: number, signal?: AbortSignal): Promise<string> {
  return (await request<{ message: string }>('DELETE', `/api/clusters/${id}`, undefined, signal)).message;
}

export async function scanCluster(id: number, signal?: AbortSignal): Promise<HostScanResult[]> {
  const answer = await request<{ data: HostScanResult[] | null }>('POST', `/api/clusters/${id}/scan`, undefined, signal);
  return answer.data ?? [];
}

export async function getTopology(id: number, signal?: AbortSignal): Promise<Timed<Topology>> {
  const answer = await requestTimed<{ data: Topology | null }>('GET', `/api/cluster?cluster_id=${id}`, undefined, signal);
  return {
    value: answer.value.data ?? { combos: [], edges: [], nodes: [] },
    arrivedAt: answer.arrivedAt,
  };
}

export async function listClients(signal?: AbortSignal): Promise<string[]> {
  return (await request<{ data: string[] | null }>('GET', '/api/clients', undefined, signal)).data ?? [];
}

export async function listDiagnosis(signal?: AbortSignal): Promise<DiagnosisItem[]> {
  return (await request<DiagnosisItem[] | null>('GET', '/api/diagnosis', undefined, signal)) ?? [];
}

export async function getDiagnosisDetail(uuid: string, signal?: AbortSignal): Promise<unknown[]> {
  return (await getDiagnosisDetailTimed(uuid, signal)).value;
}

/** A run's records with the time their answer arrived (for the page's timing mark). */
export async function getDiagnosisDetailTimed(uuid: string, signal?: AbortSignal): Promise<Timed<unknown[]>> {
  const path = `/api/diagnosis/${encodeURIComponent(uuid)}/detail`;
  const answer = await requestTimed<unknown[] | null>('GET', path, undefined, signal);
  return { value: answer.value ?? [], arrivedAt: answer.arrivedAt };
}

/** The agents connected now, with what each told the server (GET /api/agents). */
export async function listAgents(signal?: AbortSignal): Promise<AgentStatus[]> {
  return (await request<{ data: AgentStatus[] | null }>('GET', '/api/agents', undefined, signal)).data ?? [];
}

/**
 * Who the browser is logged in as. Authentication off: {auth: false}; on and
 * logged in: the name and role; on and not logged in: null (the server said 401).
 */
export async function getSession(signal?: AbortSignal): Promise<Session | null> {
  let res: Response;
  try {
    res = await fetch(apiBase + '/api/session', { headers: BASE_HEADERS, credentials: 'same-origin', signal });
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, networkErrorText(err));
  }
  const text = await res.text();
  if (res.status === 401) return null;
  // A server without logins knows no such route: everything is open, as it always was.
  if (res.status === 404) return { auth: false };
  if (!res.ok) throw new ApiError(res.status, errorTextFromAnswer(res.status, res.statusText, text));
  try {
    const value = JSON.parse(text) as Session;
    if (value.auth === true && typeof value.name === 'string' && typeof value.role === 'string') return value;
    return { auth: false };
  } catch {
    throw new ApiError(res.status, `The server sent an answer that is not JSON (HTTP ${res.status})`);
  }
}

/** Why a login failed: the text to show, and for too many attempts the seconds to wait. */
export class LoginError extends ApiError {
  readonly retryAfter: number | undefined;

  constructor(status: number, message: string, retryAfter?: number) {
    super(status, message);
    this.name = 'LoginError';
    this.retryAfter = retryAfter;
  }
}

/** The text of a failed login, from its status and Retry-After seconds. */
export function loginErrorText(status: number, retryAfter: number | undefined, serverText: string): string {
  if (status === 401) return 'Wrong name or password.';
  if (status === 429) {
    const wait = retryAfter !== undefined ? ` Try again in ${retryAfter} s.` : ' Try again later.';
    return `Too many failed logins.${wait}`;
  }
  return serverText;
}

/** POST /api/login: the session cookie is set by the answer. */
export async function login(name: string, password: string, signal?: AbortSignal): Promise<Session> {
  let res: Response;
  try {
    res = await fetch(apiBase + '/api/login', {
      method: 'POST',
      headers: { ...BASE_HEADERS, 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify({ name, password }),
      signal,
    });
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new LoginError(0, networkErrorText(err));
  }
  const text = await res.text();
  if (!res.ok) {
    const header = res.headers.get('Retry-After');
    const seconds = header !== null && /^\d+$/.test(header.trim()) ? Number(header.trim()) : undefined;
    const serverText = errorTextFromAnswer(res.status, res.statusText, text);
    throw new LoginError(res.status, loginErrorText(res.status, seconds, serverText), seconds);
  }
  try {
    const value = JSON.parse(text) as { name?: unknown; role?: unknown };
    return { auth: true, name: String(value.name ?? name), role: String(value.role ?? 'viewer') };
  } catch {
    throw new LoginError(res.status, `The server sent an answer that is not JSON (HTTP ${res.status})`);
  }
}

/** POST /api/logout: ends the session (also when it had ended already). */
export async function logout(signal?: AbortSignal): Promise<void> {
  try {
    await fetch(apiBase + '/api/logout', { method: 'POST', headers: BASE_HEADERS, credentials: 'same-origin', signal });
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, networkErrorText(err));
  }
}
