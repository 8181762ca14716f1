// Who uses the page, and what their role lets them do.
//
// With logins off on the server, the page is used as it always was: every
// control is there. With logins on, an "admin" may do everything and a "viewer"
// may read and scan (a scan only reads the hosts), but not change clusters.

import type { Session } from '../api/types';

/** True when the session may create, edit and delete clusters. */
export function mayChange(session: Session | null | undefined): boolean {
  if (!session || !session.auth) return true;
  return session.role === 'admin';
}

/** The header's line about the user, empty with logins off. */
export function sessionLabel(session: Session | null | undefined): string {
  if (!session || !session.auth) return '';
  return `${session.name} (${session.role})`;
}

/** Where to return after logging in: a path of the page itself, never another site or the API. */
export function returnPath(candidate: string | null | undefined): string {
  if (!candidate || !candidate.startsWith('/') || candidate.startsWith('//') || candidate.startsWith('/\\')) return '/clusters';
  if (/^\/(api|workflows|assets|metrics|ready)(\/|\?|#|$)/.test(candidate)) return '/clusters';
  return candidate;
}
