// The report tab: what happened (required), how to reproduce it, a reply address and
// whether to attach the diagnostics record, which can be looked at before sending.
// The core stores the report and sends it; the view adds the time stamps and shows
// the core's answer.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge';
import type { Report } from '../coreRecords';
import { createdAtText, failureText, fileStamp } from '../timeStamps';
import { SettingRow, ToggleSwitch } from './controls';
import type { TextOnlyViewProps } from './types';

export function ReportView({ t }: TextOnlyViewProps) {
  const [message, setMessage] = useState('');
  const [steps, setSteps] = useState('');
  const [email, setEmail] = useState('');
  const [includeDiagnostics, setIncludeDiagnostics] = useState(true);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [diagnostics, setDiagnostics] = useState<unknown>(null);
  const [notice, setNotice] = useState('');
  const [error, setError] = useState('');
  const [sending, setSending] = useState(false);

  useEffect(() => {
    let alive = true;
    invoke('get_diagnostics').then(
      (d) => {
        if (alive) setDiagnostics(d);
      },
      (err) => console.error('get_diagnostics:', err),
    );
    return () => {
      alive = false;
    };
  }, []);

  const blank = message.trim() === '';

  const send = async () => {
    if (blank || sending) return;
    setSending(true);
    setError('');
    const now = new Date();
    const report: Report = { message, steps, email, include_diagnostics: includeDiagnostics };
    try {
      const reply = await invoke<string>('submit_report', {
        report,
        stamp: fileStamp(now),
        createdAt: createdAtText(now),
      });
      setNotice(String(reply));
      setMessage('');
      setSteps('');
    } catch (err) {
      setError(failureText(err));
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="panel report">
      <p className="muted small">{t('report_intro')}</p>
      <label className="form-label" htmlFor="report-message">
        {t('report_what')} <span className="req">*</span>
      </label>
      <textarea
        id="report-message"
        className="text-area"
        rows={5}
        placeholder={t('report_what_ph')}
        value={message}
        onChange={(e) => setMessage(e.target.value)}
      />
      <label className="form-label" htmlFor="report-steps">
        {t('report_steps')}
      </label>
      <textarea
        id="report-steps"
        className="text-area"
        rows={3}
        placeholder={t('report_steps_ph')}
        value={steps}
        onChange={(e) => setSteps(e.target.value)}
      />
      <label className="form-label" htmlFor="report-email">
        {t('report_email')}
      </label>
      <input
        id="report-email"
        type="email"
        className="text-input wide"
        placeholder={t('report_email_ph')}
        value={email}
        onChange={(e) => setEmail(e.target.value)}
      />
      <SettingRow className="diag-field" label={t('report_attach')} note={t('report_attach_note')}>
        <ToggleSwitch label={t('report_attach')} checked={includeDiagnostics} onChange={setIncludeDiagnostics} />
      </SettingRow>
      {includeDiagnostics && (
        <>
          <button className="link-button" onClick={() => setPreviewOpen((open) => !open)}>
            {previewOpen ? t('report_hide_diag') : t('report_show_diag')}
          </button>
          {previewOpen && (
            <pre className="diag-dump">{diagnostics === null ? t('loading') : JSON.stringify(diagnostics, null, 2)}</pre>
          )}
        </>
      )}
      <div className="report-actions">
        <button className="primary" disabled={blank || sending} onClick={send}>
          {sending ? t('report_sending') : t('report_send')}
        </button>
      </div>
      {notice !== '' && <p className="notice small">{notice}</p>}
      {error !== '' && <p className="error small">{error}</p>}
      <p className="muted small privacy-note">{t('report_privacy')}</p>
    </div>
  );
}
