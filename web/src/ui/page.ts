// What every page receives from the router.

export interface PageContext {
  params: Record<string, string>;
  query: URLSearchParams;
  /** Aborted when the page is left: pending requests and timers stop. */
  signal: AbortSignal;
  navigate(to: string, options?: { replace?: boolean }): void;
  /** Changes the query string in place, without rendering the page again. */
  replaceQuery(query: URLSearchParams): void;
  setTitle(title: string): void;
  /**
   * While the guard answers true (changes not saved), leaving the page asks
   * first: links, the back button, a reload or closing the tab.
   */
  setLeaveGuard(guard: (() => boolean) | undefined): void;
  /**
   * False for a user whose role only reads (a "viewer"): the page hides what
   * would change a cluster. True with logins off.
   */
  mayChange: boolean;
}

export type RenderPage = (root: HTMLElement, ctx: PageContext) => void | Promise<void>;
