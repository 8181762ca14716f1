// When the topology page asks the agents again: on demand, and every few
// seconds when auto-refresh is on (a hidden tab waits until it is shown).

import { plural } from '../../lib/format';
import { h } from '../../ui/dom';

export const REFRESH_CHOICES: Array<{ seconds: number; text: string }> = [
  { seconds: 0, text: 'Off' },
  { seconds: 10, text: 'Every 10 s' },
  { seconds: 30, text: 'Every 30 s' },
  { seconds: 60, text: 'Every minute' },
  { seconds: 300, text: 'Every 5 minutes' },
];

export interface AutoRefreshOptions {
  choice: HTMLSelectElement;
  /** Starts a refresh. */
  run: () => void;
  /** Whether a refresh is under way (it schedules the next one when done). */
  busy: () => boolean;
  /** The chosen interval changed (for the address bar). */
  onChange: (seconds: number) => void;
  signal: AbortSignal;
}

export class AutoRefresh {
  private timer: number | undefined;
  private readonly onVisibility = (): void => {
    if (!document.hidden && this.seconds() > 0 && !this.options.busy() && this.timer === undefined) this.options.run();
  };

  constructor(private readonly options: AutoRefreshOptions) {
    document.addEventListener('visibilitychange', this.onVisibility);
    options.choice.addEventListener('change', () => {
      options.onChange(this.seconds());
      if (!options.busy()) this.schedule();
    });
    options.signal.addEventListener('abort', () => this.stop());
  }

  seconds(): number {
    return Number(this.options.choice.value) || 0;
  }

  /** Plans the next refresh, replacing a planned one. */
  schedule(): void {
    this.cancel();
    const seconds = this.seconds();
    if (seconds <= 0 || this.options.signal.aborted) return;
    this.timer = window.setTimeout(() => {
      this.timer = undefined;
      // A hidden tab waits until it is shown again.
      if (!document.hidden) this.options.run();
    }, seconds * 1000);
  }

  cancel(): void {
    window.clearTimeout(this.timer);
    this.timer = undefined;
  }

  stop(): void {
    this.cancel();
    document.removeEventListener('visibilitychange', this.onVisibility);
  }
}

/** The waiting note over the graph while the agents are asked, with the seconds so far. */
export class LoadingOverlay {
  private tickTimer: number | undefined;

  constructor(private readonly overlay: HTMLElement) {}

  /** `hasGraph`: whether a graph is on screen (it stays usable underneath). */
  show(startedAt: number, hosts: number | undefined, hasGraph: () => boolean): void {
    this.stopTicking();
    const what = hosts === undefined ? 'the agents' : `the agents of ${plural(hosts, 'host')}`;
    const text = h('span', null);
    const tick = (): void => {
      const s = Math.floor((performance.now() - startedAt) / 1000);
      text.textContent = `${hasGraph() ? 'Refreshing' : 'Asking'} ${what}…${s >= 2 ? ` ${s} s` : ''}`;
    };
    tick();
    this.tickTimer = window.setInterval(tick, 1000);
    this.overlay.className = hasGraph() ? 'graph-overlay graph-overlay-slim' : 'graph-overlay graph-overlay-full';
    this.overlay.replaceChildren(h('span', { class: 'spinner', 'aria-hidden': 'true' }), text);
  }

  hide(): void {
    this.stopTicking();
    this.overlay.replaceChildren();
    this.overlay.className = 'graph-overlay';
  }

  /** A note in place of the graph (no spinner). */
  message(text: string): void {
    this.stopTicking();
    this.overlay.className = 'graph-overlay graph-overlay-full';
    this.overlay.replaceChildren(h('span', null, text));
  }

  stopTicking(): void {
    window.clearInterval(this.tickTimer);
    this.tickTimer = undefined;
  }
}
