import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { defineConfig, type Plugin } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

const here = path.dirname(fileURLToPath(import.meta.url));

// The background pictures are painted by scripts/pictures.mjs rather than kept in the repository. Paint them before
// anything imports them: when one is missing, or older than the script that paints it. One process per picture.
function pictures(): Plugin {
  const script = path.join(here, "scripts/pictures.mjs");
  const out = path.join(here, "src/assets/generated");
  const names = ["peaks", "aurora", "chapter-house"];
  return {
    name: "orvessa-pictures",
    async buildStart() {
      const painted = fs.statSync(script).mtimeMs;
      const stale = names.filter((n) => {
        const file = path.join(out, `${n}.jpg`);
        return !fs.existsSync(file) || fs.statSync(file).mtimeMs < painted;
      });
      if (stale.length === 0) return;
      const run = promisify(execFile);
      await Promise.all(stale.map((n) => run(process.execPath, [script, out, n])));
    },
  };
}

export default defineConfig({
  plugins: [pictures(), svelte()],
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
