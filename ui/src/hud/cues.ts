// The HUD's cue sounds: short enveloped sine tones on one audio context for the whole
// page, created at the first cue. No context (no output device, audio refused) means
// silence, and the next cue tries again. A running context renders silence all the
// time (in WebKitGTK a media pipeline with threads of its own, taking CPU from the
// engine while a take is recognised), so it is suspended once its last tone has ended;
// the next cue resumes it. When the sound output changes (a server or a device comes or
// goes: the shell says so with "sound-output"), the context is closed and the next cue
// makes a new one, since the old one may still lead to an output that is gone.

export const CUE_GAIN = 0.06;
export const CANCEL_GAIN = 0.9 * CUE_GAIN;
const ATTACK_S = 0.012;
const FLOOR_GAIN = 0.0001;
const STOP_TAIL_S = 0.02;

type AudioContextClass = new () => AudioContext;

let context: AudioContext | null = null;
let playing = 0; // tones started and not yet ended
let suspending = false;

// Suspends the context once no tone plays. A tone that comes while the suspension is
// still on its way resumes the context when it has been suspended.
function suspendWhenQuiet(ctx: AudioContext): void {
  if (playing > 0 || suspending || ctx !== context) return;
  try {
    suspending = true;
    ctx
      .suspend()
      .catch(() => undefined)
      .then(() => {
        suspending = false;
        if (playing > 0 && ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
      });
  } catch {
    suspending = false; // a context that cannot be suspended just keeps running
  }
}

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

// Closes the shared context, if there is one; the next tone makes a new one.
export function renewAudio(): void {
  const old = context;
  context = null;
  playing = 0;
  suspending = false;
  if (!old) return;
  try {
    void old.close().catch(() => undefined);
  } catch {
    /* a context that cannot be closed is left to itself */
  }
}

// For tests: forget the shared context so that the next tone makes a new one.
export function resetAudioForTests(): void {
  context = null;
  playing = 0;
  suspending = false;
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
    osc.onended = () => {
      if (ctx !== context) return; // a tone of a context closed since
      playing--;
      suspendWhenQuiet(ctx);
    };
    osc.start(t0);
    playing++;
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
