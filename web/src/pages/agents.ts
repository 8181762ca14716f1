// Agents: the agents connected right now, with what each told the server about
// its host and its last heartbeat. The list refreshes itself while the tab is
// shown.

import { isAbort, listAgents } from '../api/client';
import type { AgentStatus } from '../api/types';
import { describeError } from '../lib/errors';
import { formatAge, formatApiTime, plural } from '../lib/format';
import { poll } from '../lib/poll';
import { errorBox, h, loading } from '../ui/dom';
import type { PageContext } from '../ui/page';

/** How often the list is asked for again while the page is shown. */
export const AGENTS_REFRESH_MS = 5000;

/** The operating system column: "linux/amd64", or a dash before the agent said. */
export function systemText(a: Pick<AgentStatus, 'os' | 'arch'>): string {
  if (!a.os && !a.arch) return '—';
  return [a.os, a.arch].filter(Boolean).join('/');
}

/** The heartbeat's load (the one-minute load average times 100) as the load average: "1.25". */
export function loadText(load: number | null): string {
  if (load === null || !Number.isFinite(load)) return '—';
  return (load / 100).toFixed(2);
}

/** An age cell: "12 s ago" with the exact time on hover, a dash for none. */
function ageCell(text: string | null, now: number, className: string): HTMLElement {
  const t = text ? Date.parse(text) : NaN;
  if (!text || Number.isNaN(t)) return h('td', { class: className }, text || '—');
  return h('td', { class: className }, h('time', { datetime: text, title: formatApiTime(text) }, formatAge(t, now)));
}

function agentsTable(agents: AgentStatus[], now: number): HTMLElement {
  const col = (text: string, num = false): HTMLElement => h('th', { scope: 'col', class: num ? 'num' : null }, text);
  return h(
    'div',
    { class: 'table-wrap' },
    h(
      'table',
      { class: 'data agents' },
      h('caption', { class: 'sr-only' }, 'Connected agents'),
      h(
        'thead',
        null,
        h('tr', null, col('Address'), col('Host name'), col('OS'), col('CPUs', true), col('Last heartbeat'), col('Load', true), col('Connected since')),
      ),
      h(
        'tbody',
        null,
        agents.map((a) =>
          h(
            'tr',
            { 'data-address': a.address },
            h('th', { scope: 'row' }, h('code', null, a.address)),
            h('td', { class: 'agent-hostname' }, a.hostname || '—'),
            h('td', { class: 'agent-os' }, systemText(a)),
            h('td', { class: 'num agent-cpus' }, a.cpus > 0 ? String(a.cpus) : '—'),
            ageCell(a.lastHeartbeat, now, 'agent-heartbeat nowrap'),
            h('td', { class: 'num agent-load', title: a.load === null ? null : 'Load average over one minute' }, loadText(a.load)),
            ageCell(a.connectedSince, now, 'agent-since nowrap'),
          ),
        ),
      ),
    ),
  );
}

export async function renderAgents(root: HTMLElement, ctx: PageContext): Promise<void> {
  ctx.setTitle('Agents');
  const refresh = h('button', { type: 'button', class: 'btn' }, 'Refresh');
  const status = h('p', { class: 'status-line', 'aria-live': 'polite' });
  const body = h('div', null, loading('Asking the server for connected agents…'));
  root.append(h('div', { class: 'page-head' }, h('h1', null, 'Agents'), refresh), status, body);

  const load = async (): Promise<void> => {
    refresh.disabled = true;
    body.setAttribute('aria-busy', 'true');
    try {
      // In the server's order: by address.
      const agents = await listAgents(ctx.signal);
      const hosts = new Set(agents.map((a) => a.host)).size;
      const checked = new Date().toLocaleTimeString();
      status.textContent =
        agents.length === 0
          ? `No agent connected · checked ${checked} · refreshes every ${AGENTS_REFRESH_MS / 1000} s`
          : `${plural(agents.length, 'agent')} on ${plural(hosts, 'host')} · checked ${checked} · refreshes every ${AGENTS_REFRESH_MS / 1000} s`;
      body.replaceChildren(
        agents.length === 0
          ? h('p', { class: 'empty' }, 'No agent is connected. Agents dial in to the server’s agent port.')
          : agentsTable(agents, Date.now()),
      );
    } catch (err) {
      if (isAbort(err)) return;
      body.replaceChildren(errorBox(describeError(err), 'Could not list the agents'));
    } finally {
      refresh.disabled = false;
      body.removeAttribute('aria-busy');
    }
  };
  await load();
  const poller = poll(load, { intervalMs: AGENTS_REFRESH_MS, signal: ctx.signal });
  refresh.addEventListener('click', () => void poller.now());
}
