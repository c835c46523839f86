import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

export default defineConfig({
  plugins: [svelte()],
  // Relative asset paths: the shell serves the page from a custom URI scheme,
  // the loopback shell from an HTTP root.
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One script and one style sheet; the shell embeds whatever lands in dist.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    target: "es2020",
  },
  // Make Svelte resolve its client runtime under Vitest so runes behave as in the page.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts"],
  },
});
