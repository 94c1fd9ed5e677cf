// The options page against a scripted shell: what it reads once on opening, and its two controls.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  UI_DIR, WEBSITE_URL, deferred, domChanges, hashSource, inlineScripts, launchBrowser, openPage, startServer, watchDom,
} from './harness.mjs';

// The page has no address of its own: the build puts its WEBSITE_URL in.
const WEBSITE = WEBSITE_URL;

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const report = (over = {}) =>
  JSON.stringify({ ssid: 'Kelvo-1A2B', clients: 2, uptime_secs: 3725, firmware_version: '2.3.0', ...over });

function shell(over = {}) {
  return {
    get_startup_enabled: true,
    check_driver_installed: true,
    fetch_kelvo_status: report(),
    get_signal_quality: 72,
    get_firmware_status: { cached_version: '2.4.0', device_version: '2.3.1', update_available: true, operation: 'idle', notes: null },
    set_startup_enabled: null,
    open_url: null,
    ...over,
  };
}

const fail = (text) => () => {
  throw text;
};

async function until(predicate, what = 'condition', timeout = 5000) {
  const end = Date.now() + timeout;
  while (!(await predicate())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const READS = ['app.getVersion', 'get_startup_enabled', 'check_driver_installed', 'fetch_kelvo_status', 'get_signal_quality', 'get_firmware_status'];

// Opens the page and returns once it has shown the answers to its six reads.
async function openOptions(commands, extra = {}) {
  let answering = 0;
  const tracked = { ...commands };
  for (const name of READS) {
    const answer = name in commands ? commands[name] : name === 'app.getVersion' ? '1.0.0' : undefined;
    tracked[name] = async (args, h) => {
      answering += 1;
      try {
        return typeof answer === 'function' ? await answer(args, h) : answer;
      } finally {
        answering -= 1;
      }
    };
  }
  const h = await openPage(browser, server, 'options.html', {
    commands: tracked,
    viewport: { width: 280, height: 330 },
    ...extra,
  });
  for (const name of READS) await h.waitForCall(name);
  await until(() => answering === 0, 'answers');
  await h.page.evaluate(() => 0);
  await h.page.evaluate(() => 0);
  return h;
}

const cell = (h, id) =>
  h.page.$eval(`#info-${id}`, (e) => ({ text: e.textContent, colour: getComputedStyle(e).color }));
const texts = async (h) => {
  const out = {};
  for (const id of ['version', 'driver', 'ssid', 'clients', 'uptime', 'signal', 'firmware']) {
    out[id] = (await cell(h, id)).text;
  }
  return out;
};
const toggle = (h) => h.page.$eval('#startup-toggle', (t) => t.checked);

const GREEN = 'rgb(34, 197, 94)';
const AMBER = 'rgb(234, 179, 8)';
const RED = 'rgb(192, 57, 43)';
const TEXT = 'rgb(212, 212, 212)';

function assertClean(h) {
  assert.deepEqual(h.violations, [], 'CSP violations');
  assert.deepEqual(h.errors, [], 'page errors');
}

test('opening reads everything at once and fills the panel', async () => {
  const held = Object.fromEntries(READS.map((name) => [name, deferred()]));
  const commands = shell();
  const answers = { ...commands, 'app.getVersion': '1.0.0' };
  for (const name of READS) commands[name] = () => held[name].promise;
  const h = await openPage(browser, server, 'options.html', {
    commands,
    viewport: { width: 280, height: 330 },
    clock: true,
  });
  for (const name of READS) await h.waitForCall(name);
  // Nothing shows before the last read has answered.
  for (const name of READS.slice(1)) held[name].resolve(answers[name]);
  await h.page.evaluate(() => 0);
  assert.equal((await cell(h, 'ssid')).text, '\u2014');
  held['app.getVersion'].resolve(answers['app.getVersion']);
  await until(async () => (await cell(h, 'version')).text === '1.0.0', 'filled panel');

  assert.deepEqual(await texts(h), {
    version: '1.0.0',
    driver: 'Installed',
    ssid: 'Kelvo-1A2B',
    clients: '2',
    uptime: '1h 2m 5s',
    signal: '72%',
    firmware: '2.3.1',
  });
  assert.equal(await toggle(h), true);
  assert.equal((await cell(h, 'driver')).colour, GREEN);
  assert.equal((await cell(h, 'signal')).colour, GREEN);
  assert.equal(await h.page.$eval('#website-link', (a) => a.textContent), 'maker-site.example');
  assert.equal(await h.page.title(), 'Options');
  assertClean(h);
  await h.close();
});

test('an uptime tick rewrites only the uptime text, in its own text node', async () => {
  const h = await openOptions(shell(), { clock: { pausedAt: new Date('2026-03-04T12:00:00Z') } });
  await watchDom(h);
  await h.page.clock.runFor(3000);
  assert.equal((await cell(h, 'uptime')).text, '1h 2m 8s');
  assert.deepEqual(await domChanges(h), { records: Array(3).fill('characterData info-uptime'), gone: 0 });
  assertClean(h);
  await h.close();
});

test('uptime: formatted from uptime_secs and counted on every second, else the text', async () => {
  const cases = [
    [{ uptime_secs: 90061 }, '1d 1h 1m 1s', '1d 1h 1m 2s'],
    [{ uptime_secs: 59 }, '0m 59s', '1m 0s'],
    [{ uptime_secs: 3599 }, '59m 59s', '1h 0m 0s'],
    [{ uptime_secs: 86399 }, '23h 59m 59s', '1d 0h 0m 0s'],
    [{ uptime_secs: 0 }, '0m 0s', '0m 1s'],
    [{ uptime_secs: undefined, uptime: 'up 3 days' }, 'up 3 days', 'up 3 days'],
    [{ uptime_secs: undefined, uptime: '' }, '\u2014', '\u2014'],
    [{ uptime_secs: undefined }, '\u2014', '\u2014'],
  ];
  for (const [over, first, later] of cases) {
    const h = await openOptions(shell({ fetch_kelvo_status: report(over) }), {
      clock: { pausedAt: new Date('2026-03-04T12:00:00Z') },
    });
    assert.equal((await cell(h, 'uptime')).text, first, JSON.stringify(over));
    await h.page.clock.runFor(1000);
    assert.equal((await cell(h, 'uptime')).text, later, JSON.stringify(over));
    assertClean(h);
    await h.close();
  }
});

test('signal colours and a missing signal', async () => {
  const cases = [
    [100, '100%', GREEN],
    [60, '60%', GREEN],
    [59, '59%', AMBER],
    [30, '30%', AMBER],
    [29, '29%', RED],
    [0, '0%', RED],
    [null, '\u2014', TEXT],
    [fail('No Wi-Fi interface'), '\u2014', TEXT],
  ];
  for (const [answer, text, colour] of cases) {
    const h = await openOptions(shell({ get_signal_quality: answer }));
    assert.deepEqual(await cell(h, 'signal'), { text, colour }, String(answer));
    assertClean(h);
    await h.close();
  }
});

test('Kelvo rows and the firmware fallback', async () => {
  const noDevice = { cached_version: null, device_version: null, update_available: false, operation: 'idle', notes: null };
  const cases = [
    {
      what: 'Kelvo unreachable, watcher knows the version',
      over: { fetch_kelvo_status: fail('Connection timed out (os error 110)') },
      expect: { ssid: '\u2014', clients: '\u2014', uptime: '\u2014', firmware: '2.3.1' },
    },
    {
      what: 'Kelvo unreachable, no version anywhere',
      over: { fetch_kelvo_status: fail('Connection timed out (os error 110)'), get_firmware_status: noDevice },
      expect: { ssid: '\u2014', clients: '\u2014', uptime: '\u2014', firmware: '\u2014' },
    },
    {
      what: 'watcher without a version falls back to the report',
      over: { get_firmware_status: { ...noDevice, device_version: '' } },
      expect: { ssid: 'Kelvo-1A2B', clients: '2', uptime: '1h 2m 5s', firmware: '2.3.0' },
    },
    {
      what: 'firmware status failing falls back to the report',
      over: { get_firmware_status: fail('Task failed: x') },
      expect: { ssid: 'Kelvo-1A2B', clients: '2', uptime: '1h 2m 5s', firmware: '2.3.0' },
    },
    {
      what: 'no clients is 0, an empty SSID is a dash',
      over: { fetch_kelvo_status: report({ ssid: '', clients: 0 }) },
      expect: { ssid: '\u2014', clients: '0', uptime: '1h 2m 5s', firmware: '2.3.1' },
    },
    {
      what: 'keys absent',
      over: { fetch_kelvo_status: '{}', get_firmware_status: noDevice },
      expect: { ssid: '\u2014', clients: '\u2014', uptime: '\u2014', firmware: '\u2014' },
    },
    {
      what: 'a report that does not parse leaves the rows and gives no fallback',
      over: { fetch_kelvo_status: '<html>busy</html>', get_firmware_status: noDevice },
      expect: { ssid: '\u2014', clients: '\u2014', uptime: '\u2014', firmware: '\u2014' },
    },
  ];
  for (const c of cases) {
    // Page time stands still: the uptime would tick while a busy machine fills the rows.
    const h = await openOptions(shell(c.over), { clock: true });
    const t = await texts(h);
    assert.deepEqual(
      { ssid: t.ssid, clients: t.clients, uptime: t.uptime, firmware: t.firmware },
      c.expect,
      c.what,
    );
    // The rest fills as usual.
    assert.deepEqual([t.version, t.driver, await toggle(h)], ['1.0.0', 'Installed', true], c.what);
    assertClean(h);
    await h.close();
  }
});

test('version, driver and start toggle on their own answers and errors', async () => {
  const cases = [
    [{ check_driver_installed: false }, { driver: ['Not installed', RED] }],
    [{ check_driver_installed: fail('x') }, { driver: ['Checking...', TEXT] }],
    [{ 'app.getVersion': fail('x') }, { version: ['\u2014', TEXT] }],
    [{ get_startup_enabled: false }, { toggle: false }],
    [{ get_startup_enabled: fail('Failed to open registry key') }, { toggle: false }],
  ];
  for (const [over, expect] of cases) {
    const h = await openOptions(shell(over));
    for (const [id, value] of Object.entries(expect)) {
      if (id === 'toggle') assert.equal(await toggle(h), value, JSON.stringify(over));
      else assert.deepEqual(Object.values(await cell(h, id)), value, JSON.stringify(over));
    }
    assertClean(h);
    await h.close();
  }
});

test('start toggle writes the setting and is turned back when that fails', async () => {
  let failing = false;
  const h = await openOptions(
    shell({
      get_startup_enabled: false,
      set_startup_enabled: () => {
        if (failing) throw 'Failed to write registry value: Access is denied. (os error 5)';
        return null;
      },
    }),
  );
  await h.page.click('.toggle');
  await h.waitForCall('set_startup_enabled');
  assert.deepEqual(h.calls('set_startup_enabled')[0].args, { enabled: true });
  await h.page.evaluate(() => 0);
  assert.equal(await toggle(h), true);

  failing = true;
  await h.page.click('.toggle');
  await h.waitForCall('set_startup_enabled', 2);
  assert.deepEqual(h.calls('set_startup_enabled')[1].args, { enabled: false });
  await until(() => toggle(h), 'toggle turned back on');
  await h.page.click('.toggle');
  await h.waitForCall('set_startup_enabled', 3);
  assert.deepEqual(h.calls('set_startup_enabled')[2].args, { enabled: false });
  assertClean(h);
  await h.close();
});

test('web site link: opened through the shell, else in a new browsing context', async () => {
  const h = await openOptions(shell());
  await h.context.route(`${WEBSITE}**`, (route) => route.fulfill({ body: 'site', contentType: 'text/plain' }));
  let popups = 0;
  h.context.on('page', () => (popups += 1));
  await h.page.click('#website-link');
  await h.waitForCall('open_url');
  assert.deepEqual(h.calls('open_url')[0].args, { url: WEBSITE });
  await h.page.evaluate(() => 0);
  assert.equal(popups, 0);
  assert.equal(h.page.url().endsWith('/options.html'), true);

  h.commands.open_url = fail('Failed to open URL');
  const popup = h.context.waitForEvent('page');
  await h.page.click('#website-link');
  const opened = await popup;
  await opened.waitForLoadState();
  assert.equal(opened.url(), WEBSITE);
  assert.equal(h.page.url().endsWith('/options.html'), true);
  assertClean(h);
  await h.close();
});

test('frame: Escape and the close button close the window; shortcuts and the context menu are blocked', async () => {
  const h = await openOptions(shell());
  await h.page.keyboard.press('Escape');
  await h.waitForCall('window.close');
  await h.page.click('#btn-close');
  await h.waitForCall('window.close', 2);

  const box = await h.page.$eval('.titlebar-drag', (e) => e.getBoundingClientRect().toJSON());
  await h.page.mouse.click(box.x + 20, box.y + 10);
  await h.waitForCall('window.startDragging');
  await h.page.mouse.click(box.x + 20, box.y + 40);
  await h.page.evaluate(() => 0);
  assert.equal(h.calls('window.startDragging').length, 1, 'only the title bar drags');

  const prevented = await h.page.evaluate(() => {
    const press = (key, mods = {}) =>
      !document.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true, ...mods }));
    return [
      press('F5'),
      press('R', { ctrlKey: true }),
      press('j', { ctrlKey: true }),
      press('J', { ctrlKey: true, shiftKey: true }),
      press('I', { ctrlKey: true, shiftKey: true }),
      press('c', { ctrlKey: true }),
      press('a', { ctrlKey: true }),
      press('F12'),
      !document.body.dispatchEvent(new MouseEvent('contextmenu', { cancelable: true, bubbles: true })),
    ];
  });
  assert.deepEqual(prevented, [true, true, true, true, true, false, false, false, true]);
  assertClean(h);
  await h.close();
});

test('value cells can be selected, labels cannot', async () => {
  const h = await openOptions(shell());
  const select = (sel) =>
    h.page.$eval(sel, (e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return getComputedStyle(e).userSelect;
    });
  assert.equal(await select('#info-ssid'), 'text');
  assert.equal(await select('.info-label'), 'none');
  assertClean(h);
  await h.close();
});

test('outside text stays text', async () => {
  const hostile = '<img src=x>&"x"';
  const h = await openOptions(
    shell({
      fetch_kelvo_status: report({ ssid: hostile, uptime_secs: undefined, uptime: '<b>1</b>' }),
      get_firmware_status: { device_version: '<i>2</i>' },
      'app.getVersion': '<u>1</u>',
    }),
  );
  const t = await texts(h);
  assert.deepEqual([t.ssid, t.uptime, t.firmware, t.version], [hostile, '<b>1</b>', '<i>2</i>', '<u>1</u>']);
  assert.equal(await h.page.$$eval('.options-content img, .options-content b, .options-content i, .options-content u', (e) => e.length), 0);
  assertClean(h);
  await h.close();
});

test('the policy admits the inline script by its hash and the style block by its nonce', async () => {
  const h = await openOptions(shell());
  const served = server.served.filter((s) => s.path === '/options.html').at(-1);
  const scriptSrc = served.policy.split(';').find((d) => d.trim().startsWith('script-src'));
  assert.doesNotMatch(scriptSrc, /unsafe/);
  const scripts = inlineScripts(readFileSync(new URL('options.html', `file://${UI_DIR}`), 'utf8'));
  assert.equal(scripts.length, 1, 'one inline script');
  assert.ok(scriptSrc.includes(hashSource(Buffer.from(scripts[0], 'utf8'))));
  assert.equal(await h.page.$eval('.options-content', (e) => getComputedStyle(e).padding), '10px 14px');
  assert.equal((await texts(h)).ssid, 'Kelvo-1A2B');
  assertClean(h);
  await h.close();
});
