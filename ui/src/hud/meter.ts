// The HUD's level meter: 22 bars that scroll left by one per "audio-level" event,
// scaled against a slowly falling running peak, and drawn smoothed once per display
// frame. Level events change only this state; the frame loop alone draws it.

export const BAR_COUNT = 22;
export const NOISE_OFFSET = 0.004;
export const PEAK_DECAY = 0.97;
export const PEAK_FLOOR = 0.012;
export const LEVEL_EXPONENT = 0.45;
export const RISE_FACTOR = 0.55;
export const FALL_FACTOR = 0.2;
export const BAR_WIDTH = 2.4;
export const HEIGHT_SCALE = 0.95;
export const BAR_RADIUS = 1.2;
export const GRADIENT_STOPS: ReadonlyArray<readonly [number, string]> = [
  [0, '#2E9BE6'],
  [0.5, '#22D3EE'],
  [1, '#2DD4BF'],
];
export const GLOW_COLOR = 'rgba(34, 211, 238, 0.55)';
export const GLOW_BLUR = 5;

export interface MeterState {
  targets: number[]; // oldest first, at most BAR_COUNT
  shown: number[]; // smoothed heights last drawn, as fractions of the usable height
  peak: number;
}

export function newMeterState(): MeterState {
  return { targets: new Array(BAR_COUNT).fill(0), shown: new Array(BAR_COUNT).fill(0), peak: PEAK_FLOOR };
}

export function levelStep(state: MeterState, x: number): void {
  // The core sends a number; anything else would turn the peak into NaN for good.
  if (typeof x !== 'number' || !Number.isFinite(x)) return;
  const d = Math.max(0, x - NOISE_OFFSET);
  state.peak = Math.max(d, state.peak * PEAK_DECAY, PEAK_FLOOR);
  const v = Math.min(1, Math.pow(d / state.peak, LEVEL_EXPONENT));
  state.targets.push(v);
  while (state.targets.length > BAR_COUNT) state.targets.shift();
}

// The end of a take; the shown heights are kept, so the next take starts from them.
export function resetTake(state: MeterState): void {
  state.targets = new Array(BAR_COUNT).fill(0);
  state.peak = PEAK_FLOOR;
}

export type MeterContext = Pick<
  CanvasRenderingContext2D,
  | 'setTransform'
  | 'clearRect'
  | 'createLinearGradient'
  | 'beginPath'
  | 'moveTo'
  | 'arcTo'
  | 'closePath'
  | 'fill'
> & {
  fillStyle: string | CanvasGradient | CanvasPattern;
  shadowColor: string;
  shadowBlur: number;
};

export function roundRectPath(ctx: MeterContext, x: number, y: number, w: number, h: number, r: number): void {
  const rr = Math.min(r, w / 2, h / 2);
  ctx.moveTo(x + rr, y);
  ctx.arcTo(x + w, y, x + w, y + h, rr);
  ctx.arcTo(x + w, y + h, x, y + h, rr);
  ctx.arcTo(x, y + h, x, y, rr);
  ctx.arcTo(x, y, x + w, y, rr);
  ctx.closePath();
}

// Draws one frame in CSS pixels (w by h) at the device pixel ratio r, advancing the
// smoothed heights by one frame.
export function drawBars(ctx: MeterContext, state: MeterState, w: number, h: number, r: number): void {
  ctx.setTransform(r, 0, 0, r, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const gradient = ctx.createLinearGradient(0, 0, w, 0);
  for (const [offset, color] of GRADIENT_STOPS) gradient.addColorStop(offset, color);
  ctx.fillStyle = gradient;
  ctx.shadowColor = GLOW_COLOR;
  ctx.shadowBlur = GLOW_BLUR;
  const b = BAR_WIDTH;
  const g = (w - BAR_COUNT * b) / (BAR_COUNT + 1);
  const c = h / 2;
  for (let i = 0; i < BAR_COUNT; i++) {
    const t = state.targets[i] ?? 0;
    const s = state.shown[i] ?? 0;
    const next = s + (t - s) * (t > s ? RISE_FACTOR : FALL_FACTOR);
    state.shown[i] = next;
    const barHeight = Math.max(BAR_WIDTH, next * HEIGHT_SCALE * h);
    const x = g + i * (b + g);
    const y = c - barHeight / 2;
    ctx.beginPath();
    roundRectPath(ctx, x, y, b, barHeight, BAR_RADIUS);
    ctx.fill();
  }
}

// One step of the frame loop for the meter canvas (none outside recording).
export function meterFrame(canvas: HTMLCanvasElement | null, state: MeterState, dpr: number): void {
  if (!canvas) return;
  const r = dpr > 0 && Number.isFinite(dpr) ? dpr : 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  const pw = Math.round(w * r);
  const ph = Math.round(h * r);
  if (canvas.width !== pw) canvas.width = pw;
  if (canvas.height !== ph) canvas.height = ph;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  drawBars(ctx, state, w, h, r);
}
