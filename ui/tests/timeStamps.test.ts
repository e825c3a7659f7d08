import { describe, expect, it } from 'vitest';
import { createdAtText, failureText, fileStamp } from '../src/timeStamps';

describe('time stamps', () => {
  it.each([
    [new Date(2026, 0, 2, 3, 4, 5), '20260102-030405'],
    [new Date(2026, 11, 31, 23, 59, 59), '20261231-235959'],
    [new Date(2026, 5, 15, 0, 0, 0), '20260615-000000'],
  ])('local stamp of %s is %s', (at, stamp) => {
    expect(fileStamp(at)).toBe(stamp);
  });

  it('creation time is the same instant in UTC with milliseconds', () => {
    const at = new Date(Date.UTC(2026, 2, 4, 5, 6, 7, 8));
    expect(createdAtText(at)).toBe('2026-03-04T05:06:07.008Z');
  });

  it.each([
    ['履歴DBが未初期化', '履歴DBが未初期化'],
    [new Error('denied'), 'denied'],
    [42, '42'],
  ])('failure text of %j', (reason, text) => {
    expect(failureText(reason)).toBe(text);
  });
});
