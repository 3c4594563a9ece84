// Builds the single-page app into the folder that the daemon embeds. Asset names carry a hex
// content hash as a dot-separated part ("main.3fa29c1b.js"): the daemon's static handler gives
// such names a long cache lifetime and everything else a revalidating one.
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: process.env.VANDRELLE_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsDir: 'assets',
    // The daemon serves every file gzip-compressed; a report of sizes is not needed at build time.
    reportCompressedSize: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        hashCharacters: 'hex',
        entryFileNames: 'assets/[name].[hash].js',
        chunkFileNames: 'assets/[name].[hash].js',
        assetFileNames: 'assets/[name].[hash][extname]',
      },
    },
  },
});
