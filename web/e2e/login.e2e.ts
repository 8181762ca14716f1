// Logins in headless Chromium against the real morla-server with an auth
// section in its configuration (bcrypt hashes made by morla-auth): the login
// form, a wrong and a right password, the user in the header, logging out, a
// viewer who sees no controls that change clusters but may scan, and a session
// that ends under an open page, which returns to the same page after the login.

import { fileURLToPath } from 'node:url';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { FakeAgent, process as proc, socket } from './support/agent';
import { launchBrowser } from './support/browser';
import { hashPassword, startServer, waitUntil, type RunningServer } from './support/server';

const ARTIFACTS = fileURLToPath(new URL('../artifacts/e2e-login', import.meta.url));
const HOST = '127.0.0.2';
const ADMIN = { name: 'alice', password: 'alice-secret-1' };
const VIEWER = { name: 'victor', password: 'victor-secret-2' };

let server: RunningServer;
let agent: FakeAgent;
let browser: BrowserContext;
let page: Page;
let clusterId = 0;

const basic = (user: { name: string; password: string }): string =>
  `Basic ${Buffer.from(`${user.name}:${user.password}`).toString('base64')}`;

beforeAll(async () => {
  const q = (v: string): string => JSON.stringify(v);
  server = await startServer({
    artifactsDir: ARTIFACTS,
    extraConfig: [
      'auth:',
      '  users:',
      `    - name: ${q(ADMIN.name)}`,
      `      passwordHash: ${q(hashPassword(ADMIN.password))}`,
      '      role: admin',
      `    - name: ${q(VIEWER.name)}`,
      `      passwordHash: ${q(hashPassword(VIEWER.password))}`,
      '      role: viewer',
    ].join('\n'),
  });
  agent = new FakeAgent(HOST, [
    proc(100, 'nginx', 'nginx: worker process', [socket('ESTABLISHED', { ip: HOST, port: 50000 }, { ip: '127.0.0.9', port: 80 })]),
  ]);
  await agent.connect(server.rpcPort);
  const created = await fetch(`${server.baseUrl}/api/clusters`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: basic(ADMIN) },
    body: JSON.stringify({ name: 'login-e2e', hosts: [HOST] }),
  });
  expect(created.status).toBe(200);
  clusterId = ((await created.json()) as { data: { id: number } }).data.id;
  await waitUntil(
    'agent registered',
    async () => {
      const res = await fetch(`${server.baseUrl}/api/clients`, { headers: { Authorization: basic(ADMIN) } });
      return ((await res.json()) as { data: string[] | null }).data?.includes(HOST) ?? false;
    },
    10_000,
  );
  browser = await launchBrowser();
  page = await browser.newPage();
  page.setDefaultTimeout(20_000);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
});

afterAll(async () => {
  await browser?.close();
  agent?.close();
  await server?.stop();
});

const loginForm = () => page.locator('form.login-form');

async function logIn(user: { name: string; password: string }): Promise<void> {
  await loginForm().waitFor();
  await page.getByLabel('Name').fill(user.name);
  await page.getByLabel('Password').fill(user.password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

describe('logging in', () => {
  test('a wrong password is refused, the right one opens the page asked for, logging out ends the session', async () => {
    await page.goto(`${server.baseUrl}/clusters`);
    await logIn({ name: ADMIN.name, password: 'not-the-password' });
    await expect.poll(() => page.locator('#login-error').textContent()).toBe('Wrong name or password.');
    expect(new URL(page.url()).pathname).toBe('/clusters');

    await logIn(ADMIN);
    await expect.poll(() => page.locator('#user-name').textContent()).toBe(ADMIN.name);
    expect(await page.locator('#user-role').textContent()).toBe('admin');
    await expect.poll(() => page.getByRole('link', { name: 'login-e2e', exact: true }).count()).toBe(1);
    // An admin sees every control.
    expect(await page.getByRole('link', { name: 'New cluster' }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Delete cluster login-e2e' }).count()).toBe(1);
    const cookie = (await browser.cookies(server.baseUrl)).find((c) => c.name === 'morla_session');
    expect(cookie?.httpOnly).toBe(true);
    expect(cookie?.sameSite).toBe('Strict');

    await page.getByRole('button', { name: 'Log out' }).click();
    await loginForm().waitFor();
    expect(await page.locator('#login-reason').textContent()).toBe('You are logged out.');
    expect(await page.locator('.user-box').isVisible()).toBe(false);
    // The session is gone on the server as well.
    const session = await page.evaluate(async () => (await fetch('/api/session', { headers: { 'X-Requested-With': 'XMLHttpRequest' } })).status);
    expect(session).toBe(401);
  });

  test('a session that ends under an open page returns to the login, then to the same page', async () => {
    const topology = `/clusters/${clusterId}/topology`;
    await page.goto(`${server.baseUrl}${topology}`);
    await logIn(ADMIN);
    await page.waitForSelector('[data-scan-state="done"]');
    await page.getByRole('link', { name: 'Agents' }).click();
    await expect.poll(() => page.locator('table.agents tbody tr').count()).toBe(1);

    // The session ends elsewhere (another tab logged out): the next call gets 401.
    await page.evaluate(async () => {
      await fetch('/api/logout', { method: 'POST', headers: { 'X-Requested-With': 'XMLHttpRequest' } });
    });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await loginForm().waitFor();
    expect(await page.locator('#login-reason').textContent()).toContain('Your session has ended');
    expect(new URL(page.url()).pathname).toBe('/agents');

    await logIn(ADMIN);
    await expect.poll(() => page.locator('table.agents tbody tr').count()).toBe(1);
    expect(new URL(page.url()).pathname).toBe('/agents');
    expect(await page.locator('h1').textContent()).toBe('Agents');
    await page.getByRole('button', { name: 'Log out' }).click();
    await loginForm().waitFor();
  });
});

describe('viewer mode', () => {
  test('a viewer sees no controls that change clusters, and may scan', async () => {
    await page.goto(`${server.baseUrl}/clusters`);
    await logIn(VIEWER);
    await expect.poll(() => page.locator('#user-role').textContent()).toBe('viewer');
    await expect.poll(() => page.getByRole('link', { name: 'login-e2e', exact: true }).count()).toBe(1);
    expect(await page.getByRole('link', { name: 'New cluster' }).count()).toBe(0);
    expect(await page.getByRole('link', { name: 'Edit login-e2e' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Delete cluster login-e2e' }).count()).toBe(0);

    // The topology (a scan) works; its edit link is not there.
    await page.getByRole('link', { name: 'Topology of login-e2e' }).click();
    await page.waitForSelector('[data-scan-state="done"]');
    expect(await page.getByRole('link', { name: 'Edit cluster' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForSelector('[data-scan-state="done"]');
    expect(agent.rules.length).toBeGreaterThanOrEqual(2);

    // The form's address opened directly says what the role does not allow.
    await page.goto(`${server.baseUrl}/clusters/${clusterId}/edit`);
    await expect.poll(() => page.locator('main').textContent()).toContain('You are not allowed to do this.');
    expect(await page.getByLabel('Name').count()).toBe(0);

    // A change asked for anyway (an old tab, a script in the page) gets the same words.
    const status = await page.evaluate(async (id) => {
      const res = await fetch(`/api/clusters/${id}`, { method: 'DELETE', headers: { 'X-Requested-With': 'XMLHttpRequest' } });
      return res.status;
    }, clusterId);
    expect(status).toBe(403);
  });
});
