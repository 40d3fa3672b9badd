/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import tailwindcss from '@tailwindcss/vite';

// The executable embeds exactly index.html, one module and one stylesheet, so the build
// must not emit anything else: no public folder, no source maps, no extra chunks.
export default defineConfig({
  publicDir: false,
  plugins: [tailwindcss()],
  oxc: {
    jsx: { runtime: 'automatic' },
  },
  build: {
    target: 'es2022',
    sourcemap: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
