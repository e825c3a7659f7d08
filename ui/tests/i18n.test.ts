import { describe, expect, it } from 'vitest';
import { makeTranslator, makeTranslatorFrom, UI_TEXT } from '../src/i18n';

describe('makeTranslator', () => {
  it.each([
    // [language, key, expected]
    ['en', 'tab_setup', 'Models'],
    ['en', 'home_idle', 'Ready'],
    ['zh', 'tab_home', '主页'],
    ['ja', 'status_idle', '待機'],
    ['fr', 'tab_setup', 'モデル'],
    ['', 'home_idle', '待機中'],
    [undefined, 'loading', '読み込み中…'],
    [null, 'status_recording', '録音中'],
    ['EN', 'tab_home', 'ホーム'],
    ['__proto__', 'tab_home', 'ホーム'],
    ['en', 'no_such_key', 'no_such_key'],
    ['ja', 'no_such_key', 'no_such_key'],
    ['zh', 'toString', 'toString'],
  ])('language %j, key %s gives %j', (lang, key, expected) => {
    expect(makeTranslator(lang)(key)).toBe(expected);
  });

  const tables = {
    ja: { only_ja: '日本語だけ', empty_en: '日本語', both: '両方' },
    en: { empty_en: '', both: 'both' },
    zh: { both: '两者' },
  };

  it.each([
    ['en', 'only_ja', '日本語だけ'],
    ['zh', 'only_ja', '日本語だけ'],
    ['en', 'empty_en', ''],
    ['zh', 'empty_en', '日本語'],
    ['en', 'both', 'both'],
    ['zh', 'both', '两者'],
    ['xx', 'both', '両方'],
    ['en', 'missing', 'missing'],
  ])('falls back per key: %s %s gives %j', (lang, key, expected) => {
    expect(makeTranslatorFrom(tables, lang)(key)).toBe(expected);
  });
});

describe('UI_TEXT', () => {
  const keys = Object.keys(UI_TEXT.ja).sort();

  it('holds the same 141 keys in every language', () => {
    expect(keys).toHaveLength(141);
    expect(Object.keys(UI_TEXT.en).sort()).toEqual(keys);
    expect(Object.keys(UI_TEXT.zh).sort()).toEqual(keys);
  });

  it('holds plain one-line texts, with the placeholder only in home_hint', () => {
    for (const lang of ['ja', 'en', 'zh'] as const) {
      for (const [key, text] of Object.entries(UI_TEXT[lang])) {
        expect(text, `${lang}.${key}`).not.toMatch(/[\n\r<>]/);
        expect(text.includes('{key}'), `${lang}.${key}`).toBe(key === 'home_hint');
      }
    }
  });

  it('keys begin with their area', () => {
    for (const key of keys) {
      expect(key).toMatch(/^(tab|status|home|settings|history|update|setup|report|platform)_[a-z_]+$|^loading$/);
    }
  });

  it('describes how this system protects the API key, not Windows', () => {
    for (const lang of ['ja', 'en', 'zh'] as const) {
      const text = UI_TEXT[lang].settings_ai_key_warning;
      expect(text).toContain('Secret Service');
      expect(text).not.toMatch(/Windows|DPAPI/);
    }
  });

  it('uses the same placeholder for the API key in every language', () => {
    expect(UI_TEXT.en.settings_ai_key_ph).toBe(UI_TEXT.ja.settings_ai_key_ph);
    expect(UI_TEXT.zh.settings_ai_key_ph).toBe(UI_TEXT.ja.settings_ai_key_ph);
    expect(UI_TEXT.ja.settings_ai_key_ph).toMatch(/\.\.\.$/);
  });
});
