import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { playCue, playTone, renewAudio, resetAudioForTests } from '../../src/hud/cues';

// An audio context stand-in that records every node and the schedule given to it.
class FakeParam {
  events: Array<[string, number, number]> = [];
  setValueAtTime(v: number, t: number) {
    this.events.push(['set', v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.events.push(['linear', v, t]);
  }
  exponentialRampToValueAtTime(v: number, t: number) {
    this.events.push(['exponential', v, t]);
  }
}

interface Tone {
  type: string;
  frequency: FakeParam;
  gain: FakeParam;
  start: number;
  stop: number;
  wiring: string[];
  ended?: () => void;
}

class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  static failNext = 0;
  currentTime = 5;
  state = 'running';
  resumes = 0;
  suspends = 0;
  closes = 0;
  resumeAnswer: () => Promise<void> = () => Promise.reject(new Error('refused'));
  destination = { name: 'destination' };
  tones: Tone[] = [];

  constructor() {
    if (FakeAudioContext.failNext > 0) {
      FakeAudioContext.failNext--;
      throw new Error('no output device');
    }
    FakeAudioContext.made.push(this);
  }

  resume() {
    this.resumes++;
    return this.resumeAnswer();
  }

  close() {
    this.closes++;
    return Promise.resolve().then(() => {
      this.state = 'closed';
    });
  }

  suspend() {
    this.suspends++;
    return Promise.resolve().then(() => {
      this.state = 'suspended';
    });
  }

  // Every tone that has started reaches its end.
  endAll() {
    for (const tone of this.tones) {
      const ended = tone.ended;
      tone.ended = undefined;
      ended?.();
    }
  }

  createOscillator() {
    const tone: Tone = { type: '', frequency: new FakeParam(), gain: new FakeParam(), start: NaN, stop: NaN, wiring: [] };
    this.tones.push(tone);
    return {
      set type(v: string) {
        tone.type = v;
      },
      frequency: tone.frequency,
      connect: (node: { kind: string }) => tone.wiring.push(`osc->${node.kind}`),
      set onended(handler: () => void) {
        tone.ended = handler;
      },
      start: (t: number) => (tone.start = t),
      stop: (t: number) => (tone.stop = t),
    };
  }

  createGain() {
    const tone = this.tones.at(-1)!;
    return {
      kind: 'gain',
      gain: tone.gain,
      connect: (node: unknown) => tone.wiring.push(node === this.destination ? 'gain->destination' : 'gain->?'),
    };
  }
}

beforeEach(() => {
  FakeAudioContext.made = [];
  FakeAudioContext.failNext = 0;
  resetAudioForTests();
  (window as unknown as { AudioContext: unknown }).AudioContext = FakeAudioContext;
});

afterEach(() => {
  delete (window as unknown as { AudioContext?: unknown }).AudioContext;
  resetAudioForTests();
});

function schedule(tone: Tone) {
  const t0 = tone.start;
  return {
    frequency: tone.frequency.events[0][1],
    delay: Math.round((t0 - 5) * 1000),
    duration: Math.round((tone.gain.events[2][2] - t0) * 1000),
    peak: tone.gain.events[1][1],
  };
}

describe('playCue', () => {
  it.each([
    // [cue, tones as {frequency Hz, delay ms, duration ms, peak gain}]
    ['start', [{ frequency: 660, delay: 0, duration: 90, peak: 0.06 }, { frequency: 880, delay: 70, duration: 110, peak: 0.06 }]],
    ['stop', [{ frequency: 880, delay: 0, duration: 90, peak: 0.06 }, { frequency: 620, delay: 70, duration: 120, peak: 0.06 }]],
    ['cancel', [{ frequency: 320, delay: 0, duration: 150, peak: 0.054 }]],
    ['other', [{ frequency: 320, delay: 0, duration: 150, peak: 0.054 }]],
    ['', [{ frequency: 320, delay: 0, duration: 150, peak: 0.054 }]],
  ])('%j plays %j', (cue, tones) => {
    playCue(cue);
    const ctx = FakeAudioContext.made[0];
    const got = ctx.tones.map(schedule);
    expect(got.map(({ peak, ...rest }) => rest)).toEqual(tones.map(({ peak, ...rest }) => rest));
    got.forEach((g, i) => expect(g.peak).toBeCloseTo(tones[i].peak, 12));
  });

  it('overlaps the two tones of a pair by 20 ms', () => {
    playCue('start');
    const [first, second] = FakeAudioContext.made[0].tones;
    const firstEnd = first.gain.events[2][2];
    expect((firstEnd - second.start) * 1000).toBeCloseTo(20, 9);
  });
});

describe('playTone', () => {
  it('plays one enveloped sine tone from the delay on', () => {
    playTone(440, 200, 0.05, 30);
    const [tone] = FakeAudioContext.made[0].tones;
    const t0 = 5.03;
    const t1 = 5.23;
    expect(tone.type).toBe('sine');
    expect(tone.frequency.events).toEqual([['set', 440, t0]]);
    const [set, rise, fall] = tone.gain.events;
    expect(set).toEqual(['set', 0, t0]);
    expect(rise[0]).toBe('linear');
    expect(rise[1]).toBe(0.05);
    expect(rise[2]).toBeCloseTo(t0 + 0.012, 12);
    expect(fall[0]).toBe('exponential');
    expect(fall[1]).toBe(0.0001);
    expect(fall[2]).toBeCloseTo(t1, 12);
    expect(tone.start).toBeCloseTo(t0, 12);
    expect(tone.stop).toBeCloseTo(t1 + 0.02, 12);
    expect(tone.wiring).toEqual(['osc->gain', 'gain->destination']);
  });

  it('uses one context for the whole page and asks a suspended one to resume', async () => {
    playCue('start');
    const ctx = FakeAudioContext.made[0];
    ctx.state = 'suspended';
    playCue('stop');
    expect(FakeAudioContext.made).toHaveLength(1);
    expect(ctx.tones).toHaveLength(4);
    // each tone asks while the context stays suspended
    expect(ctx.resumes).toBe(2);
    await Promise.resolve();
  });

  it('suspends the context once the last tone has ended, and resumes it for the next cue', async () => {
    playCue('start');
    const ctx = FakeAudioContext.made[0];
    ctx.resumeAnswer = () => Promise.resolve().then(() => void (ctx.state = 'running'));
    ctx.tones[0].ended?.();
    expect(ctx.suspends).toBe(0); // the second tone still plays
    ctx.endAll();
    expect(ctx.suspends).toBe(1);
    await Promise.resolve();
    await Promise.resolve();
    expect(ctx.state).toBe('suspended');
    playCue('stop');
    expect(ctx.resumes).toBe(2);
    expect(ctx.tones).toHaveLength(4);
  });

  it('resumes a context whose suspension was still on its way when a cue came', async () => {
    playCue('cancel');
    const ctx = FakeAudioContext.made[0];
    ctx.resumeAnswer = () => Promise.resolve().then(() => void (ctx.state = 'running'));
    ctx.endAll();
    playCue('cancel'); // the context still says running: nothing to resume yet
    expect(ctx.resumes).toBe(0);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(ctx.resumes).toBe(1);
    expect(ctx.state).toBe('running');
    ctx.endAll();
    expect(ctx.suspends).toBe(2);
  });

  it('skips a tone when no context can be made and tries again at the next', () => {
    FakeAudioContext.failNext = 2;
    expect(() => playCue('stop')).not.toThrow();
    expect(FakeAudioContext.made).toHaveLength(0);
    FakeAudioContext.failNext = 1;
    playCue('start');
    expect(FakeAudioContext.made).toHaveLength(1);
    expect(FakeAudioContext.made[0].tones.map((t) => t.frequency.events[0][1])).toEqual([880]);
  });

  it('closes the context when the sound output changes and plays the next cue on a new one', async () => {
    renewAudio(); // nothing made yet: nothing to close
    expect(FakeAudioContext.made).toHaveLength(0);
    playCue('start');
    const old = FakeAudioContext.made[0];
    renewAudio();
    expect(old.closes).toBe(1);
    playCue('stop');
    expect(FakeAudioContext.made).toHaveLength(2);
    const fresh = FakeAudioContext.made[1];
    expect(fresh.tones.map((t) => t.frequency.events[0][1])).toEqual([880, 620]);
    // The closed context's tones ending neither suspend nor count against the new one.
    old.endAll();
    expect(old.suspends).toBe(0);
    fresh.tones[0].ended?.();
    expect(fresh.suspends).toBe(0);
    fresh.endAll();
    expect(fresh.suspends).toBe(1);
    await Promise.resolve();
  });

  it('is silent where the page has no audio at all', () => {
    delete (window as unknown as { AudioContext?: unknown }).AudioContext;
    expect(() => playCue('cancel')).not.toThrow();
  });
});
