// A stand-in for the core behind the bridge: each command answers from a table, or
// stays pending until the test settles it, and events go out the way the shell
// sends them.
import { act } from '@testing-library/react';
import { emitLocal, setTransport, type CommandArgs } from '../../src/bridge';

type Answer = { value: unknown } | { error: string } | 'pending';

interface Pending {
  cmd: string;
  args: CommandArgs;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export class FakeCore {
  calls: Array<{ cmd: string; args: CommandArgs }> = [];
  pending: Pending[] = [];
  private answers = new Map<string, Answer | ((args: CommandArgs) => Answer)>();

  constructor(answers: Record<string, Answer | ((args: CommandArgs) => Answer)> = {}) {
    for (const [cmd, a] of Object.entries(answers)) this.answers.set(cmd, a);
    setTransport({ call: (cmd, args) => this.call(cmd, args) });
  }

  answer(cmd: string, a: Answer | ((args: CommandArgs) => Answer)): void {
    this.answers.set(cmd, a);
  }

  private call(cmd: string, args: CommandArgs): Promise<unknown> {
    this.calls.push({ cmd, args });
    const entry = this.answers.get(cmd);
    const a = typeof entry === 'function' ? entry(args) : (entry ?? { error: `unknown command: ${cmd}` });
    if (a === 'pending') {
      return new Promise((resolve, reject) => this.pending.push({ cmd, args, resolve, reject }));
    }
    return 'error' in a ? Promise.reject(a.error) : Promise.resolve(a.value);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  // Settles the oldest pending call of that command.
  async settle(cmd: string, a: { value: unknown } | { error: string }): Promise<void> {
    const i = this.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}`);
    const [p] = this.pending.splice(i, 1);
    await act(async () => {
      if ('error' in a) p.reject(a.error);
      else p.resolve(a.value);
    });
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await act(async () => {
      emitLocal(event, payload);
    });
  }
}

export function settingsRecord(overrides: Record<string, unknown> = {}): Record<string, unknown> {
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
      presets: [],
      active_preset: 'tidy',
      system_prompt: '',
      api_key: '',
    },
    replacements: [],
    personal_learning: false,
    filler_removal: false,
    fillers: [],
    correction_hotkey: 'ControlRight',
    ...overrides,
  };
}

export const READY = {
  engine_ready: true,
  gpu_ready: false,
  gpu_pack_available: true,
  model_ready: true,
  model: 'small',
  installed_models: ['small'],
  platform: 'linux-x64',
};
