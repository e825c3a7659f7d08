// Time limits of the cases that render the whole main window (the frame and its views)
// or one of its large views, or wait on long chains of answers, module loads and
// display frames. About a second each on an idle machine, they take four times as long
// and more beside a load on every core, where Vitest's 5 s for one case and Testing
// Library's 1 s for a wait ran out. A file of such cases sets these at its top.
export const HEAVY_CASE_MS = 30_000;
export const HEAVY_WAIT_MS = 15_000;
