import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import UpdateDialog from "./UpdateDialog.svelte";
import { button, click, mountPanel, press, unmountAll } from "./testing";
import { bootstrap, deferred, fail, noUpdate } from "../../lib/testing/fake-backend";
import type { LauncherUpdate } from "../../lib/types";

afterEach(unmountAll);

const available = (over: Partial<LauncherUpdate> = {}): LauncherUpdate => ({
  ...noUpdate,
  available: true,
  version: "1.4.0",
  size: 12_345_678,
  url: "https://pack.test/launcher/orvessa-launcher-1.4.0.exe",
  canApply: true,
  ...over,
});

const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const text = () => dialog()?.textContent?.replace(/\s+/g, " ").trim() ?? "";

describe("update dialog", () => {
  it("describes an update that can be applied and applies it", async () => {
    const started = deferred();
    const { be, store } = await mountPanel(UpdateDialog, {
      CheckLauncherUpdate: () => available(),
      UpdateLauncher: () => started.promise,
    });
    expect(dialog()?.getAttribute("aria-modal")).toBe("true");
    expect(dialog()!.querySelector("b")?.textContent).toBe("1.4.0");
    expect(text()).toContain(
      "Version 1.4.0 (12 MB) replaces 1.3.1. " +
        "The launcher downloads it, verifies it against the server's checksum and restarts itself.",
    );
    expect(button(dialog()!, "Download it")).toBeUndefined();
    click(button(dialog()!, "Update and restart"));
    expect(be.count("UpdateLauncher")).toBe(1);
    // In progress: no buttons, a bar and the download line.
    expect(dialog()!.querySelectorAll(".buttons button")).toHaveLength(0);
    expect(text()).toContain("Downloading 0 B of 12 MB0%");

    store.updateProgress = {
      phase: "downloading",
      fraction: 0.5,
      doneBytes: 6_172_839,
      totalBytes: 12_345_678,
      message: "",
    };
    flushSync();
    expect(text()).toContain("Downloading 6.2 MB of 12 MB50%");
    expect(dialog()!.querySelector<HTMLElement>(".bar-fill")!.style.width).toBe("50%");
    store.updateProgress = { phase: "downloading", fraction: 0.3, doneBytes: 300, totalBytes: 0, message: "" };
    flushSync();
    expect(dialog()!.querySelector(".status .progress-line")?.textContent?.trim()).toBe("Downloading30%");
    store.updateProgress = { phase: "installing", fraction: 1, doneBytes: 1, totalBytes: 1, message: "" };
    flushSync();
    expect(text()).toContain("Verified · putting the new launcher in place");
    expect(dialog()!.querySelector<HTMLElement>(".bar-fill")!.style.width).toBe("100%");
    press("Escape");
    expect(dialog()).not.toBeNull();
    store.updateProgress = { phase: "restarting", fraction: 1, doneBytes: 1, totalBytes: 1, message: "" };
    flushSync();
    expect(text()).toContain("Restarting");
  });

  it("offers the download when the update cannot be applied in place", async () => {
    const { be, settled } = await mountPanel(UpdateDialog, {
      CheckLauncherUpdate: () => available({ canApply: false, reason: "Development builds do not update themselves." }),
      OpenURL: () => null,
    });
    expect(text()).toContain("Version 1.4.0 (12 MB) replaces 1.3.1.");
    expect(text()).not.toContain("restarts itself");
    expect(text()).toContain("Development builds do not update themselves.");
    expect(button(dialog()!, "Update and restart")).toBeUndefined();
    click(button(dialog()!, "Download it"));
    await settled();
    const opened = be.calls.find((c) => c.name === "OpenURL")?.args;
    expect(opened).toEqual(["https://pack.test/launcher/orvessa-launcher-1.4.0.exe"]);
    expect(be.count("UpdateLauncher")).toBe(0);
  });

  it.each(["running", "preparing"] as const)("will not restart while the game is %s, and says why", async (phase) => {
    const { store } = await mountPanel(UpdateDialog, {
      GetBootstrap: () => bootstrap({ state: { phase, message: "", exitCode: 0 } }),
      CheckLauncherUpdate: () => available({ size: 0 }),
    });
    expect(text()).toContain("Version 1.4.0 replaces 1.3.1.");
    expect(button(dialog()!, "Update and restart")!.disabled).toBe(true);
    expect(text()).toContain("Finish the install or close the game first; the launcher has to restart to update.");
    store.game = { phase: "idle", message: "", exitCode: 0 };
    flushSync();
    expect(button(dialog()!, "Update and restart")!.disabled).toBe(false);
    expect(text()).not.toContain("Finish the install");
  });

  it("after a failure shows the message, Close and Try again", async () => {
    const { be, store, settled } = await mountPanel(UpdateDialog, {
      CheckLauncherUpdate: () => available(),
      UpdateLauncher: fail("launcher update: sha512 mismatch"),
    });
    click(button(dialog()!, "Update and restart"));
    await settled();
    expect(dialog()!.querySelector(".err")?.textContent).toBe("launcher update: sha512 mismatch");
    click(button(dialog()!, "Try again"));
    await settled();
    expect(be.count("UpdateLauncher")).toBe(2);
    click(button(dialog()!, "Close"));
    expect(dialog()).toBeNull();
    expect(store.updateProgress).toBeNull();
  });

  it("Later and Escape put it away until asked again", async () => {
    const { store } = await mountPanel(UpdateDialog, { CheckLauncherUpdate: () => available() });
    click(button(dialog()!, "Later"));
    expect(dialog()).toBeNull();
    store.updatePrompt = true;
    flushSync();
    expect(dialog()).not.toBeNull();
    press("Escape");
    expect(dialog()).toBeNull();
  });
});
