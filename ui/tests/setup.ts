// Shared test set-up for the page tests: a fresh DOM and bridge after every test, a
// controllable colour-scheme preference, and a canvas without drawing (jsdom has
// none). Tests that run without a DOM (the build) skip all of it.
import { afterEach, beforeEach } from 'vitest';

if (typeof window !== 'undefined') {
  const { cleanup } = await import('@testing-library/react');
  const { setTransport } = await import('../src/bridge');
  const { installMatchMedia } = await import('./support/matchMedia');

  beforeEach(() => {
    installMatchMedia(false);
    HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
  });

  afterEach(() => {
    cleanup();
    setTransport(null);
    window.location.hash = '';
    document.documentElement.removeAttribute('data-theme');
  });
}
