// The setup tab: fetch the speech engine (and optionally its GPU add-on) and a speech
// model, with the progress of a running download and the core's error text. After
// every successful load that finds the engine and the configured model ready, the
// main window is sent back to the home tab.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge';
import type { DownloadProgress, ModelInfo } from '../coreRecords';
import type { SetupStatus } from '../settings';
import { failureText } from '../timeStamps';
import type { SetupViewProps } from './types';

// Bytes as whole megabytes (MiB), halves rounded up.
export function megabytes(bytes: number): number {
  return Math.round(bytes / 1024 / 1024);
}

export function SetupView({ t, onReady }: SetupViewProps) {
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;

  // A load keeps going after the tab is left: a download finished meanwhile still
  // brings the main window back home once everything is ready.
  const load = useCallback(async () => {
    try {
      const [s, list] = await Promise.all([invoke<SetupStatus>('setup_status'), invoke<ModelInfo[]>('model_catalog')]);
      setStatus(s);
      setModels(Array.isArray(list) ? list : []);
      if (s && s.engine_ready && s.model_ready) onReadyRef.current();
    } catch (err) {
      setError(failureText(err));
    }
  }, []);

  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | null = null;
    listen('download-progress', (p) => {
      if (typeof p === 'object' && p !== null) setProgress(p as DownloadProgress);
    }).then(
      (un) => {
        if (ended) un();
        else unlisten = un;
      },
      () => undefined,
    );
    void load();
    return () => {
      ended = true;
      if (unlisten) {
        try {
          unlisten();
        } catch {
          /* ignored */
        }
      }
    };
  }, [load]);

  const run = async (cmd: string, args: Record<string, unknown>) => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      await invoke(cmd, args);
      setProgress(null);
      await load();
    } catch (err) {
      setError(failureText(err));
    } finally {
      setBusy(false);
    }
  };

  if (!status) return <p className="muted">{t('loading')}</p>;

  const engineNote = status.engine_ready
    ? status.gpu_ready
      ? t('setup_engine_gpu_ready')
      : t('setup_engine_cpu_ready')
    : t('setup_engine_note');

  return (
    <div className="panel setup">
      <h2 className="setup-title">{t('setup_title')}</h2>
      <p className="muted small">{t('setup_intro')}</p>

      <div className="setup-step card">
        <div className="setup-step-head">
          <span className={status.engine_ready ? 'badge ok' : 'badge'}>{status.engine_ready ? '✓' : '1'}</span>
          <div>
            <div className="setup-step-title">{t('setup_engine')}</div>
            <div className="field-note">{engineNote}</div>
          </div>
        </div>
        {!status.engine_ready && (
          <div className="setup-actions">
            <button className="primary" disabled={busy} onClick={() => run('download_engine', { gpu: false })}>
              {t('setup_get_cpu')}
            </button>
          </div>
        )}
        {status.engine_ready && status.gpu_pack_available && !status.gpu_ready && (
          <div className="setup-actions">
            <button disabled={busy} onClick={() => run('download_engine', { gpu: true })}>
              {t('setup_get_gpu')}
            </button>
            <span className="field-note">{t('setup_gpu_note')}</span>
          </div>
        )}
      </div>

      <div className="setup-step card">
        <div className="setup-step-head">
          <span className={status.model_ready ? 'badge ok' : 'badge'}>{status.model_ready ? '✓' : '2'}</span>
          <div>
            <div className="setup-step-title">{t('setup_model')}</div>
            <div className="field-note">{t('setup_model_note')}</div>
          </div>
        </div>
        <ul className="model-list">
          {models.map((m) => (
            <li key={m.name}>
              <span className="model-label">{m.label}</span>
              <span className="field-note">{`約 ${m.size_mb} MB`}</span>
              {m.installed ? (
                <span className="tag">{t('setup_installed')}</span>
              ) : (
                <button disabled={busy} onClick={() => run('download_model', { model: m.name })}>
                  {t('setup_download')}
                </button>
              )}
            </li>
          ))}
        </ul>
      </div>

      {progress && (
        <div className="progress-box card">
          <div className="progress-label">
            {`${progress.label} — ${progress.percent}%`}
            {progress.total > 0 && (
              <span className="field-note">{`${megabytes(progress.received)} / ${megabytes(progress.total)} MB`}</span>
            )}
          </div>
          <div className="progress-track">
            <div className="progress-bar" style={{ width: `${progress.percent}%` }} />
          </div>
        </div>
      )}
      {error !== '' && <p className="error small">{error}</p>}
      <p className="muted small privacy-note">{t('setup_license_note')}</p>
    </div>
  );
}
