// The handle between the topology graph and its details drawer: drag it, or
// focus it and use the arrow keys; the width chosen is kept for the next visit.

import { h } from '../../ui/dom';

const SIDE_WIDTH_KEY = 'morla.topology.sideWidth';
const SIDE_MIN = 300;
const SIDE_DEFAULT = 460;

/** The drawer's width: the last one chosen, within what the window allows. */
function sideWidth(wanted: number): number {
  const max = Math.max(SIDE_MIN, Math.floor(window.innerWidth * 0.6));
  return Math.round(Math.min(Math.max(wanted, SIDE_MIN), max));
}

/** A handle on the drawer's left edge: drag it, or focus it and use the arrow keys. */
export function sideResizer(side: HTMLElement): HTMLElement {
  const layoutOf = (): HTMLElement | null => side.parentElement;
  const apply = (width: number, keep: boolean): void => {
    const w = sideWidth(width);
    layoutOf()?.style.setProperty('--side-width', `${w}px`);
    handle.setAttribute('aria-valuenow', String(w));
    if (keep) {
      try {
        localStorage.setItem(SIDE_WIDTH_KEY, String(w));
      } catch {
        // Storage may be off; the width holds for this page only.
      }
    }
  };
  const handle = h('div', {
    class: 'side-resizer',
    role: 'separator',
    tabindex: '0',
    'aria-orientation': 'vertical',
    'aria-label': 'Width of the details panel',
    'aria-valuemin': SIDE_MIN,
    title: 'Drag to change the width of the details panel',
  });
  let stored = SIDE_DEFAULT;
  try {
    stored = Number(localStorage.getItem(SIDE_WIDTH_KEY)) || SIDE_DEFAULT;
  } catch {
    // No storage: the default width.
  }
  queueMicrotask(() => apply(stored, false));
  handle.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    handle.setPointerCapture(event.pointerId);
    const startX = event.clientX;
    const startWidth = side.getBoundingClientRect().width;
    const move = (e: PointerEvent): void => apply(startWidth + (startX - e.clientX), false);
    const up = (e: PointerEvent): void => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      handle.removeEventListener('pointercancel', up);
      apply(startWidth + (startX - e.clientX), true);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
    handle.addEventListener('pointercancel', up);
  });
  handle.addEventListener('keydown', (event) => {
    const step = event.shiftKey ? 80 : 20;
    const now = side.getBoundingClientRect().width;
    if (event.key === 'ArrowLeft') apply(now + step, true);
    else if (event.key === 'ArrowRight') apply(now - step, true);
    else return;
    event.preventDefault();
  });
  return handle;
}
