// Thin typed wrapper over the morla-server HTTP API.

import { errorTextFromAnswer, networkErrorText } from '../lib/errors';
import type {
  Cluster,
  ClusterPage,
  CreateClusterBody,
  DiagnosisItem,
  HostScanResult,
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
  const init: RequestInit = { method, signal, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { Accept: 'application/json', 'Content-Type': 'application/json' };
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
