import { defineConfig } from "vite";

// The launcher serves these files from a fixed table of paths, so every output name is fixed
// (no content hashes) and nothing is inlined: each font and picture stays its own file.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.js",
        chunkFileNames: "assets/[name].js",
        // The one style sheet is named after the page's entry, like the script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index.css"
            : "assets/[name][extname]",
        inlineDynamicImports: true,
      },
    },
  },
});
