// A stand-in for window.matchMedia that answers "(prefers-color-scheme: dark)" from a
// switch the test flips, and tells the listeners about each flip.
type Listener = (event: { matches: boolean }) => void;

let dark = false;
const listeners = new Set<Listener>();

export function installMatchMedia(prefersDark: boolean): void {
  dark = prefersDark;
  listeners.clear();
  window.matchMedia = ((query: string) => {
    const isDarkQuery = query === '(prefers-color-scheme: dark)';
    return {
      media: query,
      get matches() {
        return isDarkQuery && dark;
      },
      addEventListener: (_type: string, l: Listener) => {
        if (isDarkQuery) listeners.add(l);
      },
      removeEventListener: (_type: string, l: Listener) => {
        listeners.delete(l);
      },
      addListener: (l: Listener) => listeners.add(l),
      removeListener: (l: Listener) => listeners.delete(l),
      onchange: null,
      dispatchEvent: () => true,
    } as unknown as MediaQueryList;
  }) as typeof window.matchMedia;
}

export function setPrefersDark(value: boolean): void {
  dark = value;
  for (const l of [...listeners]) l({ matches: value });
}

export function mediaListenerCount(): number {
  return listeners.size;
}
