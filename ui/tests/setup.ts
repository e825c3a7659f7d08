// Shared test set-up: a fresh DOM and bridge after every test, a controllable
// colour-scheme preference, and a canvas without drawing (jsdom has none).
import { cleanup } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';
import { setTransport } from '../src/bridge';
import { installMatchMedia } from './support/matchMedia';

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
