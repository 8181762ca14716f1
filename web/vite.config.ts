import { defineConfig } from 'vitest/config';

// The bundle is served by morla-server at "/" with its files under "/assets/";
// every other path outside /api answers index.html, so asset URLs are absolute.
export default defineConfig({
  base: '/',
  build: {
    outDir: process.env.MORLA_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    sourcemap: false,
    reportCompressedSize: true,
    chunkSizeWarningLimit: 700,
  },
  server: {
    // `npm run dev` forwards the API to a locally running server.
    proxy: {
      '/api': process.env.MORLA_API || 'http://127.0.0.1:8080',
      '/workflows': process.env.MORLA_API || 'http://127.0.0.1:8080',
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
