// The main window's three start-up queries. The page sends them as soon as its script
// runs, before React has rendered anything, so the core answers them while the page
// builds; the frame then takes the answers on its first mount. A frame mounted without
// them (a second mount, a test) sends its own.
import { invoke } from './bridge';

export interface StartupQueries {
  setup: Promise<unknown>;
  warning: Promise<unknown>;
  settings: Promise<unknown>;
}

let sent: StartupQueries | null = null;

function send(): StartupQueries {
  const queries = { setup: invoke('setup_status'), warning: invoke('platform_warning'), settings: invoke('get_settings') };
  // The frame attaches its own handlers later; a failure meanwhile is not unhandled.
  for (const p of Object.values(queries)) p.catch(() => undefined);
  return queries;
}

export function sendStartupQueries(): void {
  sent = send();
}

export function takeStartupQueries(): StartupQueries {
  const queries = sent ?? send();
  sent = null;
  return queries;
}
