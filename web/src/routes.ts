// The front end's own URL paths. The server answers every path outside /api
// with the page, so each of these can be opened directly or reloaded.

export type RouteName =
  | 'clusters'
  | 'cluster-new'
  | 'cluster-edit'
  | 'topology'
  | 'agents'
  | 'diagnosis'
  | 'diagnosis-run'
  | 'not-found';

export interface RouteMatch {
  name: RouteName;
  params: Record<string, string>;
  /** Set when the path should be replaced by this one. */
  redirect?: string;
}

/** Top navigation section a route belongs to. */
export const SECTION: Record<RouteName, 'clusters' | 'agents' | 'diagnosis' | undefined> = {
  clusters: 'clusters',
  'cluster-new': 'clusters',
  'cluster-edit': 'clusters',
  topology: 'clusters',
  agents: 'agents',
  diagnosis: 'diagnosis',
  'diagnosis-run': 'diagnosis',
  'not-found': undefined,
};

const TABLE: Array<{ name: RouteName; pattern: RegExp; keys?: string[] }> = [
  { name: 'clusters', pattern: /^\/clusters$/ },
  { name: 'cluster-new', pattern: /^\/clusters\/new$/ },
  { name: 'cluster-edit', pattern: /^\/clusters\/(\d{1,10})\/edit$/, keys: ['id'] },
  { name: 'topology', pattern: /^\/clusters\/(\d{1,10})\/topology$/, keys: ['id'] },
  { name: 'agents', pattern: /^\/agents$/ },
  { name: 'diagnosis', pattern: /^\/diagnosis$/ },
  { name: 'diagnosis-run', pattern: /^\/diagnosis\/([^/]+)$/, keys: ['uuid'] },
];

function decode(segment: string): string | undefined {
  try {
    return decodeURIComponent(segment);
  } catch {
    return undefined;
  }
}

/** Matches a location path (as the browser shows it, still percent-encoded). */
export function matchRoute(pathname: string): RouteMatch {
  if (pathname === '/' || pathname === '') return { name: 'clusters', params: {}, redirect: '/clusters' };
  // One trailing slash is forgiven.
  const path = pathname.length > 1 && pathname.endsWith('/') ? pathname.slice(0, -1) : pathname;
  const bare = /^\/clusters\/(\d{1,10})$/.exec(path);
  if (bare) return { name: 'topology', params: { id: bare[1] }, redirect: `/clusters/${bare[1]}/topology` };
  for (const route of TABLE) {
    const m = route.pattern.exec(path);
    if (!m) continue;
    const params: Record<string, string> = {};
    let ok = true;
    (route.keys ?? []).forEach((key, i) => {
      const value = decode(m[i + 1]);
      if (value === undefined) ok = false;
      else params[key] = value;
    });
    if (!ok) break;
    const match: RouteMatch = { name: route.name, params };
    if (path !== pathname) match.redirect = path;
    return match;
  }
  return { name: 'not-found', params: {} };
}

export const paths = {
  clusters: (query = ''): string => `/clusters${query}`,
  clusterNew: (): string => '/clusters/new',
  clusterEdit: (id: number | string): string => `/clusters/${id}/edit`,
  topology: (id: number | string): string => `/clusters/${id}/topology`,
  agents: (): string => '/agents',
  diagnosis: (): string => '/diagnosis',
  diagnosisRun: (uuid: string): string => `/diagnosis/${encodeURIComponent(uuid)}`,
};
