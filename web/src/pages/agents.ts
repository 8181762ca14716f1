// Agents: the hosts whose agents are connected right now.

import { isAbort, listClients } from '../api/client';
import { describeError } from '../lib/errors';
import { compareText } from '../lib/graph';
import { plural } from '../lib/format';
import { errorBox, h, loading } from '../ui/dom';
import type { PageContext } from '../ui/page';

/** Hosts with the number of agent connections from each, in natural order. */
export function countHosts(hosts: string[]): Array<{ host: string; connections: number }> {
  const counts = new Map<string, number>();
  for (const host of hosts) counts.set(host, (counts.get(host) ?? 0) + 1);
  return [...counts.entries()]
    .map(([host, connections]) => ({ host, connections }))
    .sort((a, b) => compareText(a.host, b.host));
}

export async function renderAgents(root: HTMLElement, ctx: PageContext): Promise<void> {
  ctx.setTitle('Agents');
  const refresh = h('button', { type: 'button', class: 'btn' }, 'Refresh');
  const status = h('p', { class: 'status-line', 'aria-live': 'polite' });
  const body = h('div');
  root.append(h('div', { class: 'page-head' }, h('h1', null, 'Agents'), refresh), status, body);

  const load = async (): Promise<void> => {
    refresh.disabled = true;
    body.setAttribute('aria-busy', 'true');
    if (!body.firstChild) body.append(loading('Asking the server for connected agents…'));
    try {
      const hosts = countHosts(await listClients(ctx.signal));
      const agents = hosts.reduce((s, x) => s + x.connections, 0);
      status.textContent =
        hosts.length === 0
          ? `No agent connected · checked ${new Date().toLocaleTimeString()}`
          : `${plural(agents, 'agent')} on ${plural(hosts.length, 'host')} · checked ${new Date().toLocaleTimeString()}`;
      body.replaceChildren(
        hosts.length === 0
          ? h('p', { class: 'empty' }, 'No agent is connected. Agents dial in to the server’s agent port.')
          : h(
              'div',
              { class: 'table-wrap' },
              h(
                'table',
                { class: 'data agents' },
                h('caption', { class: 'sr-only' }, 'Connected agents'),
                h('thead', null, h('tr', null, h('th', { scope: 'col' }, 'Host'), h('th', { scope: 'col', class: 'num' }, 'Connections'))),
                h(
                  'tbody',
                  null,
                  hosts.map((x) =>
                    h('tr', null, h('th', { scope: 'row' }, h('code', null, x.host)), h('td', { class: 'num' }, String(x.connections))),
                  ),
                ),
              ),
            ),
      );
    } catch (err) {
      if (isAbort(err)) return;
      body.replaceChildren(errorBox(describeError(err), 'Could not list the agents'));
    } finally {
      refresh.disabled = false;
      body.removeAttribute('aria-busy');
    }
  };
  refresh.addEventListener('click', () => void load());
  await load();
}
