import './styles.css';
import { matchRoute, SECTION, type RouteName } from './routes';
import { h } from './ui/dom';
import type { PageContext, RenderPage } from './ui/page';
import { renderClusters } from './pages/clusters';
import { renderClusterForm } from './pages/cluster-form';
import { renderAgents } from './pages/agents';
import { renderDiagnosisList } from './pages/diagnosis-list';
import { renderDiagnosisRun } from './pages/diagnosis-run';
import { renderNotFound } from './pages/not-found';
import { renderLogin } from './pages/login';
import { getSession, logout, onUnauthorized } from './api/client';
import type { Session } from './api/types';
import { describeError } from './lib/errors';
import { mayChange } from './lib/session';

const APP_NAME = 'morla-ops';

// The topology page carries the graph library; it is loaded on first use.
const renderTopology: RenderPage = async (root, ctx) => {
  const page = await import('./pages/topology');
  if (!ctx.signal.aborted) await page.renderTopology(root, ctx);
};

const PAGES: Record<RouteName, RenderPage> = {
  clusters: renderClusters,
  'cluster-new': renderClusterForm,
  'cluster-edit': renderClusterForm,
  topology: renderTopology,
  agents: renderAgents,
  diagnosis: renderDiagnosisList,
  'diagnosis-run': renderDiagnosisRun,
  'not-found': renderNotFound,
};

const NAV: Array<{ section: 'clusters' | 'agents' | 'diagnosis'; href: string; text: string }> = [
  { section: 'clusters', href: '/clusters', text: 'Clusters' },
  { section: 'agents', href: '/agents', text: 'Agents' },
  { section: 'diagnosis', href: '/diagnosis', text: 'Diagnosis' },
];

const navLinks = NAV.map((item) => ({ ...item, el: h('a', { href: item.href }, item.text) }));
const main = h('main', { id: 'main', tabindex: '-1' });

// The user, with logins on: name, role and the way out.
const userName = h('span', { class: 'user-name', id: 'user-name' });
const userRole = h('span', { class: 'user-role', id: 'user-role' });
const logoutButton = h('button', { type: 'button', class: 'btn btn-small', id: 'logout' }, 'Log out');
const userBox = h('div', { class: 'user-box', hidden: true }, userName, userRole, logoutButton);

document.body.replaceChildren(
  h('a', { class: 'skip-link', href: '#main', onclick: skipToMain }, 'Skip to content'),
  h(
    'header',
    { class: 'app-header' },
    h('a', { class: 'brand', href: '/clusters' }, APP_NAME),
    h('nav', { 'aria-label': 'Main' }, h('ul', null, navLinks.map((l) => h('li', null, l.el)))),
    userBox,
  ),
  main,
);

function skipToMain(event: Event): void {
  event.preventDefault();
  focusHeading();
}

function focusHeading(): void {
  const heading = main.querySelector<HTMLElement>('h1');
  const target = heading ?? main;
  if (heading && !heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
  target.focus({ preventScroll: true });
}

let current: AbortController | undefined;
let renderCount = 0;
/** The page's unsaved-changes check; reset on every page rendered. */
let leaveGuard: (() => boolean) | undefined;
/** The address of the page on screen, to go back to when leaving is cancelled. */
let shownUrl = location.pathname + location.search + location.hash;

const LEAVE_QUESTION = 'Leave this page? Your changes are not saved.';

function mayLeave(): boolean {
  if (!leaveGuard?.()) return true;
  return window.confirm(LEAVE_QUESTION);
}

/** Who uses the page; {auth: false} with logins off. Null while a login is needed. */
let session: Session | null = { auth: false };

function showUser(): void {
  if (session?.auth) {
    userName.textContent = session.name;
    userRole.textContent = session.role;
    userBox.hidden = false;
  } else {
    userBox.hidden = true;
  }
}

/** Shows the login form in place of the page; the address stays, to come back to. */
function showLogin(reason?: string): void {
  current?.abort();
  const controller = new AbortController();
  current = controller;
  leaveGuard = undefined;
  session = null;
  showUser();
  for (const l of navLinks) l.el.removeAttribute('aria-current');
  document.title = `Log in · ${APP_NAME}`;
  const root = h('div', { class: 'page page-login' });
  main.replaceChildren(root);
  main.removeAttribute('aria-busy');
  renderLogin(root, {
    signal: controller.signal,
    reason,
    onLoggedIn(next) {
      if (controller.signal.aborted) return;
      session = next;
      showUser();
      void render();
    },
  });
}

// Any API call answered 401: the session has ended (or never began).
onUnauthorized(() => {
  if (session === null) return;
  showLogin(session.auth ? 'Your session has ended. Log in again to go on.' : undefined);
});

logoutButton.addEventListener('click', () => {
  if (!mayLeave()) return;
  void (async () => {
    logoutButton.disabled = true;
    try {
      await logout();
      showLogin('You are logged out.');
    } catch (err) {
      window.alert(`Could not log out: ${describeError(err)}`);
    } finally {
      logoutButton.disabled = false;
    }
  })();
});

async function render(): Promise<void> {
  if (session === null) {
    showLogin();
    return;
  }
  const match = matchRoute(location.pathname);
  if (match.redirect) {
    history.replaceState(history.state, '', match.redirect + location.search + location.hash);
  }
  current?.abort();
  const controller = new AbortController();
  current = controller;
  leaveGuard = undefined;
  shownUrl = location.pathname + location.search + location.hash;
  const section = SECTION[match.name];
  for (const l of navLinks) {
    if (l.section === section) l.el.setAttribute('aria-current', 'page');
    else l.el.removeAttribute('aria-current');
  }
  const root = h('div', { class: `page page-${match.name}` });
  main.replaceChildren(root);
  main.setAttribute('aria-busy', 'true');
  const ctx: PageContext = {
    params: match.params,
    query: new URLSearchParams(location.search),
    signal: controller.signal,
    navigate,
    replaceQuery(query) {
      if (controller.signal.aborted) return;
      const text = query.toString();
      history.replaceState(history.state, '', location.pathname + (text ? `?${text}` : '') + location.hash);
      shownUrl = location.pathname + location.search + location.hash;
    },
    setTitle(title) {
      if (!controller.signal.aborted) document.title = title ? `${title} · ${APP_NAME}` : APP_NAME;
    },
    setLeaveGuard(guard) {
      if (!controller.signal.aborted) leaveGuard = guard;
    },
    mayChange: mayChange(session),
  };
  ctx.setTitle('');
  const first = renderCount++ === 0;
  try {
    await PAGES[match.name](root, ctx);
  } catch (err) {
    if (!controller.signal.aborted) {
      console.error(err);
      root.append(h('div', { class: 'alert alert-error', role: 'alert' }, `This page failed: ${String(err)}`));
    }
  } finally {
    if (current === controller) main.removeAttribute('aria-busy');
  }
  if (!first && !controller.signal.aborted && !location.hash) focusHeading();
}

function navigate(to: string, options: { replace?: boolean } = {}): void {
  if (options.replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  window.scrollTo(0, 0);
  void render();
}

// Same-origin links to the front end's own paths are handled without reloading.
document.addEventListener('click', (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) {
    return;
  }
  const anchor = (event.target as Element | null)?.closest?.('a');
  if (!anchor || anchor.target || anchor.hasAttribute('download')) return;
  const url = new URL(anchor.href, location.href);
  if (url.origin !== location.origin) return;
  if (/^\/(api|workflows|assets)(\/|$)/.test(url.pathname)) return;
  if (url.pathname === location.pathname && url.search === location.search && url.hash) return;
  event.preventDefault();
  if (!mayLeave()) return;
  navigate(url.pathname + url.search + url.hash);
});

window.addEventListener('popstate', () => {
  if (!mayLeave()) {
    // Stay: put the page's address back.
    history.pushState(null, '', shownUrl);
    return;
  }
  void render();
});

window.addEventListener('beforeunload', (event) => {
  if (!leaveGuard?.()) return;
  event.preventDefault();
  event.returnValue = '';
});

/** Asks the server who the browser is, then shows the page (or the login form). */
async function start(): Promise<void> {
  try {
    session = await getSession();
  } catch (err) {
    // No answer: the page goes on as without logins and shows its own errors.
    console.error(err);
    session = { auth: false };
  }
  showUser();
  void render();
}

void start();
