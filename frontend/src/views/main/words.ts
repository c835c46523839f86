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
