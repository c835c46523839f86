// The main screen's lines in the server's own voice.
export const WORLD = "The Realm";
export const SERVER_LINE = "The Sundered Crown of the North";
export const TAGLINE = "Where old oaths still bind and the embers never sleep.";
export const PLAYERS = "souls";
export const GATES_SEALED = "The gates stand sealed";
export const NEWS_EYEBROW = "The herald's board";
export const NEWS_HEADING = "Tidings of the Realm";
export const NEWS_BROKEN = "The heralds' road lies broken.";
export const NEWS_SILENT = "No herald has ridden in yet.";
export const FAREWELL = "Walk in ember-light, wanderer. The realm keeps your place.";
export const INVITATION = "Speak your name at the gate to enter.";
export const SPLASH = "The gates of Orvessa are opening";

// Words that depend on the player's system ("linux/amd64", "windows/amd64", "darwin/arm64").
const systemOf = (platform: string | null | undefined) => (platform ?? "").split("/")[0];

/** The Java the launcher uses when the player names none, and the least a player's own Java must be. */
export const DEFAULT_JAVA = 21;

/** Where a Java of that major version usually lives on the player's system. */
export function javaPlaceholder(platform: string | null | undefined, major: number): string {
  switch (systemOf(platform)) {
    case "windows":
      return `C:\\Program Files\\Java\\jdk-${major}\\bin\\java.exe`;
    case "darwin":
      return `/Library/Java/JavaVirtualMachines/jdk-${major}.jdk/Contents/Home/bin/java`;
    default:
      return `/usr/lib/jvm/java-${major}-openjdk/bin/java`;
  }
}

/** The menu an installed launcher is added to. */
export function appMenu(platform: string | null | undefined): string {
  return systemOf(platform) === "windows" ? "the Start menu" : "the applications menu";
}
