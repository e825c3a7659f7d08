// The HUD's cue sounds: short enveloped sine tones on one audio context for the whole
// page, created at the first cue. No context (no output device, audio refused) means
// silence, and the next cue tries again.

export const CUE_GAIN = 0.06;
export const CANCEL_GAIN = 0.9 * CUE_GAIN;
const ATTACK_S = 0.012;
const FLOOR_GAIN = 0.0001;
const STOP_TAIL_S = 0.02;

type AudioContextClass = new () => AudioContext;

let context: AudioContext | null = null;

function audioContextClass(): AudioContextClass | undefined {
  if (typeof window === 'undefined') return undefined;
  const w = window as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
  return w.AudioContext ?? w.webkitAudioContext;
}

function sharedContext(): AudioContext | null {
  if (!context) {
    const Ctor = audioContextClass();
    if (!Ctor) return null;
    try {
      context = new Ctor();
    } catch {
      return null;
    }
  }
  if (context.state === 'suspended') {
    try {
      void context.resume().catch(() => undefined);
    } catch {
      /* a refused resume leaves the tones silent */
    }
  }
  return context;
}

// For tests: forget the shared context so that the next tone makes a new one.
export function resetAudioForTests(): void {
  context = null;
}

export function playTone(frequency: number, durationMs: number, peak: number, delayMs = 0): void {
  const ctx = sharedContext();
  if (!ctx) return;
  try {
    const t0 = ctx.currentTime + delayMs / 1000;
    const t1 = t0 + durationMs / 1000;
    const osc = ctx.createOscillator();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(frequency, t0);
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0, t0);
    gain.gain.linearRampToValueAtTime(peak, t0 + ATTACK_S);
    gain.gain.exponentialRampToValueAtTime(FLOOR_GAIN, t1);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t0);
    osc.stop(t1 + STOP_TAIL_S);
  } catch {
    /* a tone that cannot be built is skipped */
  }
}

export function playCue(name: string): void {
  if (name === 'start') {
    playTone(660, 90, CUE_GAIN);
    playTone(880, 110, CUE_GAIN, 70);
  } else if (name === 'stop') {
    playTone(880, 90, CUE_GAIN);
    playTone(620, 120, CUE_GAIN, 70);
  } else {
    playTone(320, 150, CANCEL_GAIN);
  }
}
