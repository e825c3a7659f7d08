// The about-and-updates box at the end of the settings tab: the running version, a
// check for a newer one and its installation through the shell's updater. The two
// service modules are loaded only when first needed.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import type { Translate } from '../i18n';
import type { Update } from './updater';

type Phase = 'idle' | 'checking' | 'found' | 'none' | 'installing';

declare global {
  interface Window {
    __koruUpdate?: Update;
  }
}

export function UpdateBox({ t }: { t: Translate }) {
  const [phase, setPhase] = useState<Phase>('idle');
  const [found, setFound] = useState('');
  const [error, setError] = useState('');
  const [current, setCurrent] = useState('');

  useEffect(() => {
    let alive = true;
    invoke<string>('app_version').then(
      (v) => {
        if (alive) setCurrent(String(v));
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  const check = async () => {
    setPhase('checking');
    setError('');
    try {
      const updater = await import('./updater');
      const update = await updater.check();
      if (update) {
        setFound(update.version);
        window.__koruUpdate = update;
        setPhase('found');
      } else {
        setPhase('none');
      }
    } catch (err) {
      setError(String(err));
      setPhase('idle');
    }
  };

  const install = async () => {
    setPhase('installing');
    setError('');
    try {
      const update = window.__koruUpdate;
      if (!update) throw new Error('no update');
      await update.downloadAndInstall();
      const proc = await import('./process');
      await proc.relaunch();
    } catch (err) {
      setError(String(err));
      setPhase('found');
    }
  };

  return (
    <div className="update-box">
      <div className="field-label">{t('update_title')}</div>
      {current !== '' && <div className="field-note">{`${t('update_current')} v${current}`}</div>}
      <div className="report-actions">
        {phase === 'found' || phase === 'installing' ? (
          <button className="primary" disabled={phase === 'installing'} onClick={install}>
            {phase === 'installing' ? t('update_installing') : `${t('update_install')} (v${found})`}
          </button>
        ) : (
          <button disabled={phase === 'checking'} onClick={check}>
            {phase === 'checking' ? t('update_checking') : t('update_check')}
          </button>
        )}
        {phase === 'none' && <span className="field-note">{t('update_latest')}</span>}
      </div>
      {error !== '' && <p className="error small">{error}</p>}
      <p className="field-note">{t('settings_free_note')}</p>
    </div>
  );
}
