import { h } from '../ui/dom';
import type { PageContext } from '../ui/page';

export function renderNotFound(root: HTMLElement, ctx: PageContext): void {
  ctx.setTitle('Not found');
  root.append(
    h('h1', null, 'Page not found'),
    h('p', null, 'There is no page at ', h('code', null, location.pathname), '. ', h('a', { href: '/clusters' }, 'Go to the clusters'), '.'),
  );
}
