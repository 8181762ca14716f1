// The login form shown in place of a page when the server wants a login. The
// address stays the page's own, so that after logging in the same page opens.

import { isAbort, login, LoginError } from '../api/client';
import type { Session } from '../api/types';
import { describeError } from '../lib/errors';
import { h } from '../ui/dom';

export interface LoginOptions {
  signal: AbortSignal;
  /** Why the form is shown (the session ended, the user logged out), or nothing. */
  reason?: string;
  onLoggedIn(session: Session): void;
}

export function renderLogin(root: HTMLElement, options: LoginOptions): void {
  const name = h('input', { id: 'login-name', name: 'username', type: 'text', autocomplete: 'username', required: true, spellcheck: 'false' });
  const password = h('input', { id: 'login-password', name: 'password', type: 'password', autocomplete: 'current-password', required: true });
  const submit = h('button', { type: 'submit', class: 'btn btn-primary' }, 'Log in');
  const error = h('div', { class: 'alert alert-error', role: 'alert', id: 'login-error', hidden: true });
  const form = h(
    'form',
    { class: 'login-form', 'aria-labelledby': 'login-title', novalidate: true },
    h('h1', { id: 'login-title' }, 'Log in'),
    options.reason ? h('p', { class: 'muted', id: 'login-reason' }, options.reason) : null,
    error,
    h('div', { class: 'field' }, h('label', { for: 'login-name' }, 'Name'), name),
    h('div', { class: 'field' }, h('label', { for: 'login-password' }, 'Password'), password),
    h('div', { class: 'actions' }, submit),
  );
  root.append(form);

  const showError = (text: string): void => {
    error.textContent = text;
    error.hidden = false;
  };

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    void (async () => {
      if (!name.value.trim() || !password.value) {
        showError('Enter your name and password.');
        (name.value.trim() ? password : name).focus();
        return;
      }
      submit.disabled = true;
      error.hidden = true;
      try {
        const session = await login(name.value.trim(), password.value, options.signal);
        options.onLoggedIn(session);
      } catch (err) {
        if (isAbort(err)) return;
        showError(err instanceof LoginError ? err.message : describeError(err));
        password.value = '';
        password.focus();
      } finally {
        submit.disabled = false;
      }
    })();
  });
  queueMicrotask(() => name.focus());
}
