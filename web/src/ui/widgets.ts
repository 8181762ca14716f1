// Shared page pieces: the pager and a confirmation dialog.

import { pagerItems } from '../lib/paging';
import { h } from './dom';

/** A pager: links for every page shown, the current one marked. */
export function pager(current: number, count: number, href: (page: number) => string): HTMLElement | null {
  if (count <= 1) return null;
  const items = pagerItems(current, count).map((item) => {
    if (item === 'gap') return h('li', { class: 'gap', 'aria-hidden': 'true' }, '…');
    const attrs: Record<string, string> = { href: href(item), 'aria-label': `Page ${item}` };
    if (item === current) attrs['aria-current'] = 'page';
    return h('li', null, h('a', attrs, String(item)));
  });
  const prev =
    current > 1
      ? h('a', { href: href(current - 1), rel: 'prev' }, '‹ Previous')
      : h('span', { class: 'disabled', 'aria-disabled': 'true' }, '‹ Previous');
  const next =
    current < count
      ? h('a', { href: href(current + 1), rel: 'next' }, 'Next ›')
      : h('span', { class: 'disabled', 'aria-disabled': 'true' }, 'Next ›');
  return h('nav', { class: 'pager', 'aria-label': 'Pages' }, h('ul', null, h('li', null, prev), items, h('li', null, next)));
}

/**
 * Asks for confirmation in a modal dialog; resolves true when confirmed.
 * The dialog traps focus and closes on Escape (native <dialog>).
 */
export function confirmDialog(title: string, message: string, confirmText: string): Promise<boolean> {
  return new Promise((resolve) => {
    const dialog = h(
      'dialog',
      { class: 'dialog', 'aria-labelledby': 'dialog-title' },
      h(
        'form',
        { method: 'dialog' },
        h('h2', { id: 'dialog-title' }, title),
        h('p', null, message),
        h(
          'div',
          { class: 'actions' },
          h('button', { value: 'cancel', class: 'btn', autofocus: true }, 'Cancel'),
          h('button', { value: 'confirm', class: 'btn btn-danger' }, confirmText),
        ),
      ),
    );
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'confirm');
      dialog.remove();
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}
