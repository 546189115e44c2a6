import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The program embeds exactly: index.html, favicon.svg, one script, one style sheet and the two
// wordmarks. It serves them under a strict content policy, so nothing may be inlined.
export default defineConfig({
  plugins: [preact({ prerender: { enabled: false }, devToolsEnabled: false, prefreshEnabled: false })],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    target: 'es2022',
    outDir: process.env.TERVALON_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
});
