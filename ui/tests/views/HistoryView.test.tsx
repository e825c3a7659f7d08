import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HistoryEntry } from '../../src/coreRecords';
import { makeTranslator } from '../../src/i18n';
import { HistoryView } from '../../src/views/HistoryView';
import { FakeCore } from '../support/fakeCore';

const ja = makeTranslator('ja');

const ROWS: HistoryEntry[] = [
  { id: 3, text: '三行目\n二行に', app: 'gedit', created_at: '2026-12-16 10:03:00' },
  { id: 2, text: '二つ目', app: '', created_at: '2026-12-16 10:02:00' },
  { id: 1, text: '一つ目', app: 'xterm', created_at: '2026-12-16 10:01:00' },
];

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

async function wait(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function show() {
  await act(async () => {
    render(<HistoryView t={ja} />);
  });
}

async function open(answers: Record<string, unknown> = {}) {
  const core = new FakeCore({ history_list: { value: ROWS }, ...(answers as object) });
  await show();
  await wait(200);
  return core;
}

function texts(): string[] {
  return [...document.querySelectorAll('.history-item .history-text')].map((e) => e.textContent ?? '');
}

function buttons() {
  return {
    exportButton: screen.getByText('CSVに書き出す') as HTMLButtonElement,
    clearButton: screen.getByText('すべて削除') as HTMLButtonElement,
  };
}

function listCalls(core: FakeCore) {
  return core.calls.filter((c) => c.cmd === 'history_list').map((c) => c.args);
}

async function click(el: Element) {
  await act(async () => {
    fireEvent.click(el);
  });
}

describe('HistoryView list', () => {
  it('shows the empty note until the first load answers after the 200 ms wait', async () => {
    const core = new FakeCore({ history_list: { value: ROWS } });
    await show();
    expect(screen.getByText(ja('history_empty')).className).toBe('muted');
    expect(buttons().exportButton.disabled).toBe(true);
    expect(buttons().clearButton.disabled).toBe(true);
    await wait(199);
    expect(listCalls(core)).toEqual([]);
    await wait(1);
    expect(listCalls(core)).toEqual([{ query: '', limit: 200 }]);
    expect(texts()).toEqual(['三行目\n二行に', '二つ目', '一つ目']);
    expect(buttons().exportButton.disabled).toBe(false);
  });

  it('shows each entry with its time as stored, a chip only for a named app, and its actions', async () => {
    await open();
    const items = [...document.querySelectorAll('.history-list > .history-item')];
    expect(items).toHaveLength(3);
    expect(items[0].querySelector('.history-meta')?.textContent).toBe('2026-12-16 10:03:00gedit');
    expect(items[0].querySelector('.app-chip')?.textContent).toBe('gedit');
    expect(items[1].querySelector('.app-chip')).toBeNull();
    const actions = [...items[0].querySelectorAll('.history-actions button')];
    expect(actions.map((b) => [b.textContent, b.className])).toEqual([
      ['コピー', ''],
      ['削除', 'ghost'],
    ]);
  });

  it('waits for a pause in typing and sends the search as typed', async () => {
    const core = await open();
    const box = screen.getByPlaceholderText('履歴を検索') as HTMLInputElement;
    expect(box.type).toBe('search');
    expect(box.className).toBe('search');
    fireEvent.change(box, { target: { value: 'に' } });
    await wait(150);
    fireEvent.change(box, { target: { value: ' にほ ' } });
    await wait(199);
    expect(listCalls(core)).toHaveLength(1);
    await wait(1);
    expect(listCalls(core)).toEqual([
      { query: '', limit: 200 },
      { query: ' にほ ', limit: 200 },
    ]);
  });

  it.each([
    // [search, answer, note]
    ['', [], 'history_empty'],
    ['xyz', [], 'history_no_match'],
    ['   ', [], 'history_no_match'],
  ])('search %j with no entries shows %s', async (search, answer, note) => {
    await open({ history_list: { value: answer } });
    fireEvent.change(screen.getByPlaceholderText('履歴を検索'), { target: { value: search } });
    await wait(200);
    expect(document.querySelector('.panel.history > p.muted')?.textContent).toBe(ja(note));
    expect(buttons().exportButton.disabled).toBe(true);
    expect(buttons().clearButton.disabled).toBe(true);
  });

  it('"history-changed" reloads at once with the current search', async () => {
    const core = await open();
    fireEvent.change(screen.getByPlaceholderText('履歴を検索'), { target: { value: '二' } });
    await wait(200);
    core.answer('history_list', { value: [ROWS[1]] });
    await core.emit('history-changed', null);
    expect(listCalls(core).at(-1)).toEqual({ query: '二', limit: 200 });
    expect(listCalls(core)).toHaveLength(3);
    expect(texts()).toEqual(['二つ目']);
  });

  it('takes only the answer of the newest load', async () => {
    const core = await open({ history_list: 'pending' });
    await core.settle('history_list', { value: ROWS });
    fireEvent.change(screen.getByPlaceholderText('履歴を検索'), { target: { value: '一' } });
    await wait(200);
    await core.emit('history-changed', null);
    const [older, newer] = core.pending;
    await act(async () => newer.resolve([ROWS[1]]));
    await act(async () => older.resolve([ROWS[2]])); // the search's answer, late
    await act(async () => undefined);
    expect(texts()).toEqual(['二つ目']);
  });

  it('stops listening when the tab is left', async () => {
    const core = new FakeCore({ history_list: { value: ROWS } });
    let result!: ReturnType<typeof render>;
    await act(async () => {
      result = render(<HistoryView t={ja} />);
    });
    result.unmount();
    await wait(500);
    await core.emit('history-changed', null);
    expect(listCalls(core)).toEqual([]);
  });
});

describe('HistoryView errors', () => {
  it('a failed load shows the labelled error and keeps the list; the next good load clears it', async () => {
    const core = await open();
    core.answer('history_list', { error: '履歴DBが未初期化' });
    await core.emit('history-changed', null);
    expect(document.querySelector('p.error.small')?.textContent).toBe('履歴エラー: 履歴DBが未初期化');
    expect(texts()).toHaveLength(3);
    core.answer('history_delete', { error: '履歴DBロック失敗' });
    await click(screen.getAllByText('削除')[0]);
    expect(document.querySelector('p.error.small')?.textContent).toBe('履歴エラー: 履歴DBロック失敗');
    core.answer('history_list', { value: ROWS });
    await core.emit('history-changed', null);
    expect(document.querySelector('p.error')).toBeNull();
  });

  it('in English the label is translated and the core text is not', async () => {
    new FakeCore({ history_list: { error: '履歴DBが未初期化' } });
    await act(async () => {
      render(<HistoryView t={makeTranslator('en')} />);
    });
    await wait(200);
    expect(document.querySelector('p.error.small')?.textContent).toBe('History error: 履歴DBが未初期化');
  });
});

describe('HistoryView actions', () => {
  function clipboard(write: (text: string) => Promise<void>) {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: vi.fn(write) }, configurable: true });
    return navigator.clipboard.writeText as ReturnType<typeof vi.fn>;
  }

  it('copy marks the entry for 1200 ms; a second copy moves the mark and keeps it', async () => {
    const write = clipboard(async () => undefined);
    await open();
    const copyButtons = () => [...document.querySelectorAll('.history-actions button:first-child')];
    await click(copyButtons()[0]);
    expect(write).toHaveBeenCalledWith('三行目\n二行に');
    expect(copyButtons().map((b) => b.textContent)).toEqual(['コピーしました', 'コピー', 'コピー']);
    await wait(1000);
    await click(copyButtons()[1]);
    await wait(200); // the first entry's time is up
    expect(copyButtons().map((b) => b.textContent)).toEqual(['コピー', 'コピーしました', 'コピー']);
    await wait(1000);
    expect(copyButtons().map((b) => b.textContent)).toEqual(['コピー', 'コピー', 'コピー']);
  });

  it('a failed clipboard write shows the error', async () => {
    clipboard(async () => {
      throw new DOMException('Write permission denied.', 'NotAllowedError');
    });
    await open();
    await click(document.querySelector('.history-actions button')!);
    expect(document.querySelector('p.error.small')?.textContent).toBe('履歴エラー: Write permission denied.');
  });

  it('delete removes only that entry, without asking and without reloading', async () => {
    const confirm = vi.spyOn(window, 'confirm');
    const core = await open({ history_delete: { value: null } });
    await click(screen.getAllByText('削除')[1]);
    expect(core.calls.at(-1)).toEqual({ cmd: 'history_delete', args: { id: 2 } });
    expect(texts()).toEqual(['三行目\n二行に', '一つ目']);
    expect(listCalls(core)).toHaveLength(1);
    expect(confirm).not.toHaveBeenCalled();
  });

  it('export sends the search and a local stamp, and shows the path for 8000 ms', async () => {
    vi.setSystemTime(new Date(2026, 11, 16, 9, 5, 7));
    const core = await open({ history_export_csv: { value: '/home/u/.koru/exports/koru-history-20261216-090507.csv' } });
    fireEvent.change(screen.getByPlaceholderText('履歴を検索'), { target: { value: 'に ' } });
    await click(buttons().exportButton);
    expect(core.calls.at(-1)).toEqual({ cmd: 'history_export_csv', args: { query: 'に ', stamp: '20261216-090507' } });
    const notice = document.querySelector('p.notice.small');
    expect(notice?.textContent).toBe('保存しました: /home/u/.koru/exports/koru-history-20261216-090507.csv');
    await wait(7999);
    expect(document.querySelector('p.notice')).not.toBeNull();
    await wait(1);
    expect(document.querySelector('p.notice')).toBeNull();
  });

  it('a failed export shows the core text after the label', async () => {
    await open({ history_export_csv: { error: 'CSVの書き出しに失敗: Is a directory (os error 21)' } });
    await click(buttons().exportButton);
    expect(document.querySelector('p.error.small')?.textContent).toBe('履歴エラー: CSVの書き出しに失敗: Is a directory (os error 21)');
  });

  it.each([
    // [confirmed, answer, clear sent, entries after]
    [false, { value: null }, false, 3],
    [true, { value: null }, true, 0],
    [true, { error: '履歴DBロック失敗' }, true, 3],
  ])('clear confirmed %s', async (confirmed, answer, sent, after) => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(confirmed);
    const core = await open({ history_clear: answer });
    await click(buttons().clearButton);
    expect(confirm).toHaveBeenCalledWith('履歴をすべて削除します。よろしいですか？');
    expect(core.commands().includes('history_clear')).toBe(sent);
    expect(texts()).toHaveLength(after);
  });

  it('a list asked for before a clear and answered after it does not bring the entries back', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const core = await open({ history_clear: { value: null } });
    core.answer('history_list', 'pending');
    await core.emit('history-changed', null);
    await click(buttons().clearButton);
    expect(texts()).toHaveLength(0);
    await core.settle('history_list', { value: ROWS });
    expect(texts()).toHaveLength(0);
    expect(buttons().clearButton.disabled).toBe(true);
  });

  it('clear during a search deletes everything and then shows the no-match note', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const core = await open({ history_clear: { value: null } });
    fireEvent.change(screen.getByPlaceholderText('履歴を検索'), { target: { value: '一' } });
    await wait(200);
    await click(buttons().clearButton);
    expect(core.calls.at(-1)).toEqual({ cmd: 'history_clear', args: {} });
    expect(screen.getByText('一致する履歴はありません。')).toBeTruthy();
  });
});
