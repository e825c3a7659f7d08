// The root of the page: the HUD window loads the page with the hash "#hud" exactly,
// every other address is the main window.
import { HudView } from './hud/HudView';
import { MainApp } from './MainApp';

export function AppRoot() {
  return window.location.hash === '#hud' ? <HudView /> : <MainApp />;
}
