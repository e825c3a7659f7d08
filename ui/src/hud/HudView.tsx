// The HUD window's page: a live level meter while a take is recorded, a spinner with
// the pipeline's status while it works, nothing otherwise; it also plays the cue
// sounds. It only listens to the core's events (and to the shell's "sound-output",
// after which the cues play on a new audio context). Once it listens it tells the
// shell so, event by event, and the shell hands it what it missed while it loaded: a
// take begun meanwhile is drawn at once. A status text that arrives while
// recording never starts the return-to-idle timer, so the meter stays for the whole
// take (a correction take shows its prompt then).
import { useEffect, useRef, useState } from 'react';
import { invoke, listen, type Unlisten } from '../bridge';
import { playCue, renewAudio } from './cues';
import { levelStep, meterFrame, newMeterState, resetTake } from './meter';

export type HudMode = 'idle' | 'rec' | 'busy';

export const RECOGNISING = '認識中…';
export const LONG_STATUS_TEXTS: readonly string[] = ['認識中…', 'AI整形中…'];
export const LONG_TIMER_MS = 120000;
export const SHORT_TIMER_MS = 3000;

export function HudView() {
  const [mode, setMode] = useState<HudMode>('idle');
  const [label, setLabel] = useState(RECOGNISING);
  const modeRef = useRef<HudMode>('idle');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const meter = useRef(newMeterState());
  const canvas = useRef<HTMLCanvasElement | null>(null);

  useEffect(() => {
    let alive = true;
    const switchTo = (next: HudMode) => {
      modeRef.current = next;
      setMode(next);
    };
    const cancelTimer = () => {
      if (timer.current !== null) {
        clearTimeout(timer.current);
        timer.current = null;
      }
    };
    const startTimer = (ms: number) => {
      cancelTimer();
      timer.current = setTimeout(() => {
        timer.current = null;
        switchTo('idle');
      }, ms);
    };

    const onRecording = (payload: unknown) => {
      if (payload === true) {
        cancelTimer();
        switchTo('rec');
      } else {
        resetTake(meter.current);
        setLabel(RECOGNISING);
        switchTo('busy');
        startTimer(LONG_TIMER_MS);
      }
    };
    const onStatus = (payload: unknown) => {
      const text = typeof payload === 'string' ? payload : '';
      if (text === '') {
        cancelTimer();
        if (modeRef.current !== 'rec') switchTo('idle');
        return;
      }
      setLabel(text);
      if (modeRef.current === 'rec') return;
      switchTo('busy');
      startTimer(LONG_STATUS_TEXTS.includes(text) ? LONG_TIMER_MS : SHORT_TIMER_MS);
    };
    const onCue = (payload: unknown) => playCue(typeof payload === 'string' ? payload : '');
    const onSoundOutput = () => renewAudio();
    const onLevel = (payload: unknown) => levelStep(meter.current, payload as number);

    const unlistens: Unlisten[] = [];
    const keep = (pending: Promise<Unlisten>) =>
      pending.then(
        (un) => {
          if (alive) unlistens.push(un);
          else
            try {
              un();
            } catch {
              /* ignored */
            }
        },
        () => undefined,
      );
    keep(listen('recording-changed', onRecording));
    keep(listen('status', onStatus));
    keep(listen('cue', onCue));
    keep(listen('audio-level', onLevel));
    keep(listen('sound-output', onSoundOutput));
    // Outside the shell the call fails, and there is nothing to miss.
    for (const event of ['recording-changed', 'status'])
      invoke('shell:event_listen', { event }).catch(() => undefined);

    document.body.classList.add('hud-body');
    return () => {
      alive = false;
      cancelTimer();
      for (const un of unlistens.splice(0)) {
        try {
          un();
        } catch {
          /* ignored */
        }
      }
      document.body.classList.remove('hud-body');
    };
  }, []);

  // The meter is drawn once per display frame while there is one. Without it (idle,
  // busy) a frame would draw nothing, so none is asked for: the page then does not
  // wake the web view sixty times a second while the engine works or nothing happens.
  // The shown heights stay as they were, and the next take's meter goes on from them.
  const metering = mode === 'rec';
  useEffect(() => {
    if (!metering) return;
    let frame = 0;
    const step = () => {
      meterFrame(canvas.current, meter.current, window.devicePixelRatio || 1);
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [metering]);

  if (mode === 'idle') return null;
  if (mode === 'busy') {
    return (
      <div className="hud">
        <div className="hud-spinner" />
        <div className="hud-label">{label}</div>
      </div>
    );
  }
  return (
    <div className="hud">
      <div className="hud-dot" />
      <canvas className="hud-canvas" ref={canvas} />
    </div>
  );
}
