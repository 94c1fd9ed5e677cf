// The harness must enforce the shell's policy, or the page tests would pass pages the shell refuses.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { STYLE_NONCE_PLACEHOLDER, launchBrowser, openPage, startServer } from './harness.mjs';

const root = mkdtempSync(join(tmpdir(), 'vl-harness-'));
const hashed = "document.body.dataset.inline = 'ran';";
writeFileSync(join(root, 'app.js'), "document.body.dataset.file = 'ran';");
writeFileSync(
  join(root, 'policy.html'),
  `<!DOCTYPE html><html><head><style nonce="${STYLE_NONCE_PLACEHOLDER}">#a{color:rgb(1,2,3)}</style>` +
    `<style>#b{color:rgb(4,5,6)}</style></head><body>` +
    `<p id="a">a</p><p id="b">b</p><p id="c" style="color:rgb(7,8,9)">c</p>` +
    `<script>${hashed}</script><script src="app.js?v=1"></script></body></html>`,
);
writeFileSync(
  join(root, 'bad.html'),
  `<!DOCTYPE html><html><body><p id="c" style="color:rgb(7,8,9)">c</p>` +
    `<script>document.body.dataset.inline = 'ran';` +
    `try { eval('1'); document.body.dataset.evaluated = 'ran'; } catch {}` +
    `const s = document.createElement('script'); s.textContent = "document.body.dataset.injected = 'ran';";` +
    `document.body.append(s);</script>` +
    `<button onclick="document.body.dataset.attr='ran'">x</button></body></html>`,
);

let server;
let browser;
before(async () => {
  server = await startServer({ root });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  rmSync(root, { recursive: true, force: true });
});

test('hashed inline script and script file run; nonce style applies, others do not', async () => {
  const h = await openPage(browser, server, 'policy.html');
  const r = await h.page.evaluate(() => ({
    inline: document.body.dataset.inline,
    file: document.body.dataset.file,
    colors: ['a', 'b', 'c'].map((id) => getComputedStyle(document.getElementById(id)).color),
  }));
  assert.deepEqual(r, {
    inline: 'ran',
    file: 'ran',
    colors: ['rgb(1, 2, 3)', 'rgb(0, 0, 0)', 'rgb(0, 0, 0)'],
  });
  assert.deepEqual(h.violations.map((v) => v.directive).sort(), ['style-src-attr', 'style-src-elem']);
  await h.close();
});

test('fresh nonce per serve, and the placeholder never reaches the page', async () => {
  const a = await openPage(browser, server, 'policy.html');
  const b = await openPage(browser, server, 'policy.html');
  const [na, nb] = server.served.slice(-2).map((s) => s.nonce);
  assert.notEqual(na, nb);
  assert.match(server.served.at(-1).policy, new RegExp(`'nonce-${nb.replace(/[+/]/g, '\\$&')}'`));
  assert.equal((await b.page.content()).includes(STYLE_NONCE_PLACEHOLDER), false);
  await a.close();
  await b.close();
});

test('handler attributes, unlisted inline scripts and eval are refused; without a nonce style attributes apply', async () => {
  const h = await openPage(browser, server, 'bad.html');
  await h.page.click('button');
  // Page code, not evaluate(): the debugger's own evaluation is exempt from the policy.
  const r = await h.page.evaluate(() => ({
    inline: document.body.dataset.inline ?? null,
    attr: document.body.dataset.attr ?? null,
    injected: document.body.dataset.injected ?? null,
    evaluated: document.body.dataset.evaluated ?? null,
    color: getComputedStyle(document.getElementById('c')).color,
  }));
  assert.deepEqual(r, { inline: 'ran', attr: null, injected: null, evaluated: null, color: 'rgb(7, 8, 9)' });
  const directives = new Set(h.violations.map((v) => v.directive));
  assert.ok(directives.has('script-src-attr') && directives.has('script-src-elem'), [...directives].join());
  await h.close();
});

test('fake API records calls, answers by table and rejects with the error text', async () => {
  const h = await openPage(browser, server, 'policy.html', {
    commands: { ok: (args) => ({ echo: args }), bad: () => { throw new Error('nope'); } },
  });
  const r = await h.page.evaluate(async () => {
    const got = [];
    await window.velmorandi.listen('ev', (p) => got.push(p));
    const ok = await window.velmorandi.invoke('ok', { a: 1 });
    const bad = await window.velmorandi.invoke('bad').catch((e) => ['rejected', e]);
    const missing = await window.velmorandi.invoke('missing').catch((e) => e);
    return { ok, bad, missing, got };
  });
  assert.deepEqual(r, { ok: { echo: { a: 1 } }, bad: ['rejected', 'nope'], missing: 'unscripted command: missing', got: [] });
  assert.equal(await h.fire('ev', { x: 1 }), 1);
  assert.deepEqual(h.calls().map((c) => c.name), ['listen', 'ok', 'bad', 'missing']);
  await h.close();
});

test('a page used again with the clock starts at its own time, its timers held until the test moves it', async () => {
  writeFileSync(
    join(root, 'timer.html'),
    `<!DOCTYPE html><html><body><script src="app.js"></script></body></html>`,
  );
  const first = await openPage(browser, server, 'timer.html', { clock: { pausedAt: new Date('2026-05-01T00:00:00Z') } });
  await first.page.clock.runFor(90_000);
  const firstPage = first.page;
  await first.close();
  const at = new Date('2026-03-04T12:00:00Z');
  const h = await openPage(browser, server, 'timer.html', { clock: { pausedAt: at } });
  assert.equal(h.page, firstPage, 'the clock page is used again');
  assert.equal(await h.page.evaluate(() => Date.now()), at.getTime());
  await h.page.evaluate(() => setTimeout(() => (document.body.dataset.fired = String(Date.now())), 1000));
  await h.page.clock.runFor(999);
  assert.equal(await h.page.evaluate(() => document.body.dataset.fired), undefined);
  await h.page.clock.runFor(1);
  assert.equal(await h.page.evaluate(() => document.body.dataset.fired), String(at.getTime() + 1000));
  await h.close();
});
