// Browser check of the built pages (ui/dist) in headless Chromium, with the page's own
// stand-in bridge: the frame shows its five tabs in each language, each tab draws its
// view in each language without a script error, and the HUD draws
// its meter when levels arrive. Screenshots go to KORU_SCREENSHOT_DIR (default
// ../build/ui-screenshots). Prints "N passed, N failed" and exits non-zero on failure.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const dist = resolve(import.meta.dirname, '../dist');
const shots = resolve(process.env.KORU_SCREENSHOT_DIR ?? join(import.meta.dirname, '../../build/ui-screenshots'));
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '');
  try {
    const body = await readFile(join(dist, path || 'index.html'));
    res.writeHead(200, { 'Content-Type': types[extname(path || 'index.html')] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

let executablePath;
try {
  executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
} catch {
  console.log('[e2e] chromium is not installed: browser checks skipped');
  server.close();
  process.exit(0);
}

// Playwright gives the browser a fresh, empty profile of its own.
const browser = await chromium.launch({
  executablePath,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
await mkdir(shots, { recursive: true });

let passed = 0, failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`[e2e] ok   ${name}`);
  } catch (error) {
    failed++;
    console.log(`[e2e] FAIL ${name}: ${error?.message ?? error}`);
  }
}
function expectEqual(actual, wanted, what) {
  if (JSON.stringify(actual) !== JSON.stringify(wanted))
    throw new Error(`${what}: got ${JSON.stringify(actual)}, wanted ${JSON.stringify(wanted)}`);
}

// A whole settings record with every section of the settings tab opened up.
function fullSettings(language) {
  const preset = (id, name, prompt) => ({ id, name, prompt });
  return {
    hotkey: 'AltRight', mode: 'hold', language: 'ja', model: 'small', dictionary: 'KORU', launch_at_login: false,
    theme: 'dark', ui_language: language, sound_feedback: true, auto_enter: false, restore_clipboard: true,
    ai: {
      enabled: true, provider: 'openai', base_url: '', model: '', active_preset: 'custom', system_prompt: '', api_key: '',
      presets: [preset('tidy', '整える', '読みやすく整えてください。句読点を補い、誤変換を直します。'), preset('custom', 'カスタム', '')],
    },
    replacements: [{ from: 'ノーション', to: 'Notion', enabled: true }, { from: 'くろーど', to: 'Claude', enabled: false }],
    personal_learning: true, filler_removal: true, fillers: ['えー', 'あのー'], correction_hotkey: 'ControlRight',
  };
}

const tabs = {
  ja: ['ホーム', '設定', '履歴', '報告', 'モデル'],
  en: ['Home', 'Settings', 'History', 'Report', 'Models'],
  zh: ['主页', '设置', '历史', '报告', '模型'],
};

try {
  const page = await browser.newPage({ viewport: { width: 900, height: 640 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${base}/index.html`);
  await page.waitForSelector('nav.tabs button');
  for (const [lang, labels] of Object.entries(tabs)) {
    await check(`frame shows its five tabs in ${lang}`, async () => {
      await page.evaluate((language) => {
        const settings = { hotkey: 'AltRight', ui_language: language, theme: 'light' };
        window.__koru.dispatch('settings-changed', JSON.stringify(settings));
      }, lang);
      await page.waitForFunction((first) => document.querySelector('nav.tabs button')?.textContent === first,
        labels[0], { timeout: 5000 });
      expectEqual(await page.$$eval('nav.tabs button', (b) => b.map((x) => x.textContent)), labels, 'tab labels');
      await page.screenshot({ path: join(shots, `main-${lang}.png`) });
    });
  }
  // Each tab's view in each language: it draws its panel, and the page raises no
  // script error on the way. The setup tab hands back to home once the stand-in
  // bridge reports engine and model ready.
  const panels = { 0: '.panel.home', 1: '.panel.settings .update-box', 2: '.panel.history', 3: '.panel.report', 4: '.panel.home' };
  for (const [lang, labels] of Object.entries(tabs)) {
    await page.evaluate((settings) => {
      window.__koru.dispatch('settings-changed', JSON.stringify(settings));
    }, fullSettings(lang));
    await page.waitForFunction((first) => document.querySelector('nav.tabs button')?.textContent === first,
      labels[0], { timeout: 5000 });
    for (const [i, label] of labels.entries()) {
      await check(`the ${label} tab draws its view in ${lang}`, async () => {
        await page.click(`nav.tabs button:nth-child(${i + 1})`);
        await page.waitForSelector(panels[i], { timeout: 5000 });
        await page.screenshot({ path: join(shots, `tab-${i + 1}-${lang}.png`), fullPage: true });
      });
    }
  }
  await check('the page raised no script error', async () => expectEqual(errors, [], 'page errors'));

  const hud = await browser.newPage({ viewport: { width: 120, height: 30 } });
  await hud.goto(`${base}/index.html#hud`);
  await check('the HUD draws bars when levels arrive', async () => {
    await hud.evaluate(() => window.__koru.dispatch('recording-changed', 'true'));
    await hud.waitForSelector('canvas.hud-canvas');
    for (const level of [0.05, 0.2, 0.4, 0.3, 0.25, 0.35]) {
      await hud.evaluate((l) => window.__koru.dispatch('audio-level', JSON.stringify(l)), level);
      await hud.waitForTimeout(40);
    }
    // The meter draws on animation frames, which a busy machine may hold back: wait
    // for painted pixels rather than reading the canvas once.
    const painted = await hud.waitForFunction(() => {
      const c = document.querySelector('canvas.hud-canvas');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true;
      window.__koru.dispatch('audio-level', '0.3');
      return false;
    }, null, { timeout: 5000, polling: 100 }).then(() => true, () => false);
    if (!painted) throw new Error('the meter canvas stayed empty');
    await hud.screenshot({ path: join(shots, 'hud-recording.png') });
  });
} finally {
  await browser.close();
  server.close();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
