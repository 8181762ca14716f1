import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { poll } from './poll';

/** A document stand-in whose visibility the test sets. */
class FakeDoc extends EventTarget {
  visibilityState: DocumentVisibilityState = 'visible';

  set(state: DocumentVisibilityState): void {
    this.visibilityState = state;
    this.dispatchEvent(new Event('visibilitychange'));
  }
}

describe('poll', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('repeats while visible, pauses while hidden, runs at once when shown again, stops on abort', async () => {
    const doc = new FakeDoc();
    const stop = new AbortController();
    let runs = 0;
    poll(async () => void runs++, { intervalMs: 1000, signal: stop.signal, doc: doc as unknown as Document });
    await vi.advanceTimersByTimeAsync(3500);
    expect(runs).toBe(3);

    doc.set('hidden');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(runs).toBe(3);

    doc.set('visible');
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toBe(4);
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs).toBe(5);

    stop.abort();
    doc.set('hidden');
    doc.set('visible');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(runs).toBe(5);
  });

  it('never runs twice at a time and keeps going after a failed run', async () => {
    const doc = new FakeDoc();
    const stop = new AbortController();
    let active = 0;
    let most = 0;
    let runs = 0;
    const poller = poll(
      async () => {
        runs++;
        active++;
        most = Math.max(most, active);
        await new Promise((r) => setTimeout(r, 2500));
        active--;
        if (runs === 1) throw new Error('server down');
      },
      { intervalMs: 1000, signal: stop.signal, doc: doc as unknown as Document },
    );
    void poller.now();
    void poller.now();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(most).toBe(1);
    expect(runs).toBeGreaterThanOrEqual(3);
    stop.abort();
  });
});
