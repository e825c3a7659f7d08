// Build and test configuration of the web UI. The build writes dist/index.html and
// exactly five files under dist/assets/: the main script, the style sheet, the logo
// and the two update modules that the main script loads on demand. Every name is
// the file's kind plus a content hash, so the shell can embed the set as it is.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  // The development server's address is part of the program's configuration
  // (src/config/app_config.h): always this port, or fail rather than move.
  server: { host: 'localhost', port: 1420, strictPort: true },
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    sourcemap: false,
    target: 'es2020',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? '';
          return name.endsWith('.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
  },
});
