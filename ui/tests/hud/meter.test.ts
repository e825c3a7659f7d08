import { describe, expect, it } from 'vitest';
import {
  BAR_COUNT,
  drawBars,
  levelStep,
  meterFrame,
  newMeterState,
  resetTake,
  roundRectPath,
  type MeterContext,
} from '../../src/hud/meter';
import { RecordingContext } from '../support/recordingContext';

function stepAll(levels: number[]) {
  const state = newMeterState();
  for (const x of levels) levelStep(state, x);
  return state;
}

describe('level step', () => {
  it.each([
    // [levels of one take, expected newest target, expected peak]
    [[0], 0, 0.012],
    [[0.004], 0, 0.012],
    [[0.003], 0, 0.012],
    [[0.01], Math.pow(0.006 / 0.012, 0.45), 0.012],
    [[0.504], 1, 0.5],
    [[0.504, 0.104], Math.pow(0.1 / 0.485, 0.45), 0.485],
    [[1.5], 1, 1.496],
  ])('levels %j give target %f and peak %f', (levels, target, peak) => {
    const state = stepAll(levels);
    expect(state.targets.at(-1)).toBeCloseTo(target, 12);
    expect(state.peak).toBeCloseTo(peak, 12);
  });

  it('has the figures of a fresh peak and of a falling one', () => {
    expect(stepAll([0.01]).targets.at(-1)).toBeCloseTo(0.732, 3);
    expect(stepAll([0.504, 0.104]).targets.at(-1)).toBeCloseTo(0.491, 3);
  });

  it.each([
    // a steady level: from 0.016 the peak settles on it and bars reach full height
    [0.016, 1],
    [0.05, 1],
    [0.01, Math.pow(0.006 / 0.012, 0.45)],
    [0.014, Math.pow(0.01 / 0.012, 0.45)],
  ])('a steady level %f ends at target %f', (x, target) => {
    const state = stepAll(new Array(400).fill(x));
    expect(state.targets.at(-1)).toBeCloseTo(target, 6);
  });

  it('keeps 22 targets, newest on the right, the 23rd pushing out the oldest', () => {
    const levels = Array.from({ length: 23 }, (_, i) => (i === 0 ? 0.9 : 0));
    const state = newMeterState();
    for (let i = 0; i < 22; i++) levelStep(state, levels[i]);
    expect(state.targets).toHaveLength(BAR_COUNT);
    expect(state.targets[21]).toBe(0);
    levelStep(state, 0.504);
    expect(state.targets).toHaveLength(BAR_COUNT);
    expect(state.targets[21]).toBeGreaterThan(0);
  });

  it('ignores a level that is not a finite number', () => {
    const state = stepAll([0.2]);
    const before = { targets: [...state.targets], peak: state.peak };
    for (const bad of [NaN, Infinity, '0.3' as unknown as number, null as unknown as number]) levelStep(state, bad);
    expect(state.targets).toEqual(before.targets);
    expect(state.peak).toBe(before.peak);
  });

  it('the end of a take clears targets and peak but keeps the shown heights', () => {
    const state = stepAll([0.5, 0.5]);
    state.shown[21] = 0.8;
    resetTake(state);
    expect(state.targets).toEqual(new Array(22).fill(0));
    expect(state.peak).toBe(0.012);
    expect(state.shown[21]).toBe(0.8);
  });
});

describe('drawing', () => {
  const W = 100;
  const H = 20;
  const gap = (W - 22 * 2.4) / 23;

  it('clears, sets the gradient and glow, and draws 22 centred minimum bars at rest', () => {
    const ctx = new RecordingContext();
    drawBars(ctx as unknown as MeterContext, newMeterState(), W, H, 2);
    expect(ctx.transforms).toEqual([[2, 0, 0, 2, 0, 0]]);
    expect(ctx.clears).toEqual([[0, 0, W, H]]);
    expect(ctx.gradients).toEqual([
      {
        args: [0, 0, W, 0],
        stops: [
          [0, '#2E9BE6'],
          [0.5, '#22D3EE'],
          [1, '#2DD4BF'],
        ],
      },
    ]);
    expect(ctx.fills[0]).toMatchObject({ shadowColor: 'rgba(34, 211, 238, 0.55)', shadowBlur: 5 });
    expect(ctx.bars).toHaveLength(22);
    ctx.bars.forEach((bar, i) => {
      expect(bar.x).toBeCloseTo(gap + i * (2.4 + gap), 9);
      expect(bar.w).toBeCloseTo(2.4, 9);
      expect(bar.h).toBeCloseTo(2.4, 9);
      expect(bar.y).toBeCloseTo(10 - 1.2, 9);
      expect(bar.r).toBeCloseTo(1.2, 9);
    });
    expect(ctx.bars[21].x + 2.4 + gap).toBeCloseTo(W, 9);
  });

  it.each([
    // [shown before, target, shown after one frame]
    [0, 1, 0.55],
    [0.55, 1, 0.55 + 0.45 * 0.55],
    [1, 0, 0.8],
    [0.5, 0.5, 0.5],
    [0.8, 0.2, 0.8 - 0.6 * 0.2],
  ])('a bar shown at %f with target %f is drawn at %f', (shown, target, after) => {
    const state = newMeterState();
    state.shown[5] = shown;
    state.targets[5] = target;
    const ctx = new RecordingContext();
    drawBars(ctx as unknown as MeterContext, state, W, H, 1);
    expect(state.shown[5]).toBeCloseTo(after, 12);
    const height = Math.max(2.4, after * 0.95 * H);
    expect(ctx.bars[5].h).toBeCloseTo(height, 9);
    expect(ctx.bars[5].y).toBeCloseTo(H / 2 - height / 2, 9);
  });

  it('reads a missing target as 0', () => {
    const state = newMeterState();
    state.targets = [1];
    state.shown[3] = 1;
    const ctx = new RecordingContext();
    drawBars(ctx as unknown as MeterContext, state, W, H, 1);
    expect(state.shown[3]).toBeCloseTo(0.8, 12);
  });

  it('rounds a corner by at most half the side', () => {
    const ctx = new RecordingContext();
    ctx.beginPath();
    roundRectPath(ctx as unknown as MeterContext, 0, 0, 2.4, 1, 1.2);
    ctx.fill();
    expect(ctx.bars[0].r).toBe(0.5);
  });

  it('sizes the canvas to its displayed size at the pixel ratio, only when it differs', () => {
    const ctx = new RecordingContext();
    const canvas = document.createElement('canvas');
    Object.defineProperty(canvas, 'clientWidth', { value: 93.3 });
    Object.defineProperty(canvas, 'clientHeight', { value: 20 });
    canvas.getContext = (() => ctx) as never;
    let widthSets = 0;
    let width = 300;
    Object.defineProperty(canvas, 'width', {
      get: () => width,
      set: (v: number) => {
        widthSets++;
        width = v;
      },
    });
    meterFrame(canvas, newMeterState(), 1.5);
    expect([canvas.width, canvas.height]).toEqual([140, 30]);
    meterFrame(canvas, newMeterState(), 1.5);
    expect(widthSets).toBe(1);
    meterFrame(canvas, newMeterState(), 0);
    expect(canvas.width).toBe(93);
    expect(ctx.transforms.at(-1)).toEqual([1, 0, 0, 1, 0, 0]);
  });

  it('draws nothing without a canvas', () => {
    const state = newMeterState();
    state.targets[0] = 1;
    meterFrame(null, state, 1);
    expect(state.shown[0]).toBe(0);
  });
});
