// A tiny element builder. Text always goes in as text nodes, never as HTML,
// so nothing the API returns can inject markup.

type Child = Node | string | number | null | undefined | false;
type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs | null = null,
  ...children: (Child | Child[])[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (value === null || value === undefined || value === false) continue;
      if (key.startsWith('on') && typeof value === 'function') {
        el.addEventListener(key.slice(2), value);
      } else if (key === 'class') {
        el.className = String(value);
      } else if (value === true) {
        el.setAttribute(key, '');
      } else {
        el.setAttribute(key, String(value));
      }
    }
  }
  append(el, children);
  return el;
}

export function append(parent: Node, children: (Child | Child[])[]): void {
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    parent.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
}

export function clear(el: Element): void {
  el.replaceChildren();
}

/** An element to show an API error; the text is kept as it came (line breaks too). */
export function errorBox(message: string, title = 'Error'): HTMLElement {
  return h('div', { class: 'alert alert-error', role: 'alert' }, h('strong', null, `${title}: `), h('span', { class: 'pre' }, message));
}

export function notice(message: string, kind: 'info' | 'success' = 'info'): HTMLElement {
  return h('div', { class: `alert alert-${kind}`, role: 'status' }, message);
}

/** A loading line with a spinner that is announced to screen readers. */
export function loading(text: string): HTMLElement {
  return h('div', { class: 'loading', role: 'status', 'aria-live': 'polite' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', null, text));
}

/** Replaces an element's children; null, undefined and false are skipped. */
export function fill(el: Element, ...children: (Child | Child[])[]): void {
  el.replaceChildren();
  append(el, children);
}
