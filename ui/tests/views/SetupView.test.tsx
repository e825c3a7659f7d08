import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ModelInfo } from '../../src/coreRecords';
import { makeTranslator } from '../../src/i18n';
import { megabytes, SetupView } from '../../src/views/SetupView';
import { FakeCore } from '../support/fakeCore';

const ja = makeTranslator('ja');

const FRESH = {
  engine_ready: false,
  gpu_ready: false,
  gpu_pack_available: true,
  model_ready: false,
  model: 'small',
  installed_models: [],
  platform: 'linux-x64',
};

function catalog(installed: string[] = []): ModelInfo[] {
  return [
    ['base', 'base（速い・粗い）', 148],
    ['small', 'small（バランス・推奨）', 466],
    ['medium', 'medium（重い・高精度）', 1500],
    ['large-v3-turbo', 'large-v3-turbo（高精度・実用的な速さ）', 1620],
    ['large-v3', 'large-v3（最高精度・重い）', 3100],
  ].map(([name, label, size_mb]) => ({ name: name as string, label: label as string, size_mb: size_mb as number, installed: installed.includes(name as string) }));
}

const ENGINE_MISSING = 'この環境向けのエンジン配布物はありません。scripts/install-engine でエンジンを導入してください';

async function show(answers: Record<string, unknown> = {}) {
  const core = new FakeCore({ setup_status: { value: FRESH }, model_catalog: { value: catalog() }, ...(answers as object) });
  const onReady = vi.fn();
  let result!: ReturnType<typeof render>;
  await act(async () => {
    result = render(<SetupView t={ja} onReady={onReady} />);
  });
  return { core, onReady, result };
}

async function click(el: Element) {
  await act(async () => {
    fireEvent.click(el);
  });
}

function step(n: number) {
  return document.querySelectorAll('.setup-step.card')[n] as HTMLElement;
}

function downloadButtons(): HTMLButtonElement[] {
  return [...document.querySelectorAll('.panel.setup button')] as HTMLButtonElement[];
}

describe('SetupView load', () => {
  it('asks for status and catalogue together and shows the loading line until both answer', async () => {
    const { core } = await show({ setup_status: 'pending', model_catalog: 'pending' });
    expect(core.commands()).toEqual(['setup_status', 'model_catalog']);
    expect(document.body.textContent).toBe('読み込み中…');
    await core.settle('model_catalog', { value: catalog() });
    expect(document.querySelector('.panel.setup')).toBeNull();
    await core.settle('setup_status', { value: FRESH });
    expect(document.querySelector('.panel.setup')).not.toBeNull();
  });

  it('a failed first load keeps the loading line and shows no error', async () => {
    await show({ setup_status: { error: 'x' } });
    expect(document.body.textContent).toBe('読み込み中…');
  });

  it.each([
    // [engine, gpu, badge, note, actions]
    [false, false, '1', 'setup_engine_note', ['setup_get_cpu']],
    [true, false, '✓', 'setup_engine_cpu_ready', ['setup_get_gpu']],
    [true, true, '✓', 'setup_engine_gpu_ready', []],
  ])('engine ready %s, gpu %s: badge %s, note %s', async (engine, gpu, badge, note, actions) => {
    await show({ setup_status: { value: { ...FRESH, engine_ready: engine, gpu_ready: gpu } } });
    const card = step(0);
    const b = card.querySelector('.setup-step-head .badge') as HTMLElement;
    expect(b.textContent).toBe(badge);
    expect(b.className).toBe(engine ? 'badge ok' : 'badge');
    expect(card.querySelector('.setup-step-title')?.textContent).toBe('音声認識エンジン');
    expect(card.querySelector('.setup-step-head .field-note')?.textContent).toBe(ja(note));
    expect([...card.querySelectorAll('.setup-actions button')].map((x) => x.textContent)).toEqual(actions.map(ja));
    if (!engine) expect(card.querySelector('.setup-actions button')?.className).toBe('primary');
    if (engine && !gpu) expect(card.querySelector('.setup-actions .field-note')?.textContent).toBe(ja('setup_gpu_note'));
  });

  it('lists the models in catalogue order with sizes, a tag for installed ones and a button for the rest', async () => {
    await show({
      setup_status: { value: { ...FRESH, engine_ready: true, model: 'medium', installed_models: ['small'] } },
      model_catalog: { value: catalog(['small']) },
    });
    const rows = [...step(1).querySelectorAll('.model-list > li')];
    expect(rows.map((r) => r.querySelector('.model-label')?.textContent)).toEqual(catalog().map((m) => m.label));
    expect(rows.map((r) => r.querySelector('.field-note')?.textContent)).toEqual(['約 148 MB', '約 466 MB', '約 1500 MB', '約 1620 MB', '約 3100 MB']);
    expect(rows[1].querySelector('.tag')?.textContent).toBe('インストール済み');
    expect(rows[1].querySelector('button')).toBeNull();
    expect(rows[0].querySelector('button')?.textContent).toBe('ダウンロード');
    expect(step(1).querySelector('.badge')?.textContent).toBe('2');
    expect(document.querySelector('.panel.setup > p:last-child')?.className).toBe('muted small privacy-note');
  });

  it('everything ready: the first load sends the window home', async () => {
    const { onReady } = await show({ setup_status: { value: { ...FRESH, engine_ready: true, model_ready: true } } });
    expect(onReady).toHaveBeenCalledTimes(1);
  });
});

describe('SetupView downloads', () => {
  it('shows progress, disables every button while it runs, then reloads and goes home', async () => {
    const { core, onReady } = await show({
      setup_status: { value: { ...FRESH, engine_ready: true } },
      download_model: 'pending',
    });
    await click(screen.getAllByText('ダウンロード')[1]);
    expect(core.calls.at(-1)).toEqual({ cmd: 'download_model', args: { model: 'small' } });
    expect(downloadButtons().every((b) => b.disabled)).toBe(true);
    await core.emit('download-progress', { kind: 'model', label: 'small', received: 205520896, total: 488636416, percent: 42 });
    const box = document.querySelector('.progress-box.card') as HTMLElement;
    expect(box.querySelector('.progress-label')?.firstChild?.textContent).toBe('small — 42%');
    expect(box.querySelector('.progress-label .field-note')?.textContent).toBe('196 / 466 MB');
    expect((box.querySelector('.progress-track > .progress-bar') as HTMLElement).style.width).toBe('42%');
    core.answer('setup_status', { value: { ...FRESH, engine_ready: true, model_ready: true, installed_models: ['small'] } });
    core.answer('model_catalog', { value: catalog(['small']) });
    await core.settle('download_model', { value: null });
    expect(document.querySelector('.progress-box')).toBeNull();
    expect(core.commands().slice(-2)).toEqual(['setup_status', 'model_catalog']);
    expect(onReady).toHaveBeenCalledTimes(1);
    expect(downloadButtons().every((b) => !b.disabled)).toBe(true);
  });

  it.each([
    // [received, total, percent, label line, MB note]
    [0, 0, 0, 'CPU版 — 0%', null],
    [1572864, 3145728, 50, 'CPU版 — 50%', '2 / 3 MB'],
    [1048575, 1048576, 99, 'CPU版 — 99%', '1 / 1 MB'],
    [0, 1048576, 0, 'CPU版 — 0%', '0 / 1 MB'],
  ])('progress %d of %d bytes', async (received, total, percent, line, note) => {
    const { core } = await show({ download_engine: 'pending' });
    await click(screen.getByText('エンジンをダウンロード'));
    await core.emit('download-progress', { kind: 'engine', label: 'CPU版', received, total, percent });
    expect(document.querySelector('.progress-label')?.firstChild?.textContent).toBe(line);
    expect(document.querySelector('.progress-label .field-note')?.textContent ?? null).toBe(note);
  });

  it.each([
    [1572864, 2],
    [1048575, 1],
    [0, 0],
    [524288, 1],
    [524287, 0],
  ])('%d bytes are %d MB', (bytes, mb) => {
    expect(megabytes(bytes)).toBe(mb);
  });

  it('a percent above 100 gives a bar wider than its clipping track', async () => {
    const { core } = await show({ download_engine: 'pending' });
    await click(screen.getByText('エンジンをダウンロード'));
    await core.emit('download-progress', { kind: 'engine', label: 'CPU版', received: 10, total: 4, percent: 250 });
    expect((document.querySelector('.progress-bar') as HTMLElement).style.width).toBe('250%');
  });

  it('a failed engine download shows the core text unchanged, keeps the progress and does not reload', async () => {
    const { core } = await show({ download_engine: 'pending' });
    await click(screen.getByText('エンジンをダウンロード'));
    expect(core.calls.at(-1)).toEqual({ cmd: 'download_engine', args: { gpu: false } });
    await core.emit('download-progress', { kind: 'engine', label: 'CPU版', received: 0, total: 0, percent: 0 });
    await core.settle('download_engine', { error: ENGINE_MISSING });
    expect(document.querySelector('.panel.setup p.error.small')?.textContent).toBe(ENGINE_MISSING);
    expect(document.querySelector('.progress-box')).not.toBeNull();
    expect(core.commands().filter((c) => c === 'setup_status')).toHaveLength(1);
    expect(downloadButtons().every((b) => !b.disabled)).toBe(true);
    // the next action clears the error
    await click(screen.getByText('エンジンをダウンロード'));
    expect(document.querySelector('p.error')).toBeNull();
  });

  it('the GPU add-on asks for the GPU build', async () => {
    const { core } = await show({ setup_status: { value: { ...FRESH, engine_ready: true } }, download_engine: 'pending' });
    await click(screen.getByText('GPU版を追加'));
    expect(core.calls.at(-1)).toEqual({ cmd: 'download_engine', args: { gpu: true } });
  });

  it('a failed reload after a download shows its error', async () => {
    const { core } = await show({ download_engine: { value: null } });
    core.answer('setup_status', { error: '読み込めません' });
    await click(screen.getByText('エンジンをダウンロード'));
    expect(document.querySelector('p.error.small')?.textContent).toBe('読み込めません');
  });

  it('a download that ends after the tab was left still reloads and sends the window home', async () => {
    const { core, onReady, result } = await show({ download_model: 'pending' });
    await click(screen.getAllByText('ダウンロード')[0]);
    result.unmount();
    core.answer('setup_status', { value: { ...FRESH, engine_ready: true, model_ready: true } });
    await core.settle('download_model', { value: null });
    expect(onReady).toHaveBeenCalledTimes(1);
  });
});
