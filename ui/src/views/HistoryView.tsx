// The history tab: the stored dictations, newest first (at most 200), a search box
// that reloads after a short pause, copy, delete, CSV export of the matching entries
// and clearing the whole history after a confirmation. A new dictation announced by
// "history-changed" reloads the list with the current search.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../bridge';
import type { HistoryEntry } from '../coreRecords';
import { failureText, fileStamp } from '../timeStamps';
import type { TextOnlyViewProps } from './types';

const LIMIT = 200;
const SEARCH_WAIT_MS = 200;
const NOTICE_MS = 8000;
const COPIED_MS = 1200;

export function HistoryView({ t }: TextOnlyViewProps) {
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [search, setSearch] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [copied, setCopied] = useState<number | null>(null);
  const searchRef = useRef('');
  const loads = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const later = useCallback((ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      fn();
    }, ms);
    timers.current.add(id);
    return id;
  }, []);

  // Only the answer of the newest load is taken: an older query's answer that comes
  // late would show a list that does not match the search box.
  const load = useCallback((query: string) => {
    const seq = ++loads.current;
    invoke<HistoryEntry[]>('history_list', { query, limit: LIMIT }).then(
      (list) => {
        if (seq !== loads.current) return;
        setEntries(Array.isArray(list) ? list : []);
        setError('');
      },
      (err) => {
        if (seq === loads.current) setError(failureText(err));
      },
    );
  }, []);

  useEffect(() => {
    searchRef.current = search;
    const id = later(SEARCH_WAIT_MS, () => load(search));
    return () => {
      clearTimeout(id);
      timers.current.delete(id);
    };
  }, [search, load, later]);

  useEffect(() => {
    let ended = false;
    let unlisten: (() => void) | null = null;
    listen('history-changed', () => load(searchRef.current)).then(
      (un) => {
        if (ended) un();
        else unlisten = un;
      },
      () => undefined,
    );
    const pending = timers.current;
    return () => {
      ended = true;
      if (unlisten) {
        try {
          unlisten();
        } catch {
          /* ignored */
        }
      }
      for (const id of pending) clearTimeout(id);
      pending.clear();
    };
  }, [load]);

  const copy = async (entry: HistoryEntry) => {
    try {
      await navigator.clipboard.writeText(entry.text);
      setCopied(entry.id);
      later(COPIED_MS, () => setCopied((c) => (c === entry.id ? null : c)));
    } catch (err) {
      setError(failureText(err));
    }
  };

  const remove = async (id: number) => {
    try {
      await invoke('history_delete', { id });
      setEntries((list) => list.filter((e) => e.id !== id));
    } catch (err) {
      setError(failureText(err));
    }
  };

  const exportCsv = async () => {
    try {
      const path = await invoke<string>('history_export_csv', { query: search, stamp: fileStamp(new Date()) });
      setNotice(`${t('history_exported')}: ${String(path)}`);
      later(NOTICE_MS, () => setNotice(''));
    } catch (err) {
      setError(failureText(err));
    }
  };

  const clear = async () => {
    if (!window.confirm(t('history_confirm_clear'))) return;
    try {
      await invoke('history_clear');
      // A list asked for before the clear answers with what was there: it is dropped.
      loads.current += 1;
      setEntries([]);
    } catch (err) {
      setError(failureText(err));
    }
  };

  const empty = entries.length === 0;
  return (
    <div className="panel history">
      <div className="history-bar">
        <input
          type="search"
          className="search"
          placeholder={t('history_search')}
          aria-label={t('history_search')}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <button disabled={empty} onClick={exportCsv}>
          {t('history_export')}
        </button>
        <button className="danger" disabled={empty} onClick={clear}>
          {t('history_clear')}
        </button>
      </div>
      {notice !== '' && <p className="notice small">{notice}</p>}
      {error !== '' && <p className="error small">{`${t('history_error')}: ${error}`}</p>}
      {empty ? (
        <p className="muted">{search !== '' ? t('history_no_match') : t('history_empty')}</p>
      ) : (
        <ul className="history-list">
          {entries.map((entry) => (
            <li className="history-item" key={entry.id}>
              <div className="history-meta">
                <span>{entry.created_at}</span>
                {entry.app !== '' && <span className="app-chip">{entry.app}</span>}
              </div>
              <div className="history-text">{entry.text}</div>
              <div className="history-actions">
                <button onClick={() => copy(entry)}>{copied === entry.id ? t('history_copied') : t('history_copy')}</button>
                <button className="ghost" onClick={() => remove(entry.id)}>
                  {t('history_delete')}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
