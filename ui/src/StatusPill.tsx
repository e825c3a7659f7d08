// The recording pill at the right of the main window's title bar.
import type { Translate } from './i18n';

export function StatusPill({ recording, t }: { recording: boolean; t: Translate }) {
  return (
    <div className={recording ? 'status rec' : 'status'}>
      <span className="dot" />
      {recording ? t('status_recording') : t('status_idle')}
    </div>
  );
}
