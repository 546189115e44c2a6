import { defineConfig } from 'vite';
import path from 'node:path';

// The harness page drives the command layer directly in the browser, through the real bridge client.
export default defineConfig({
  root: path.resolve(import.meta.dirname),
  base: '/',
  build: {
    outDir: process.env.TERVALON_UI_OUT ?? path.resolve(import.meta.dirname, '../../.test-build/pages/harness'),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
});
