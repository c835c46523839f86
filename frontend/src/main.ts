import { mount } from "svelte";
import { pickTransport } from "./lib/transport";
import { createStore } from "./lib/store.svelte";
import "./app.css";

// The start-up calls go out before the views' larger script is compiled, so that the back end's answers and the
// compiling overlap.
const store = createStore(pickTransport());
void store.init();
// The main screen's faces start loading with the script rather than at its first layout.
for (const face of ['700 1em "Cinzel Decorative"', '600 1em "Cinzel Variable"', '1em "Inter Variable"', 'italic 500 1em "Cormorant Garamond"']) {
  void document.fonts?.load(face).catch(() => {});
}
const target = document.getElementById("app")!;
import("./App.svelte").then(
  ({ default: App }) => mount(App, { target, props: { store } }),
  (e: unknown) => {
    target.textContent = `The launcher's page could not be loaded: ${e instanceof Error ? e.message : String(e)}`;
  },
);
