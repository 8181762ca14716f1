import { defineConfig } from 'vitest/config';

// End-to-end tests: the real morla-server with MariaDB, scripted agents and
// headless Chromium. One file at a time; each suite starts its own server.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 180_000,
    fileParallelism: false,
    sequence: { concurrent: false },
  },
});
