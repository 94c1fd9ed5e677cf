// Page-test harness: serves ../../ui the way the shell does and drives a page in headless Chromium
// against a scripted fake of the page API `window.velmorandi`.
//
//   import { startServer, launchBrowser, openPage } from './harness.mjs';
//   const server = await startServer();            // one per test file
//   const browser = await launchBrowser();          // one per test file
//   const h = await openPage(browser, server, 'index.html', {
//     commands: {                                   // answer per command: a value, or a function
//       check_driver_installed: true,               //   (args, h) => value | Promise; throwing
//       attach_device: () => { throw 'busy'; },     //   rejects the call with that text
//       'updater.check': null,                      // shell API operations use the same table
//     },
//     query: '?port=8080',  storage: { autoConnect: '[]' },  clock: true,  notifications: 'granted',
//     // clock: { pausedAt: Date } starts paused at that time; context: more browser-context options
//     // (locale, timezoneId)
//   });
//   await h.fire('connection-status', { state: 'connected', host: '192.168.8.1', devices: [] });
//   h.calls('attach_device')        -> [{ name, args, at }]   every command and API call, in order
//   await h.waitForCall('show_window');           (resolves on the call; 10 s bound)
//   await h.settle();                              every call made has reached the fake and every
//                                                  answer given has reached the page and run out;
//                                                  answers the test still holds stay held
//   h.violations / h.errors          CSP violation reports and uncaught page errors (assert empty)
//   h.page                           the playwright Page; with clock: true page time stands still
//                                    until the test moves it: await h.page.clock.runFor(ms);
//                                    h.loadedAt is the page time at which the page loaded
//   await h.close();
//
// Pages are used again: h.close() leaves the page on a blank document with its storage cleared,
// and the next openPage with the same context options navigates it. Pages with the clock are
// used again only by tests with the clock (the clock stays in its context; each test installs
// and pauses it afresh); a test that reads h.context (to add routes or listeners) gets a
// context of its own.
//
// API operations recorded under these names: listen, window.close, window.minimize,
// window.setTitle, window.startDragging, window.toggleMaximize, window.getByLabel, window.create,
// window.setFocus (on a handle from getByLabel/create), app.getVersion, updater.check,
// updater.downloadAndInstall, Notification (only with the notifications option).
// Defaults: getByLabel answers a handle for labels created so far (h.windows), create adds the
// label, app.getVersion is '1.0.0', updater.check is null, the other window operations are null.
// An unscripted command rejects with "unscripted command: NAME".
//
// Every HTML answer carries the shell's policy: script-src lists the hashes of every script file
// (app.js and can-monitor.js first) and of the page's inline scripts; a page whose markup holds
// STYLE_NONCE_PLACEHOLDER gets a fresh nonce in its place and in style-src. HTML pages are
// served as the build embeds them: WEBSITE_URL in place of WEBSITE_PLACEHOLDER.

import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const UI_DIR = fileURLToPath(new URL('../../ui/', import.meta.url));
export const STYLE_NONCE_PLACEHOLDER = '__VELMORANDI_STYLE_NONCE__';
// The build's WEBSITE_URL (a test build's, not the placeholder default) and its placeholder.
export const WEBSITE_URL = 'https://maker-site.example/';
export const WEBSITE_PLACEHOLDER = '__VELMORANDI_WEBSITE_URL__';
export const BASE_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";
const FIRST_SCRIPTS = ['app.js', 'can-monitor.js'];
// Where a page waits between tests (see openPage).
const BLANK = '/__vl-blank';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export const hashSource = (bytes) =>
  `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

// Bytes between the opening and closing tag of each script element without a src attribute.
export function inlineScripts(html) {
  const out = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(m[1])) out.push(m[2]);
  }
  return out;
}

export function pagePolicy(html, root = UI_DIR, nonce = null) {
  const rank = (f) => (FIRST_SCRIPTS.includes(f) ? FIRST_SCRIPTS.indexOf(f) : FIRST_SCRIPTS.length);
  const scripts = readdirSync(root)
    .filter((f) => f.endsWith('.js'))
    .sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : 1));
  const hashes = scripts
    .map((f) => hashSource(readFileSync(join(root, f))))
    .concat(inlineScripts(html).map((s) => hashSource(Buffer.from(s, 'utf8'))));
  let policy = BASE_POLICY;
  if (nonce) policy = policy.replace("style-src 'self' 'unsafe-inline'", `$& 'nonce-${nonce}'`);
  return `${policy} ${hashes.join(' ')}`.trimEnd();
}

export async function startServer({ root = UI_DIR } = {}) {
  const served = [];
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === BLANK) {
      res.writeHead(200, { 'Content-Type': TYPES['.html'] }).end('<!DOCTYPE html>');
      return;
    }
    const file = normalize(join(root, path));
    if (!file.startsWith(normalize(root + sep)) || !existsSync(file) || path.endsWith('/')) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
    let body = readFileSync(file);
    if (extname(file) === '.html') {
      const built = body.toString('utf8').replaceAll(WEBSITE_PLACEHOLDER, WEBSITE_URL);
      let html = built;
      let nonce = null;
      if (html.includes(STYLE_NONCE_PLACEHOLDER)) {
        nonce = randomBytes(16).toString('base64');
        html = html.replaceAll(STYLE_NONCE_PLACEHOLDER, nonce);
      }
      // Hashes come from the file as built, as the shell computes them at build time.
      headers['Content-Security-Policy'] = pagePolicy(built, root, nonce);
      body = Buffer.from(html, 'utf8');
      served.push({ path, policy: headers['Content-Security-Policy'], nonce });
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    served,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const CHROMIUM_ARGS = [
  // No spare renderer kept warm and no process per site: each costs a renderer's start-up.
  '--disable-features=SpareRendererForSitePerProcess',
  '--disable-site-isolation-trials',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'vl-pages-'));
  const browser = await chromium.launch({
    // chromium.sh joins playwright's --disable-features with ours; Chromium reads only one.
    executablePath: fileURLToPath(new URL('./chromium.sh', import.meta.url)),
    headless: true,
    args: [...CHROMIUM_ARGS, '--headless'],
    env: {
      ...process.env,
      VL_CHROMIUM: process.env.CHROMIUM_PATH ?? '/usr/lib/chromium/chromium',
      HOME: profile,
      XDG_CONFIG_HOME: profile,
      XDG_CACHE_HOME: profile,
    },
  });
  browser.on('disconnected', () => rmSync(profile, { recursive: true, force: true }));
  return browser;
}

// Runs in the page before its own scripts, like the shell's user script.
function installFake({ notifications }) {
  // Rejections carry the error text itself, as the shell's do.
  // Counts let the test tell when every answer given has reached the page (h.settle).
  const counts = (window.__vlCounts = { started: 0, answered: 0 });
  const host = (name, args) => {
    counts.started += 1;
    return window.__vlHost(name, args === undefined ? null : args)
      .finally(() => {
        counts.answered += 1;
      })
      .catch((e) => {
        throw typeof e === 'string' ? e : String(e?.message ?? e);
      });
  };
  const listeners = new Map();
  const handle = (label) =>
    label == null
      ? null
      : {
          label,
          setFocus: () => host('window.setFocus', { label }),
          close: () => host('window.close', { label }),
        };
  window.__vlFake = {
    emit(event, payload) {
      for (const fn of listeners.get(event) ?? []) fn(payload);
      return (listeners.get(event) ?? []).length;
    },
  };
  window.velmorandi = {
    invoke: (command, args) => host(command, args ?? {}),
    async listen(event, handler) {
      await host('listen', { event });
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return () => {
        const list = listeners.get(event) ?? [];
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      };
    },
    window: {
      close: () => host('window.close'),
      minimize: () => host('window.minimize'),
      setTitle: (title) => host('window.setTitle', { title }),
      startDragging: () => host('window.startDragging'),
      toggleMaximize: () => host('window.toggleMaximize'),
      getByLabel: async (label) => handle(await host('window.getByLabel', { label })),
      create: async (label, options) => handle(await host('window.create', { label, options })),
    },
    app: { getVersion: () => host('app.getVersion') },
    updater: {
      check: () => host('updater.check'),
      downloadAndInstall: () => host('updater.downloadAndInstall'),
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__vlHost('__violation', {
      directive: e.violatedDirective,
      blocked: e.blockedURI,
      sample: e.sample,
    });
  });
  if (notifications) {
    class FakeNotification {
      static permission = notifications;
      static requestPermission() {
        host('Notification.requestPermission');
        return Promise.resolve(FakeNotification.permission);
      }
      constructor(title, options) {
        host('Notification', { title, body: options?.body ?? null });
      }
    }
    window.Notification = FakeNotification;
  }
}

// Idle pages per browser, by context options. A new context costs the browser a profile and a
// renderer process, seconds of CPU on a busy machine; a page used again navigates within its
// renderer. Pages with the playwright clock are used again only for tests with the clock: it
// cannot be taken out of a context, and it replays its whole history into every new document
// there. That replay ends in the new test's own install and pause, so page time is as in a
// fresh context; only performance.now() does not start from 0. A clock context retires after
// CLOCK_USES tests, so the history each document replays stays short.
const idle = new WeakMap();
const CLOCK_USES = 8;

async function takePage(browser, contextOptions, reusable, clock) {
  const key = JSON.stringify({ ...contextOptions, clock });
  if (!idle.has(browser)) idle.set(browser, new Map());
  const spare = reusable ? idle.get(browser).get(key)?.pop() : null;
  if (spare) {
    // Pages opened since have taken the front; a hidden page draws no frames.
    await spare.page.bringToFront();
    spare.uses += 1;
    return spare;
  }
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  const slot = { key, context, page, reusable, clock, uses: 1, host: null };
  await page.exposeFunction('__vlHost', (name, args) => {
    if (!slot.host) throw 'page closed';
    return slot.host(name, args);
  });
  return slot;
}

async function givePage(browser, slot, origin) {
  const { context, page } = slot;
  slot.host = null;
  if (!slot.reusable || page.isClosed() || (slot.clock && slot.uses >= CLOCK_USES)) {
    return context.close();
  }
  page.off('pageerror', slot.onError);
  page.off('console', slot.onConsole);
  for (const script of slot.scripts) await script.dispose();
  for (const other of context.pages()) if (other !== page) await other.close();
  // A document of the same origin ends the old one's timers and lets its storage be cleared.
  await page.goto(origin + BLANK);
  await page.evaluate(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  await page.mouse.move(-1, -1);
  const { viewport } = JSON.parse(slot.key);
  const now = page.viewportSize();
  if (now.width !== viewport.width || now.height !== viewport.height) await page.setViewportSize(viewport);
  const pool = idle.get(browser);
  pool.set(slot.key, [...(pool.get(slot.key) ?? []), slot]);
}

export async function openPage(browser, server, pageName, options = {}) {
  const { commands = {}, query = '', storage = null, clock = false, notifications = null } = options;
  const viewport = options.viewport ?? { width: 380, height: 340 };
  // `context`: extra browser-context options, such as locale and timezoneId.
  const slot = await takePage(
    browser,
    { viewport, deviceScaleFactor: options.scale ?? 1, ...options.context },
    true,
    Boolean(clock),
  );
  const { page } = slot;
  const log = [];
  // Answers still being worked out on this side: held by the test, or about to be given.
  let answering = 0;
  const waiters = new Set();
  const wake = () => {
    for (const w of [...waiters]) w();
  };
  const h = {
    page,
    // A test that changes its context (routes, listeners) gets one of its own.
    get context() {
      slot.reusable = false;
      return slot.context;
    },
    violations: [],
    errors: [],
    console: [],
    windows: new Set(options.windows ?? []),
    commands: { ...commands },
    calls: (name) => (name ? log.filter((c) => c.name === name) : log.slice()),
    fire: (event, payload) =>
      page.evaluate(([e, p]) => window.__vlFake.emit(e, p), [event, payload]),
    waitForCall(name, count = 1, timeout = 10000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (h.calls(name).length < count) return false;
          clearTimeout(timer);
          waiters.delete(check);
          resolve(h.calls(name)[count - 1]);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no call ${name} (x${count}) within ${timeout} ms`));
        }, timeout);
        if (!check()) waiters.add(check);
      });
    },
    // Returns once every call the page made has reached this side and every answer given so far
    // has reached the page and its promise chains have run; held answers stay held.
    async settle(timeout = 10000) {
      const end = Date.now() + timeout;
      const read = () => page.evaluate(() => window.__vlCounts);
      let before = await read();
      for (;;) {
        const quiet = log.length === before.started && before.started - before.answered === answering;
        const now = quiet ? await read() : before;
        if (quiet && now.started === before.started && now.answered === before.answered) return;
        if (Date.now() > end) throw new Error(`page still busy after ${timeout} ms`);
        if (!quiet) await new Promise((r) => setTimeout(r, 2));
        before = await read();
      }
    },
    close: () => givePage(browser, slot, server.origin),
  };
  const defaults = {
    listen: null,
    'window.close': null,
    'window.minimize': null,
    'window.setTitle': null,
    'window.startDragging': null,
    'window.toggleMaximize': null,
    'window.setFocus': null,
    'window.getByLabel': ({ label }) => (h.windows.has(label) ? label : null),
    'window.create': ({ label }) => (h.windows.add(label), label),
    'app.getVersion': '1.0.0',
    'updater.check': null,
    'updater.downloadAndInstall': null,
    'Notification.requestPermission': null,
    Notification: null,
  };
  slot.host = async (name, args) => {
    if (name === '__violation') {
      h.violations.push(args);
      return null;
    }
    log.push({ name, args, at: Date.now() });
    answering += 1;
    wake();
    try {
      const answer = name in h.commands ? h.commands[name] : defaults[name];
      if (answer === undefined && !(name in h.commands) && !(name in defaults)) {
        throw `unscripted command: ${name}`;
      }
      return typeof answer === 'function' ? ((await answer(args ?? {}, h)) ?? null) : answer;
    } catch (err) {
      // The shell rejects with the error text; a thrown string or Error both become text.
      throw typeof err === 'string' ? err : String(err?.message ?? err);
    } finally {
      answering -= 1;
    }
  };
  slot.onError = (e) => h.errors.push(e.message);
  slot.onConsole = (m) => h.console.push({ type: m.type(), text: m.text() });
  page.on('pageerror', slot.onError);
  page.on('console', slot.onConsole);
  slot.scripts = [await page.addInitScript(installFake, { notifications })];
  // An older playwright cannot take an init script back; its pages are not used again.
  if (typeof slot.scripts[0]?.dispose !== 'function') slot.reusable = false;
  if (storage) {
    slot.scripts.push(await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__vlSeeded')) return;
      sessionStorage.setItem('__vlSeeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage));
  }
  if (clock) {
    // Time stands still from the first script on until the test moves it (runFor, fastForward),
    // so real delays between steps cannot fire a page timer early.
    const t0 = new Date(clock.pausedAt ?? Date.UTC(2026, 0, 1)).getTime();
    // The installed clock runs until paused; start it well before t0 so that pausing at t0
    // never lies in its past, however slow the machine is. Only the blank page is loaded, so
    // no page timer fires on the way.
    await page.clock.install({ time: t0 - 60_000 });
    await page.clock.pauseAt(t0);
    h.loadedAt = t0;
  }
  await page.goto(`${server.origin}/${pageName}${query}`);
  return h;
}

// A promise with its settle functions, to hold a command's answer until the test lets it go.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Starts recording every change under the page's body and keeps the element nodes present now.
// domChanges then answers the changes as "type target" texts (target: id, else class, else
// the parent's id) and how many of the kept nodes are no longer in the document.
export function watchDom(h) {
  return h.page.evaluate(() => {
    const name = (n) => {
      const e = n.nodeType === Node.ELEMENT_NODE ? n : n.parentElement;
      return (e && (e.id || e.className || e.parentElement?.id)) || n.nodeName;
    };
    window.__vlDom = { name, records: [], kept: [...document.body.querySelectorAll('*')] };
    window.__vlDom.observer = new MutationObserver((list) => {
      for (const r of list) window.__vlDom.records.push(`${r.type} ${name(r.target)}`);
    });
    window.__vlDom.observer.observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
}

export function domChanges(h) {
  return h.page.evaluate(() => {
    const d = window.__vlDom;
    for (const r of d.observer.takeRecords()) d.records.push(`${r.type} ${d.name(r.target)}`);
    return { records: d.records.slice(), gone: d.kept.filter((n) => !n.isConnected).length };
  });
}
