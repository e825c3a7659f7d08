// The colour-theme rule of the main window: "light" and "dark" are taken as they are;
// anything else resolves from the system's colour-scheme preference, and only
// "system" (or no settings yet) keeps following that preference. Called by MainApp;
// the HUD page never applies it.
import { useEffect } from 'react';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function darkQuery(): MediaQueryList | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null;
  try {
    return window.matchMedia(DARK_QUERY);
  } catch {
    return null;
  }
}

export function resolveTheme(theme: string | null | undefined, prefersDark: boolean): 'light' | 'dark' {
  if (theme === 'light' || theme === 'dark') return theme;
  return prefersDark ? 'dark' : 'light';
}

export function applyTheme(theme: string | null | undefined): void {
  useEffect(() => {
    const query = darkQuery();
    const apply = () => {
      document.documentElement.setAttribute('data-theme', resolveTheme(theme, query?.matches ?? false));
    };
    apply();
    const follows = theme === 'system' || theme === null || theme === undefined;
    if (!follows || !query) return undefined;
    query.addEventListener('change', apply);
    return () => query.removeEventListener('change', apply);
  }, [theme]);
}
