// The home tab: the microphone pill (recording, the core's status line, or idle), how
// to dictate with the configured hotkey, the last recognised text and the tray note.
// Everything comes from the frame's state; the view calls no command.
import type { HomeViewProps } from './types';

// The hotkey as the hint names it: the two Alt keys get a readable name, every other
// key name is shown as stored.
export function hotkeyDisplayName(hotkey: string | undefined): string {
  const name = hotkey ?? 'AltRight';
  if (name === 'AltRight') return 'Right Alt';
  if (name === 'AltLeft') return 'Left Alt';
  return name;
}

export function HomeView({ recording, settings, lastText, status, trayHost, t }: HomeViewProps) {
  const hint = t('home_hint');
  const at = hint.indexOf('{key}');
  const before = at < 0 ? hint : hint.slice(0, at);
  let after = at < 0 ? '' : hint.slice(at + '{key}'.length);
  const second = after.indexOf('{key}');
  if (second >= 0) after = after.slice(0, second);

  const pill = recording ? t('home_recording') : status !== '' ? status : t('home_idle');

  return (
    <div className="panel home">
      <div className={recording ? 'mic on' : 'mic'}>{pill}</div>
      <p className="hint">
        {before}
        <kbd>{hotkeyDisplayName(settings?.hotkey)}</kbd>
        {after}
      </p>
      <div className="last card">
        <div className="last-label">{t('home_last')}</div>
        <div className="last-text">{lastText !== '' ? lastText : <span className="muted">{t('home_none')}</span>}</div>
      </div>
      <p className="muted small">{t(trayHost === false ? 'home_note_no_tray' : 'home_note_tray')}</p>
    </div>
  );
}
