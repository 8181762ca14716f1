// Repeats a task every few seconds while the page is shown: paused while the
// tab is hidden (run once at once when it shows again), never two runs at a
// time, and stopped for good when the signal aborts.

export interface PollOptions {
  intervalMs: number;
  signal: AbortSignal;
  /** The document whose visibility pauses the polling (the page's own by default). */
  doc?: Document;
}

export interface Poller {
  /** Runs the task now (unless a run is under way) and starts the interval afresh. */
  now(): Promise<void>;
}

export function poll(task: () => Promise<void>, options: PollOptions): Poller {
  const doc = options.doc ?? document;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let running: Promise<void> | undefined;

  const arm = (): void => {
    clearTimeout(timer);
    timer = undefined;
    if (options.signal.aborted || doc.visibilityState === 'hidden') return;
    timer = setTimeout(() => void run(), options.intervalMs);
  };

  const run = async (): Promise<void> => {
    if (options.signal.aborted) return;
    if (running) return running;
    clearTimeout(timer);
    timer = undefined;
    running = (async () => {
      try {
        await task();
      } catch {
        // The task shows its own errors; the polling goes on.
      } finally {
        running = undefined;
        arm();
      }
    })();
    return running;
  };

  const onVisibility = (): void => {
    if (doc.visibilityState === 'hidden') {
      clearTimeout(timer);
      timer = undefined;
    } else if (!running) {
      void run();
    }
  };
  doc.addEventListener('visibilitychange', onVisibility);
  options.signal.addEventListener('abort', () => {
    clearTimeout(timer);
    doc.removeEventListener('visibilitychange', onVisibility);
  });
  arm();
  return { now: run };
}
