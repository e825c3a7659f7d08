import { describe, expect, it, vi } from 'vitest';
import { emitLocal, invoke, listen, readEnvelope, setTransport, shellTransport, stubTransport } from '../src/bridge';

describe('readEnvelope', () => {
  it.each([
    ['{"ok":{"a":1}}', { ok: true, value: { a: 1 } }],
    ['{"ok":null}', { ok: true, value: null }],
    [{ ok: [1, 2] }, { ok: true, value: [1, 2] }],
    [{ ok: false }, { ok: true, value: false }],
    ['{"err":"設定の保存に失敗: x"}', { ok: false, error: '設定の保存に失敗: x' }],
    [{ err: '' }, { ok: false, error: '' }],
    ['not json', { ok: false, error: 'シェルからの応答が不正です' }],
    ['{"ok":1,"err":"x"}', { ok: false, error: 'シェルからの応答が不正です' }],
    ['{}', { ok: false, error: 'シェルからの応答が不正です' }],
    [null, { ok: false, error: 'シェルからの応答が不正です' }],
    ['[1]', { ok: false, error: 'シェルからの応答が不正です' }],
  ])('reads %j', (reply, expected) => {
    expect(readEnvelope(reply)).toEqual(expected);
  });
});

describe('invoke over the shell transport', () => {
  it('posts the command and its arguments and resolves with the value', async () => {
    const postMessage = vi.fn(async () => '{"ok":{"engine_ready":true}}');
    setTransport(shellTransport({ postMessage }));
    await expect(invoke('setup_status')).resolves.toEqual({ engine_ready: true });
    await expect(invoke('history_list', { query: '', limit: 200 })).resolves.toEqual({ engine_ready: true });
    expect(postMessage.mock.calls).toEqual([
      [{ cmd: 'setup_status', args: {} }],
      [{ cmd: 'history_list', args: { query: '', limit: 200 } }],
    ]);
  });

  it('rejects with the error text unchanged', async () => {
    setTransport(shellTransport({ postMessage: async () => ({ err: '履歴の読み込みに失敗: disk I/O error' }) }));
    await expect(invoke('history_list')).rejects.toBe('履歴の読み込みに失敗: disk I/O error');
  });

  it('rejects with the text of a refused message', async () => {
    setTransport(
      shellTransport({
        postMessage: async () => {
          throw new Error('Command shell:process_exit not allowed by ACL');
        },
      }),
    );
    await expect(invoke('shell:process_exit')).rejects.toBe('Command shell:process_exit not allowed by ACL');
  });

  it('uses the message handler the shell installs', async () => {
    const postMessage = vi.fn(() => Promise.resolve('{"ok":"v1.2.3"}'));
    window.webkit = { messageHandlers: { koru: { postMessage } } };
    try {
      setTransport(null);
      await expect(invoke('app_version')).resolves.toBe('v1.2.3');
      expect(postMessage).toHaveBeenCalledWith({ cmd: 'app_version', args: {} });
    } finally {
      delete window.webkit;
    }
  });
});

describe('stub transport', () => {
  it('answers from its handlers and records the calls', async () => {
    const stub = stubTransport({
      platform_warning: () => '',
      history_clear: () => undefined,
      history_delete: () => {
        throw '履歴の削除に失敗: locked';
      },
    });
    setTransport(stub);
    await expect(invoke('platform_warning')).resolves.toBe('');
    await expect(invoke('history_clear')).resolves.toBeNull();
    await expect(invoke('history_delete', { id: 3 })).rejects.toBe('履歴の削除に失敗: locked');
    await expect(invoke('nope')).rejects.toBe('unknown command: nope');
    expect(stub.calls.map((c) => c.cmd)).toEqual(['platform_warning', 'history_clear', 'history_delete', 'nope']);
  });
});

describe('listen', () => {
  it('delivers the parsed payload of every dispatch to each handler of that event', async () => {
    const seen: unknown[] = [];
    const un1 = await listen('status', (p) => seen.push(['a', p]));
    const un2 = await listen('status', (p) => seen.push(['b', p]));
    const un3 = await listen('cue', (p) => seen.push(['cue', p]));
    window.__koru!.dispatch('status', '"認識中…"');
    window.__koru!.dispatch('history-changed', 'null');
    window.__koru!.dispatch('cue', '"start"');
    un1();
    window.__koru!.dispatch('status', '""');
    un2();
    un3();
    window.__koru!.dispatch('status', '"x"');
    expect(seen).toEqual([['a', '認識中…'], ['b', '認識中…'], ['cue', 'start'], ['b', '']]);
  });

  it('takes a payload as data, never as script', async () => {
    const seen: unknown[] = [];
    const un = await listen('transcription', (p) => seen.push(p));
    const text = '"); alert(1); ("</script>';
    window.__koru!.dispatch('transcription', JSON.stringify(text));
    emitLocal('transcription', { nested: [1, 'two'] });
    un();
    expect(seen).toEqual([text, { nested: [1, 'two'] }]);
  });

  it('drops a payload that is not JSON and keeps serving', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    const un = await listen('audio-level', (p) => seen.push(p));
    window.__koru!.dispatch('audio-level', '0.1.2');
    window.__koru!.dispatch('audio-level', '0.25');
    un();
    expect(seen).toEqual([0.25]);
    expect(error).toHaveBeenCalledTimes(1);
  });

  it('keeps calling the other handlers when one throws', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    const un1 = await listen('status', () => {
      throw new Error('boom');
    });
    const un2 = await listen('status', (p) => seen.push(p));
    emitLocal('status', 'ok');
    un1();
    un2();
    expect(seen).toEqual(['ok']);
  });

  it('removes only its own subscription, also for the same handler twice', async () => {
    const handler = vi.fn();
    const un1 = await listen('status', handler);
    const un2 = await listen('status', handler);
    un1();
    un1();
    emitLocal('status', 'x');
    expect(handler).toHaveBeenCalledTimes(1);
    un2();
  });
});
