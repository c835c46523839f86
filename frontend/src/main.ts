import { mount } from "svelte";
import App from "./App.svelte";
import { pickTransport } from "./lib/transport";
import { createStore } from "./lib/store.svelte";
import "./app.css";

// The main screen's faces start loading with the script rather than at its first layout.
for (const face of ['700 1em "Cinzel Decorative"', '600 1em "Cinzel Variable"', '1em "Inter Variable"', 'italic 500 1em "Cormorant Garamond"']) {
  void document.fonts?.load(face).catch(() => {});
}

const store = createStore(pickTransport());
const app = mount(App, { target: document.getElementById("app")!, props: { store } });
void store.init();

export default app;
