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
}

export type RenderPage = (root: HTMLElement, ctx: PageContext) => void | Promise<void>;
