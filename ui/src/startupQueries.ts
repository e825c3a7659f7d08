// The main window's three start-up queries. In the shell, a script in the page's head
// sends them while the page is still being read (window.__koruEarlyReplies); else the
// main script sends them as soon as it runs, before React has rendered anything. Either
// way the core answers them while the page builds, and the frame takes the answers on
// its first mount. A frame mounted without them (a second mount, a test) sends its own.
import { invoke, shellReply } from './bridge';

declare global {
  interface Window {
    // the raw replies of the queries the page's head sent, by command
    __koruEarlyReplies?: Record<string, Promise<unknown>>;
  }
}

export interface StartupQueries {
  setup: Promise<unknown>;
  warning: Promise<unknown>;
  settings: Promise<unknown>;
}

let sent: StartupQueries | null = null;

// The replies the page's head has for its queries, taken once.
function takeEarlyReplies(): Record<string, Promise<unknown>> {
  if (typeof window === 'undefined') return {};
  const early = window.__koruEarlyReplies ?? {};
  delete window.__koruEarlyReplies;
  return early;
}

function send(): StartupQueries {
  const early = takeEarlyReplies();
  const query = (cmd: string) => {
    const reply = early[cmd] as Promise<unknown> | undefined;
    return reply ? shellReply(reply) : invoke(cmd);
  };
  const queries = { setup: query('setup_status'), warning: query('platform_warning'), settings: query('get_settings') };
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
