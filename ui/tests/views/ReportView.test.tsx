import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeTranslator } from '../../src/i18n';
import { ReportView } from '../../src/views/ReportView';
import { FakeCore } from '../support/fakeCore';
import { HEAVY_CASE_MS } from '../support/limits';

// Every case renders the whole report view with its diagnostics.
vi.setConfig({ testTimeout: HEAVY_CASE_MS });

const ja = makeTranslator('ja');

const DIAG = {
  app_version: '0.2.0',
  os: 'Debian GNU/Linux 12 (6.1.0)',
  cpu: 'CPU (8 cores)',
  memory_gb: 15,
  backend: '未設定',
  model: 'small',
  language: 'ja',
  microphone: '（未取得）',
  recent_events: ['report: 送信に失敗 x'],
};

const THANKS = '送信しました。ありがとうございます。';

afterEach(() => {
  vi.useRealTimers();
});

async function show(answers: Record<string, unknown> = {}) {
  const core = new FakeCore({ get_diagnostics: { value: DIAG }, submit_report: { value: THANKS }, ...(answers as object) });
  let result!: ReturnType<typeof render>;
  await act(async () => {
    result = render(<ReportView t={ja} />);
  });
  return { core, result };
}

function field(id: string) {
  return document.getElementById(id) as HTMLInputElement | HTMLTextAreaElement;
}

function sendButton() {
  return document.querySelector('.report-actions button.primary') as HTMLButtonElement;
}

function type(id: string, value: string) {
  fireEvent.change(field(id), { target: { value } });
}

async function click(el: Element) {
  await act(async () => {
    fireEvent.click(el);
  });
}

function submits(core: FakeCore) {
  return core.calls.filter((c) => c.cmd === 'submit_report').map((c) => c.args);
}

describe('ReportView form', () => {
  it('asks for the diagnostics once and shows the fields bound to their labels', async () => {
    const { core } = await show();
    expect(core.calls).toEqual([{ cmd: 'get_diagnostics', args: {} }]);
    expect(screen.getByLabelText(/何が起きましたか/).id).toBe('report-message');
    expect(document.querySelector('label[for="report-message"] .req')?.textContent).toBe('*');
    expect((field('report-message') as HTMLTextAreaElement).rows).toBe(5);
    expect((field('report-steps') as HTMLTextAreaElement).rows).toBe(3);
    expect(screen.getByLabelText('再現手順').id).toBe('report-steps');
    expect(screen.getByLabelText('メールアドレス（任意）').className).toBe('text-input wide');
    expect(field('report-email').placeholder).toBe(ja('report_email_ph'));
    const row = document.querySelector('.field.diag-field') as HTMLElement;
    expect(row.querySelector('.field-label')?.textContent).toBe('診断情報を添付');
    expect((row.querySelector('.switch input') as HTMLInputElement).checked).toBe(true);
    expect(document.querySelector('.panel.report > p:last-child')?.className).toBe('muted small privacy-note');
  });

  it.each([
    ['', true],
    ['   ', true],
    [' \n\t\u3000', true],
    ['x', false],
  ])('message %j: send disabled %s', async (message, disabled) => {
    await show();
    type('report-message', message);
    expect(sendButton().disabled).toBe(disabled);
  });

  it('opens the preview as indented JSON in the order received, or the loading note', async () => {
    const { core } = await show({ get_diagnostics: 'pending' });
    const toggleButton = () => document.querySelector('button.link-button') as HTMLButtonElement;
    expect(toggleButton().textContent).toBe('診断情報を表示');
    await click(toggleButton());
    expect(toggleButton().textContent).toBe('診断情報を隠す');
    expect(document.querySelector('pre.diag-dump')?.textContent).toBe('読み込み中…');
    await core.settle('get_diagnostics', { value: DIAG });
    expect(document.querySelector('pre.diag-dump')?.textContent).toBe(JSON.stringify(DIAG, null, 2));
    await click(toggleButton());
    expect(document.querySelector('pre.diag-dump')).toBeNull();
  });

  it('a failed diagnostics query is only logged; an open preview keeps the loading note', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await show({ get_diagnostics: { error: 'x' } });
    expect(error).toHaveBeenCalledWith('get_diagnostics:', 'x');
    await click(document.querySelector('button.link-button')!);
    expect(document.querySelector('pre.diag-dump')?.textContent).toBe('読み込み中…');
    expect(document.querySelector('p.error')).toBeNull();
  });

  it('the switch hides the preview and its button, and the preview state survives', async () => {
    await show();
    await click(document.querySelector('button.link-button')!);
    await click(screen.getByRole('checkbox', { name: '診断情報を添付' }));
    expect(document.querySelector('button.link-button')).toBeNull();
    expect(document.querySelector('pre.diag-dump')).toBeNull();
    await click(screen.getByRole('checkbox', { name: '診断情報を添付' }));
    expect(document.querySelector('pre.diag-dump')).not.toBeNull();
  });
});

describe('ReportView sending', () => {
  it('sends the texts as typed with one clock reading as stamp and createdAt', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 11, 16, 8, 4, 9, 250));
    const { core } = await show();
    type('report-message', '  録音が始まらない \n');
    type('report-steps', '');
    type('report-email', 'not an address');
    await click(screen.getByRole('checkbox', { name: '診断情報を添付' }));
    await click(sendButton());
    const now = new Date(2026, 11, 16, 8, 4, 9, 250);
    expect(submits(core)).toEqual([
      {
        report: { message: '  録音が始まらない \n', steps: '', email: 'not an address', include_diagnostics: false },
        stamp: '20261216-080409',
        createdAt: now.toISOString(),
      },
    ]);
    expect(Object.keys(submits(core)[0].report as object)).toEqual(['message', 'steps', 'email', 'include_diagnostics']);
    expect(now.toISOString()).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.250Z$/);
  });

  it('while sending the button reads the sending text and is disabled; success empties message and steps', async () => {
    const { core } = await show({ submit_report: 'pending' });
    type('report-message', 'msg');
    type('report-steps', 'steps');
    type('report-email', 'me@example.com');
    await click(sendButton());
    expect(sendButton().textContent).toBe('送信中…');
    expect(sendButton().disabled).toBe(true);
    await core.settle('submit_report', { value: THANKS });
    expect(document.querySelector('p.notice.small')?.textContent).toBe(THANKS);
    expect(field('report-message').value).toBe('');
    expect(field('report-steps').value).toBe('');
    expect(field('report-email').value).toBe('me@example.com');
    expect((screen.getByRole('checkbox', { name: '診断情報を添付' }) as HTMLInputElement).checked).toBe(true);
    expect(sendButton().textContent).toBe('送信');
  });

  it('a failure shows the core text and keeps the fields and an earlier notice', async () => {
    const { core } = await show();
    type('report-message', 'first');
    await click(sendButton());
    const failure = '送信できませんでした（サーバーに接続できません: timeout）。内容は手元に保存しました: /home/u/.koru/reports/report-x.json';
    core.answer('submit_report', { error: failure });
    type('report-message', 'second');
    type('report-steps', 'again');
    await click(sendButton());
    expect(document.querySelector('p.error.small')?.textContent).toBe(failure);
    expect(document.querySelector('p.notice.small')?.textContent).toBe(THANKS);
    expect(field('report-message').value).toBe('second');
    expect(field('report-steps').value).toBe('again');
    expect(sendButton().disabled).toBe(false);
    core.answer('submit_report', { value: THANKS });
    await click(sendButton());
    expect(document.querySelector('p.error')).toBeNull();
  });

  it('coming back to the tab starts afresh', async () => {
    const { result } = await show();
    type('report-message', 'half written');
    await click(document.querySelector('button.link-button')!);
    result.unmount();
    await show();
    expect(field('report-message').value).toBe('');
    expect((screen.getByRole('checkbox', { name: '診断情報を添付' }) as HTMLInputElement).checked).toBe(true);
    expect(document.querySelector('pre.diag-dump')).toBeNull();
  });
});
