import { mount } from "svelte";
import App from "./App.svelte";
import { pickTransport } from "./lib/transport";
import { createStore } from "./lib/store.svelte";
import "./app.css";

const store = createStore(pickTransport());
const app = mount(App, { target: document.getElementById("app")!, props: { store } });
void store.init();

export default app;
