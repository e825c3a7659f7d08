// @vitest-environment node
// The production build: the page and exactly five files under assets/, named by kind
// and content hash, referring to each other the way the shell serves them.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const root = join(__dirname, '..');
let out = '';

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'koru-ui-build-'));
  await build({ root, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
}, 60000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

const HASH = '[A-Za-z0-9_-]{8}';

function read(path: string): string {
  return readFileSync(join(out, path), 'utf8');
}

describe('production build', () => {
  it('writes index.html and five assets', () => {
    expect(readdirSync(out).sort()).toEqual(['assets', 'index.html']);
    const assets = readdirSync(join(out, 'assets')).sort();
    expect(assets).toHaveLength(5);
    const kinds = assets.map((name) => name.replace(new RegExp(`-${HASH}\\.`), '-*.'));
    expect(kinds.sort()).toEqual(['index-*.css', 'index-*.js', 'index-*.js', 'index-*.js', 'logo-*.png']);
  });

  it('links the page, the main script, the modules and the logo', () => {
    const html = read('index.html');
    expect(html).toMatch(/^<!doctype html>/i);
    expect(html).toContain('<html lang="ja">');
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain('<title>KORU</title>');
    expect(html).toContain('<div id="root"></div>');
    // The start-up queries' script stays in the head, ahead of the main script.
    const early = html.indexOf("['setup_status', 'platform_warning', 'get_settings']");
    expect(early).toBeGreaterThan(0);
    expect(early).toBeLessThan(html.indexOf('<script type="module"'));
    const main = html.match(new RegExp(`<script type="module" crossorigin src="/assets/(index-${HASH}\\.js)"></script>`))?.[1];
    const css = html.match(new RegExp(`<link rel="stylesheet" crossorigin href="/assets/(index-${HASH}\\.css)">`))?.[1];
    expect(main).toBeTruthy();
    expect(css).toBeTruthy();

    const script = read(`assets/${main}`);
    expect(script).toContain('18.3.1');
    const logo = script.match(new RegExp(`/assets/(logo-${HASH}\\.png)`))?.[1];
    expect(logo).toBeTruthy();
    const lazy = [...script.matchAll(new RegExp(`import\\("\\./(index-${HASH}\\.js)"\\)`, 'g'))].map((m) => m[1]);
    expect(new Set(lazy).size).toBe(2);
    const others = readdirSync(join(out, 'assets')).filter((n) => n.endsWith('.js') && n !== main);
    expect(lazy.sort()).toEqual(others.sort());
    for (const name of lazy) {
      expect(read(`assets/${name}`)).toContain(`from"./${main}"`);
    }
  });

  it('embeds the logo as a 256 x 256 RGBA PNG', () => {
    const name = readdirSync(join(out, 'assets')).find((n) => n.endsWith('.png'))!;
    const png = readFileSync(join(out, 'assets', name));
    expect(png.subarray(1, 4).toString('ascii')).toBe('PNG');
    expect(png.readUInt32BE(16)).toBe(256);
    expect(png.readUInt32BE(20)).toBe(256);
    expect([png[24], png[25]]).toEqual([8, 6]);
  });
});
