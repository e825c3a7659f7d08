import { act, render } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emitLocal, setTransport, stubTransport } from '../../src/bridge';
import { RecordingContext } from '../support/recordingContext';
import { HEAVY_CASE_MS } from '../support/limits';

// Cases run minutes of timers and display frames.
vi.setConfig({ testTimeout: HEAVY_CASE_MS });

const cues: string[] = [];
vi.mock('../../src/hud/cues', () => ({
  playCue: (name: string) => cues.push(name),
  renewAudio: () => cues.push('(new context)'),
}));

const { HudView } = await import('../../src/hud/HudView');

beforeEach(() => {
  cues.length = 0;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
});

afterEach(() => {
  vi.useRealTimers();
});

function send(event: string, payload: unknown) {
  act(() => emitLocal(event, payload));
}

function wait(ms: number) {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
}

async function mount() {
  let view!: ReturnType<typeof render>;
  await act(async () => {
    view = render(<HudView />);
  });
  return view;
}

// What the pill shows: idle (nothing), rec (dot and meter) or busy with its label.
function shown(container: HTMLElement): string {
  if (container.childElementCount === 0) return 'idle';
  if (container.querySelector('.hud > .hud-dot + canvas.hud-canvas')) return 'rec';
  const label = container.querySelector('.hud > .hud-spinner + .hud-label');
  return label ? `busy ${label.textContent}` : 'unknown';
}

type Step = [string, unknown] | ['wait', number];

describe('HudView', () => {
  it('starts empty, marks the body, and unmarks it when unmounted', async () => {
    const view = await mount();
    expect(shown(view.container)).toBe('idle');
    expect(document.body.classList.contains('hud-body')).toBe(true);
    view.unmount();
    expect(document.body.classList.contains('hud-body')).toBe(false);
    send('recording-changed', true);
  });

  it.each<[string, Step[], string]>([
    ['a take starts', [['recording-changed', true]], 'rec'],
    ['a take ends', [['recording-changed', true], ['recording-changed', false]], 'busy 認識中…'],
    ['the end of a take holds 120 s', [['recording-changed', false], ['wait', 119999]], 'busy 認識中…'],
    ['and then empties', [['recording-changed', false], ['wait', 120000]], 'idle'],
    ['recognising holds 120 s', [['status', '認識中…'], ['wait', 119999]], 'busy 認識中…'],
    ['formatting holds 120 s', [['status', 'AI整形中…'], ['wait', 119999]], 'busy AI整形中…'],
    ['formatting then empties', [['status', 'AI整形中…'], ['wait', 120000]], 'idle'],
    ['another text holds 3 s', [['status', 'whisper-cli 実行失敗: x'], ['wait', 2999]], 'busy whisper-cli 実行失敗: x'],
    ['another text then empties', [['status', 'whisper-cli 実行失敗: x'], ['wait', 3000]], 'idle'],
    ['a near text is not a long one', [['status', '認識中'], ['wait', 3000]], 'idle'],
    ['the correction worker gets 3 s', [['status', '訂正を認識中…'], ['wait', 3000]], 'idle'],
    ['an empty status while busy', [['status', 'x'], ['status', '']], 'idle'],
    ['an empty status cancels the timer', [['status', 'x'], ['status', ''], ['recording-changed', true], ['wait', 5000]], 'rec'],
    ['an empty status while recording', [['recording-changed', true], ['status', '']], 'rec'],
    ['a text while recording keeps the meter', [['recording-changed', true], ['status', '訂正モード：話してください（例:「ノーションを Notion に」）']], 'rec'],
    ['and starts no timer', [['recording-changed', true], ['status', '訂正モード'], ['wait', 200000]], 'rec'],
    ['nor the long one', [['recording-changed', true], ['status', 'AI整形中…'], ['wait', 200000]], 'rec'],
    ['the end of that take sets the label again', [['recording-changed', true], ['status', '訂正モード'], ['recording-changed', false]], 'busy 認識中…'],
    ['a new take while busy cancels the timer', [['status', 'x'], ['recording-changed', true], ['wait', 5000]], 'rec'],
    ['the earlier take finishing leaves the meter', [['recording-changed', false], ['recording-changed', true], ['status', ''], ['wait', 130000]], 'rec'],
    ['the same text twice restarts its timer', [['status', 'x'], ['wait', 2000], ['status', 'x'], ['wait', 2000]], 'busy x'],
    ['a restarted timer still runs out', [['status', 'x'], ['wait', 2000], ['status', 'x'], ['wait', 3000]], 'idle'],
    ['a short text after a long one shortens it', [['status', '認識中…'], ['status', '完了'], ['wait', 3000]], 'idle'],
    ['Esc during a take', [['recording-changed', true], ['recording-changed', false], ['status', ''], ['cue', 'cancel']], 'idle'],
  ])('%s', async (_name, steps, expected) => {
    const view = await mount();
    for (const step of steps) {
      if (step[0] === 'wait') wait(step[1] as number);
      else send(step[0], step[1]);
    }
    expect(shown(view.container)).toBe(expected);
  });

  it.each<[string, unknown, string]>([
    ['recording-changed', true, 'rec'],
    ['recording-changed', false, 'busy 認識中…'],
    ['status', 'AI整形中…', 'busy AI整形中…'],
  ])('once it listens, asks the shell for what it missed and shows the %s %j handed', async (event, payload, expected) => {
    const asked: unknown[] = [];
    setTransport(
      stubTransport({
        'shell:event_listen': (args) => {
          asked.push(args.event);
          if (args.event === event) emitLocal(event, payload);
          return null;
        },
      }),
    );
    const view = await mount();
    expect(asked).toEqual(['recording-changed', 'status']);
    expect(shown(view.container)).toBe(expected);
  });

  it('plays every cue it receives', async () => {
    await mount();
    for (const name of ['start', 'stop', 'cancel', 'odd']) send('cue', name);
    expect(cues).toEqual(['start', 'stop', 'cancel', 'odd']);
  });

  it('plays the cues after a change of the sound output on a new audio context', async () => {
    await mount();
    send('cue', 'start');
    send('sound-output', false);
    send('sound-output', true);
    send('cue', 'stop');
    expect(cues).toEqual(['start', '(new context)', '(new context)', 'stop']);
  });

  it('never renders for level events', async () => {
    let commits = 0;
    await act(async () => {
      render(
        <Profiler id="hud" onRender={() => commits++}>
          <HudView />
        </Profiler>,
      );
    });
    send('recording-changed', true);
    const before = commits;
    for (let i = 0; i < 30; i++) send('audio-level', 0.05);
    wait(500);
    expect(commits).toBe(before);
  });

  it('asks for display frames only while the meter is shown', async () => {
    await mount();
    const pending = () => vi.getTimerCount();
    expect(pending()).toBe(0);
    send('recording-changed', true);
    expect(pending()).toBe(1);
    act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(pending()).toBe(1); // each frame asks for the next
    send('recording-changed', false);
    expect(pending()).toBe(1); // the 120 s return-to-idle timer alone
    send('status', '認識中…');
    expect(pending()).toBe(1);
    send('status', '');
    expect(pending()).toBe(0);
  });

  it('draws the levels on the meter canvas at each frame, and clears them at the end of a take', async () => {
    const ctx = new RecordingContext();
    HTMLCanvasElement.prototype.getContext = (() => ctx) as never;
    Object.defineProperty(HTMLCanvasElement.prototype, 'clientWidth', { configurable: true, value: 100 });
    Object.defineProperty(HTMLCanvasElement.prototype, 'clientHeight', { configurable: true, value: 20 });
    try {
      await mount();
      send('recording-changed', true);
      send('audio-level', 0.5);
      ctx.bars = [];
      act(() => {
        vi.advanceTimersToNextFrame();
      });
      expect(ctx.bars).toHaveLength(22);
      expect(ctx.bars[21].h).toBeCloseTo(0.55 * 0.95 * 20, 9);
      expect(ctx.bars[0].h).toBeCloseTo(2.4, 9);
      send('recording-changed', false);
      send('recording-changed', true);
      ctx.bars = [];
      act(() => {
        vi.advanceTimersToNextFrame();
      });
      // the shown height falls toward the cleared target
      expect(ctx.bars[21].h).toBeCloseTo(0.55 * 0.8 * 0.95 * 20, 9);
    } finally {
      delete (HTMLCanvasElement.prototype as unknown as Record<string, unknown>).clientWidth;
      delete (HTMLCanvasElement.prototype as unknown as Record<string, unknown>).clientHeight;
    }
  });
});
