import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';

vi.mock('../src/hud/HudView', () => ({ HudView: () => <div>hud view</div> }));
vi.mock('../src/MainApp', () => ({ MainApp: () => <div>main frame</div> }));

const { AppRoot } = await import('../src/AppRoot');

describe('AppRoot', () => {
  it.each([
    ['#hud', 'hud view'],
    ['', 'main frame'],
    ['#', 'main frame'],
    ['#HUD', 'main frame'],
    ['#Hud', 'main frame'],
    ['#hud2', 'main frame'],
    ['#hud/', 'main frame'],
    ['#home', 'main frame'],
  ])('hash %j shows the %s', (hash, expected) => {
    window.location.hash = hash;
    render(<AppRoot />);
    expect(screen.getByText(expected)).toBeTruthy();
  });
});
