// A 2D context stand-in that records what the meter draws: the transform, the clear,
// the gradient, the glow, and one rectangle per filled bar (from the path's corners).
export interface Bar {
  x: number;
  y: number;
  w: number;
  h: number;
  r: number;
}

export class RecordingContext {
  transforms: number[][] = [];
  clears: number[][] = [];
  gradients: Array<{ args: number[]; stops: Array<[number, string]> }> = [];
  fillStyle: unknown = '';
  shadowColor = '';
  shadowBlur = 0;
  bars: Bar[] = [];
  fills: Array<{ fillStyle: unknown; shadowColor: string; shadowBlur: number }> = [];
  private path: { start?: [number, number]; arcs: number[][] } = { arcs: [] };

  setTransform(...m: number[]) {
    this.transforms.push(m);
  }
  clearRect(...a: number[]) {
    this.clears.push(a);
  }
  createLinearGradient(...args: number[]) {
    const g = { args, stops: [] as Array<[number, string]> };
    this.gradients.push(g);
    return { addColorStop: (o: number, c: string) => g.stops.push([o, c]) } as unknown as CanvasGradient;
  }
  beginPath() {
    this.path = { arcs: [] };
  }
  moveTo(x: number, y: number) {
    this.path.start = [x, y];
  }
  arcTo(...a: number[]) {
    this.path.arcs.push(a);
  }
  closePath() {}
  fill() {
    const [sx, sy] = this.path.start ?? [0, 0];
    const first = this.path.arcs[0];
    const r = first[4];
    // moveTo(x + r, y); arcTo(x + w, y, x + w, y + h, r)
    const x = sx - r;
    this.bars.push({ x, y: sy, w: first[0] - x, h: first[3] - sy, r });
    this.fills.push({ fillStyle: this.fillStyle, shadowColor: this.shadowColor, shadowBlur: this.shadowBlur });
  }
}
