import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import NewsColumn from "./NewsColumn.svelte";
import { button, mountView, text, unmountAll } from "./test-kit";
import { deferred, fail, pack } from "../../lib/testing/fake-backend";
import type { NewsItem } from "../../lib/types";

afterEach(unmountAll);

const item = (over: Partial<NewsItem> = {}): NewsItem => ({
  title: "Season three is open",
  summary: "A new map.",
  url: "https://site.test/news/season-three",
  image: "",
  date: "2025-03-01",
  tag: "Update",
  ...over,
});

const cards = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>(".card:not(.placeholder)")];

describe("news column", () => {
  it("opens a linked card with OpenURL and leaves a card without link inert", async () => {
    const v = await mountView(NewsColumn, {
      News: () => [item(), item({ title: "Write to the staff", url: "", tag: "community", summary: "", date: "" })],
      OpenURL: () => null,
    });
    const [linked, inert] = cards(v.root);

    expect(linked.tagName).toBe("A");
    expect(linked.querySelector(".mark")).not.toBeNull();
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    linked.dispatchEvent(click);
    await v.settle();
    expect(click.defaultPrevented).toBe(true);
    expect(v.be.calls.filter((c) => c.name === "OpenURL").map((c) => c.args)).toEqual([
      ["https://site.test/news/season-three"],
    ]);

    expect(inert.tagName).toBe("ARTICLE");
    expect(inert.querySelector("a, button, [tabindex]")).toBeNull();
    expect(inert.querySelector(".mark")).toBeNull();
    expect(inert.querySelector(".summary")).toBeNull();
    expect(text(inert.querySelector(".meta"))).toBe("community");
    inert.click();
    await v.settle();
    expect(v.be.count("OpenURL")).toBe(1);
  });

  it.each([
    ["Update", "172"],
    ["LORE", "40"],
    ["событие", "265"],
    ["gossip", "300"],
  ])("gives a card tagged %j the hue %s", async (tag, hue) => {
    const v = await mountView(NewsColumn, { News: () => [item({ tag, url: "" })] });
    expect(cards(v.root)[0].style.getPropertyValue("--hue")).toBe(hue);
  });

  it("shows cover, meta, title and summary, staggers the cards and marks Cyrillic items Russian", async () => {
    const v = await mountView(NewsColumn, {
      News: () => [
        item({ image: "https://site.test/img/cover.png" }),
        item({
          title: "Совет гильдий",
          summary: "Собрание в субботу.",
          tag: "Гильдии",
          date: "2025-02-10",
        }),
        item({ date: "someday", image: "" }),
      ],
    });
    const [first, russian, third] = cards(v.root);
    expect(first.querySelector("img.cover")?.getAttribute("src")).toBe("https://site.test/img/cover.png");
    expect(first.querySelector(".ornament")).toBeNull();
    expect(text(first.querySelector(".meta"))).toBe("Update 1 Mar 2025");
    expect(text(first.querySelector("h3"))).toBe("Season three is open");
    expect(text(first.querySelector(".summary"))).toBe("A new map.");
    expect(first.hasAttribute("lang")).toBe(false);

    expect(russian.getAttribute("lang")).toBe("ru");
    expect(text(russian.querySelector(".date"))).toMatch(/^10 февр\.? 2025/);

    expect(third.querySelector("img")).toBeNull();
    expect(third.querySelector(".ornament")).not.toBeNull();
    expect(text(third.querySelector(".date"))).toBe("someday");
    expect(cards(v.root).map((c) => c.style.getPropertyValue("--i"))).toEqual(["0", "1", "2"]);
  });

  it("falls back to the ornament when a cover does not load", async () => {
    const v = await mountView(NewsColumn, { News: () => [item({ image: "https://site.test/img/gone.png" })] });
    v.root.querySelector("img.cover")!.dispatchEvent(new Event("error"));
    flushSync();
    expect(v.root.querySelector("img.cover")).toBeNull();
    expect(v.root.querySelector(".ornament")).not.toBeNull();
  });

  it("shows three placeholders while loading, then the error with a retry that loads again", async () => {
    const first = deferred<NewsItem[]>();
    const v = await mountView(NewsColumn, { News: () => first.promise }, { init: false });
    const loading = v.store.init();
    await v.settle();
    expect(v.root.querySelectorAll(".placeholder")).toHaveLength(3);
    expect(v.root.querySelector(".list")!.getAttribute("aria-busy")).toBe("true");

    first.reject(new Error("timeout"));
    await loading;
    await v.settle();
    expect(v.root.querySelectorAll(".placeholder")).toHaveLength(0);
    expect(text(v.root.querySelector(".quiet"))).toContain(
      "News could not be fetched from https://pack.test/news.json.",
    );

    v.be.handlers.News = () => [item()];
    button(v.root, "Try again").click();
    await v.settle();
    expect(cards(v.root)).toHaveLength(1);
  });

  it.each([
    ["the pack's news address", "https://pack.test/news.json"],
    ["the website when the pack names none", ""],
  ])("names %s when the news fail", async (_, newsURL) => {
    const v = await mountView(NewsColumn, { LoadPack: () => pack({ newsURL }), News: fail("unreachable") });
    expect(text(v.root.querySelector(".quiet"))).toContain(
      `News could not be fetched from ${newsURL || "the website"}.`,
    );
  });

  it("says where announcements appear when there are none", async () => {
    const v = await mountView(NewsColumn, { News: () => null });
    expect(cards(v.root)).toHaveLength(0);
    expect(text(v.root.querySelector(".quiet"))).toContain("Announcements posted on the website appear here.");
  });
});
