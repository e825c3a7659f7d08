// The page side of the bridge to the desktop shell, used by every view and by the
// update modules. Commands go out through the WebKit script message handler "koru"
// and come back as one envelope, {"ok": value} or {"err": "text"}; events come in
// when the shell runs window.__koru.dispatch(name, payloadJsonText) in every view.
// Outside the shell (tests, a plain browser) a stub transport answers instead.
// Everything here runs on the page's one script thread.

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;
export type CommandArgs = Record<string, unknown>;

// A transport delivers one command and settles with the command's JSON value, or
// rejects with the command's error text (a string, unchanged).
export interface Transport {
  call(cmd: string, args: CommandArgs): Promise<unknown>;
}

interface KoruPageHooks {
  dispatch: (name: string, payload: string) => void;
  // set by the shell: false when no tray host shows the tray icon
  trayHost?: boolean;
}

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    __koru?: KoruPageHooks;
    webkit?: { messageHandlers?: { koru?: ScriptMessageHandler } };
  }
}

const MALFORMED_REPLY = 'シェルからの応答が不正です';

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// Reads the shell's envelope. The shell may hand it over as JSON text or as an
// object already; either way exactly one of "ok" and "err" must be there.
export function readEnvelope(reply: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  let envelope: unknown = reply;
  if (typeof reply === 'string') {
    try {
      envelope = JSON.parse(reply);
    } catch {
      return { ok: false, error: MALFORMED_REPLY };
    }
  }
  if (typeof envelope !== 'object' || envelope === null || Array.isArray(envelope)) {
    return { ok: false, error: MALFORMED_REPLY };
  }
  const record = envelope as Record<string, unknown>;
  const hasOk = Object.prototype.hasOwnProperty.call(record, 'ok');
  const hasErr = Object.prototype.hasOwnProperty.call(record, 'err');
  if (hasErr && !hasOk) {
    return { ok: false, error: typeof record.err === 'string' ? record.err : JSON.stringify(record.err) };
  }
  if (hasOk && !hasErr) return { ok: true, value: record.ok === undefined ? null : record.ok };
  return { ok: false, error: MALFORMED_REPLY };
}

// Settles with a command's value from what the shell's handler gave for it: a reply
// (or a promise of one) holding the envelope.
export async function shellReply(pending: unknown): Promise<unknown> {
  let reply: unknown;
  try {
    reply = await pending;
  } catch (reason) {
    throw errorText(reason);
  }
  const result = readEnvelope(reply);
  if (!result.ok) throw result.error;
  return result.value;
}

export function shellTransport(handler: ScriptMessageHandler): Transport {
  return {
    call(cmd, args) {
      let pending: unknown;
      try {
        pending = handler.postMessage({ cmd, args });
      } catch (reason) {
        return Promise.reject(errorText(reason));
      }
      return shellReply(pending);
    },
  };
}

// ---- events ---------------------------------------------------------------------

interface Subscription {
  handler: EventHandler;
}

const subscriptions = new Map<string, Set<Subscription>>();

// Called by the shell with the payload as JSON text; the text is parsed here, so a
// payload never becomes script.
function dispatch(name: string, payload: string): void {
  const subs = subscriptions.get(name);
  if (!subs || subs.size === 0) return;
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    console.error(`event ${name}: payload is not JSON`);
    return;
  }
  for (const sub of [...subs]) {
    if (!subs.has(sub)) continue;
    try {
      sub.handler(value);
    } catch (err) {
      console.error(`event ${name}:`, err);
    }
  }
}

function installPageHooks(): void {
  if (typeof window === 'undefined') return;
  const hooks = (window.__koru ?? {}) as KoruPageHooks;
  hooks.dispatch = dispatch;
  window.__koru = hooks;
}
installPageHooks();

export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  let subs = subscriptions.get(event);
  if (!subs) {
    subs = new Set();
    subscriptions.set(event, subs);
  }
  const sub: Subscription = { handler };
  subs.add(sub);
  const own = subs;
  return Promise.resolve(() => {
    own.delete(sub);
  });
}

// ---- commands ---------------------------------------------------------------------

let transport: Transport | null = null;

function currentTransport(): Transport {
  if (transport) return transport;
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.koru : undefined;
  transport = handler ? shellTransport(handler) : browserStub();
  return transport;
}

export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  let pending: Promise<unknown>;
  try {
    pending = currentTransport().call(cmd, args);
  } catch (reason) {
    return Promise.reject(errorText(reason));
  }
  return pending as Promise<T>;
}

export function setTransport(next: Transport | null): void {
  transport = next;
}

// Sends an event to this page's listeners the way the shell does (JSON text).
export function emitLocal(event: string, payload: unknown): void {
  dispatch(event, JSON.stringify(payload === undefined ? null : payload));
}

// ---- stub transport -----------------------------------------------------------------

export type StubHandler = (args: CommandArgs) => unknown;

// Answers commands from a table of handlers: a handler returns the value (or a
// promise of it) and throws the error text to fail. An unknown command fails the
// way the shell refuses one.
export function stubTransport(handlers: Record<string, StubHandler>): Transport & {
  calls: Array<{ cmd: string; args: CommandArgs }>;
} {
  const calls: Array<{ cmd: string; args: CommandArgs }> = [];
  return {
    calls,
    async call(cmd, args) {
      calls.push({ cmd, args });
      const handler = Object.prototype.hasOwnProperty.call(handlers, cmd) ? handlers[cmd] : undefined;
      if (!handler) throw `unknown command: ${cmd}`;
      try {
        const value = await handler(args);
        return value === undefined ? null : value;
      } catch (reason) {
        throw errorText(reason);
      }
    },
  };
}

// What a plain browser sees: a ready engine and model and the default settings, so
// the pages can be looked at without the program. Events can be sent from the
// console with window.__koru.dispatch(name, JSON.stringify(payload)).
function browserStub(): Transport {
  let settings: unknown = null;
  return stubTransport({
    get_settings: () => settings ?? (settings = viewingSettings()),
    update_settings: (args) => {
      settings = args.settings;
      emitLocal('settings-changed', settings);
      return null;
    },
    setup_status: () => ({
      engine_ready: true,
      gpu_ready: false,
      gpu_pack_available: true,
      model_ready: true,
      model: 'small',
      installed_models: ['small'],
      platform: 'linux-x64',
    }),
    platform_warning: () => '',
    app_version: () => '0.0.0',
    ai_catalog: () => [
      { id: 'openai', label: 'ChatGPT（OpenAI）', key_url: 'https://example.com/keys', models: [{ id: 'm1', label: 'Model 1' }] },
      { id: 'kie', label: 'KIE.ai', key_url: 'https://example.com/kie-signup', models: [{ id: 'k1', label: 'KIE Model 1' }] },
    ],
    model_catalog: () => [{ name: 'small', label: 'small（バランス・推奨）', size_mb: 466, installed: true }],
    history_list: () => [],
    get_diagnostics: () => ({ app_version: '0.0.0', os: 'browser', recent_events: [] }),
  });
}

function viewingSettings(): Record<string, unknown> {
  return {
    hotkey: 'AltRight',
    mode: 'hold',
    language: 'ja',
    model: 'small',
    dictionary: '',
    launch_at_login: false,
    theme: 'system',
    ui_language: 'ja',
    sound_feedback: true,
    auto_enter: false,
    restore_clipboard: true,
    ai: {
      enabled: false,
      provider: 'openai',
      base_url: '',
      model: '',
      presets: [
        { id: 'tidy', name: '整える（読みやすく）', prompt: '' },
        { id: 'organize', name: '整理する（要点を整理）', prompt: '' },
        { id: 'rewrite', name: 'リライト（自然な文章へ）', prompt: '' },
        { id: 'custom', name: 'カスタム', prompt: '' },
      ],
      active_preset: 'tidy',
      system_prompt: '',
      api_key: '',
    },
    replacements: [],
    personal_learning: false,
    filler_removal: false,
    fillers: [],
    correction_hotkey: 'ControlRight',
  };
}

// ---- shell-side resources ---------------------------------------------------------------

// A handle of something the shell keeps for the page (for example a found update);
// closing it lets the shell drop it.
export class Resource {
  constructor(readonly rid: number) {}

  async close(): Promise<void> {
    await invoke('shell:resource_close', { rid: this.rid });
  }
}
