// The main window's frame: title bar with brand and status pill, the platform-warning
// bar, the five tabs and the view of the current tab. At start it asks the core for
// the setup state, the platform warning and the settings (all at once, none waiting
// for another) and follows the recording state, the status line, the last
// transcription and the core's own settings changes.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { invoke, listen, type Unlisten } from './bridge';
import { makeTranslator } from './i18n';
import logoUrl from './assets/logo.png';
import { isSettingsRecord, type SetupStatus } from './settings';
import { useSettingsCopy } from './settingsCopy';
import { StatusPill } from './StatusPill';
import { takeStartupQueries } from './startupQueries';
import { applyTheme } from './theme';
import { HistoryView } from './views/HistoryView';
import { HomeView } from './views/HomeView';
import { ReportView } from './views/ReportView';
import { SettingsView } from './views/SettingsView';
import { SetupView } from './views/SetupView';

export const TABS = ['home', 'settings', 'history', 'report', 'setup'] as const;
export type Tab = (typeof TABS)[number];

function logFailure(cmd: string) {
  return (err: unknown) => console.error(`${cmd}:`, err);
}

// Subscribes and gives back one function that ends every subscription once it has
// resolved; failures on either side are ignored.
function subscribeAll(pairs: Array<[string, (payload: unknown) => void]>): () => void {
  let ended = false;
  const unlistens: Unlisten[] = [];
  for (const [event, handler] of pairs) {
    listen(event, handler).then(
      (un) => {
        if (ended) {
          try {
            un();
          } catch {
            /* ignored */
          }
        } else {
          unlistens.push(un);
        }
      },
      () => undefined,
    );
  }
  return () => {
    ended = true;
    for (const un of unlistens.splice(0)) {
      try {
        un();
      } catch {
        /* ignored */
      }
    }
  };
}

// False only when the shell has found no tray to show the icon in.
function readTrayHost(): boolean {
  return typeof window === 'undefined' || window.__koru?.trayHost !== false;
}

export function MainApp() {
  const [tab, setTab] = useState<Tab>('home');
  const [recording, setRecording] = useState(false);
  const [lastText, setLastText] = useState('');
  const [status, setStatus] = useState('');
  const [platformWarning, setPlatformWarning] = useState('');
  const [trayHost, setTrayHost] = useState(readTrayHost);
  const copy = useSettingsCopy();
  const { settings, loaded, announced, saved, save } = copy;

  const uiLanguage = settings?.ui_language;
  const t = useMemo(() => makeTranslator(uiLanguage), [uiLanguage]);

  applyTheme(settings?.theme);

  useEffect(() => {
    let alive = true;
    const queries = takeStartupQueries();
    (queries.setup as Promise<SetupStatus>).then((s) => {
      if (alive && s && (s.engine_ready === false || s.model_ready === false)) setTab('setup');
    }, logFailure('setup_status'));
    queries.warning.then((w) => {
      if (alive) setPlatformWarning(typeof w === 'string' ? w : '');
    }, logFailure('platform_warning'));
    queries.settings.then((s) => {
      if (alive && isSettingsRecord(s)) loaded(s);
    }, logFailure('get_settings'));
    const end = subscribeAll([
      ['tray-host', (p) => setTrayHost(p !== false)],
      ['recording-changed', (p) => setRecording(p === true)],
      [
        'transcription',
        (p) => {
          setLastText(typeof p === 'string' ? p : '');
          setStatus('');
        },
      ],
      ['status', (p) => setStatus(typeof p === 'string' ? p : '')],
      [
        'settings-changed',
        (p) => {
          if (isSettingsRecord(p)) announced(p);
        },
      ],
    ]);
    // The shell sets the flag before the page's script runs and again with each change
    // (then also sending "tray-host"); read it after subscribing, so no change is missed.
    setTrayHost(readTrayHost());
    return () => {
      alive = false;
      end();
    };
  }, [loaded, announced]);

  const openPrivacySettings = useCallback(() => {
    invoke('open_privacy_settings', { which: 'input-monitoring' }).catch(() => undefined);
  }, []);
  const selectHome = useCallback(() => setTab('home'), []);

  let view;
  switch (tab) {
    case 'home':
      view = (
        <HomeView recording={recording} settings={settings} lastText={lastText} status={status} trayHost={trayHost} t={t} />
      );
      break;
    case 'settings':
      view = <SettingsView settings={settings} t={t} onSaved={saved} saveSettings={save} />;
      break;
    case 'history':
      view = <HistoryView t={t} />;
      break;
    case 'report':
      view = <ReportView t={t} />;
      break;
    case 'setup':
      view = <SetupView t={t} onReady={selectHome} />;
      break;
  }

  return (
    <div className="app">
      <header className="titlebar">
        <div className="brand">
          <img className="brand-mark" src={logoUrl} alt="" width={26} height={26} />
          KORU
        </div>
        <StatusPill recording={recording} t={t} />
      </header>
      {platformWarning !== '' && (
        <div className="platform-warning">
          {platformWarning}{' '}
          <button className="link" onClick={openPrivacySettings}>
            {t('platform_open_settings')}
          </button>
        </div>
      )}
      <nav className="tabs">
        {TABS.map((name) => (
          <button key={name} className={name === tab ? 'active' : undefined} onClick={() => setTab(name)}>
            {t(`tab_${name}`)}
          </button>
        ))}
      </nav>
      <main className="content">{view}</main>
    </div>
  );
}
