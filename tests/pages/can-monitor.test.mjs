// The CAN monitor page against a scripted CAN daemon and Kelvo, with the page's clock stepped by hand.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { deferred, domChanges, launchBrowser, openPage, startServer, watchDom } from './harness.mjs';

const START = new Date('2026-03-04T13:03:27.000Z');
const CONFIG = { buttons: [{ mode: 'toggle' }, { mode: 'momentary' }, { mode: 'toggle' }, { mode: 'rotary' }] };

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

const led = (g, a, r) => ({ g, a, r });
const off = (n) => Array.from({ length: n }, () => false);
const on = (n, ...numbers) => off(n).map((_, i) => numbers.includes(i + 1));

function daemonStatus(over = {}) {
  return {
    profile: 'haltech_b',
    num_buttons: 8,
    base_id: 1280,
    bus_state: 'active',
    negotiation_done: true,
    ws_clients: 1,
    device_name: 'Dash Panel',
    can_interface: 'can0',
    api_port: 8080,
    bitrate: 500000,
    rx_count: 89,
    error_count: 0,
    buttons: off(8),
    button_leds: Array.from({ length: 8 }, () => led(false, false, false)),
    ...over,
  };
}

// The daemon counts its status reads in tx_count (unless a test sets one), so the page shows
// which read it has applied.
function fakeKelvo({ status = daemonStatus(), config = CONFIG } = {}) {
  // gate holds every status read; holds.get(n) holds status read n only.
  const k = { status, config, daemonUp: true, kelvoUp: true, statusReads: 0, inflight: 0, calls: 0, gate: null, holds: new Map() };
  const tracked = (fn) => async (args) => {
    k.calls += 1;
    k.inflight += 1;
    try {
      return await fn(args);
    } finally {
      k.inflight -= 1;
    }
  };
  k.commands = {
    fetch_can_api: tracked(async ({ endpoint }) => {
      if (endpoint === 'config') {
        if (!k.daemonUp) throw 'Connection refused (os error 111)';
        return JSON.stringify(k.config);
      }
      // The answer tells the daemon's state when the request came in, however late it arrives.
      const n = (k.statusReads += 1);
      const up = k.daemonUp;
      const answer = k.rawStatus ?? JSON.stringify({ tx_count: n, ...k.status });
      if (k.gate) await k.gate.promise;
      if (k.holds.has(n)) await k.holds.get(n).promise;
      if (!up) throw 'Connection refused (os error 111)';
      return answer;
    }),
    fetch_kelvo_status: tracked(async () => {
      if (!k.kelvoUp) throw 'Connection timed out (os error 110)';
      return JSON.stringify({ ssid: 'Kelvo-1A2B', clients: 1 });
    }),
  };
  return k;
}

async function until(predicate, what = 'condition', timeout = 5000) {
  const end = Date.now() + timeout;
  while (!(await predicate())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// Waits until the fake has answered everything but the `held` calls and the page has handled
// the answers.
async function settle(h, k, held = 0) {
  for (;;) {
    await until(() => k.inflight === held, 'answers');
    const seen = k.calls;
    await h.page.evaluate(() => 0);
    await h.page.evaluate(() => 0);
    if (k.inflight === held && k.calls === seen) return;
  }
}

async function openMonitor(k, { query = '?port=8080&name=Dash%20Panel', locale = 'en-US', viewport } = {}) {
  const h = await openPage(browser, server, 'can-monitor.html', {
    query,
    commands: k.commands,
    clock: { pausedAt: START },
    viewport: viewport ?? { width: 480, height: 700 },
    context: { locale, timezoneId: 'Europe/Berlin' },
  });
  await until(() => k.statusReads > 0, 'first status read');
  await settle(h, k);
  return h;
}

async function tick(h, k, ms = 500) {
  await h.page.clock.runFor(ms);
  await settle(h, k);
}

const text = (h, sel) => h.page.$eval(sel, (e) => e.textContent);
const visible = (h, sel) => h.page.$eval(sel, (e) => e.checkVisibility());
const dots = (h) =>
  h.page.$$eval('.debug-dot', (all) => all.map((d) => ['ok', 'warn', 'off'].find((c) => d.classList.contains(c))));
const rows = (h) =>
  h.page.$$eval('.can-activity-row', (all) =>
    all.map((r) => ({
      time: r.querySelector('.act-time').textContent,
      event: r.querySelector('.act-event').textContent,
      hex: r.querySelector('.act-hex').textContent,
      look: r.querySelector('.act-on, .act-off').className,
    })),
  );
const grid = (h) =>
  h.page.$eval('#btn-grid', (g) => ({
    columns: getComputedStyle(g).gridTemplateColumns.split(' ').length,
    cells: [...g.children].map((c) => ({
      n: c.querySelector('.can-btn-num').textContent,
      label: c.querySelector('.can-btn-mode').textContent,
      lit: c.classList.contains('active'),
    })),
  }));

function assertClean(h) {
  assert.deepEqual(h.violations, [], 'CSP violations');
  assert.deepEqual(h.errors, [], 'page errors');
}

test('daemon answering: status bar, header, grid, counters and the config read', async () => {
  const k = fakeKelvo({
    status: daemonStatus({ buttons: on(8, 2, 4), tx_count: 1234567, rx_count: 890123, error_count: 0 }),
  });
  const h = await openMonitor(k, { locale: 'de-DE' });

  assert.equal(await visible(h, '#status-banner'), false);
  assert.equal(await visible(h, '#help-text'), false);
  assert.deepEqual(await dots(h), ['ok', 'ok', 'ok', 'ok', 'ok']);
  assert.equal(await text(h, '#adapter-name'), 'Dash Panel');
  assert.equal(await text(h, '#adapter-iface'), 'can0 : 8080');
  assert.equal(await text(h, '#val-profile'), 'Haltech B');
  assert.equal(await text(h, '#val-bitrate'), '500 kbit/s');
  assert.equal(await text(h, '#stat-tx'), '1.234.567');
  assert.equal(await text(h, '#stat-rx'), '890.123');
  assert.equal(await text(h, '#stat-errors'), '0');
  assert.equal(await text(h, '#stat-canid'), '1280');

  // The configuration is read right after the first status, and labels the cells.
  assert.deepEqual(
    h.calls('fetch_can_api').map((c) => c.args),
    [
      { endpoint: 'status', port: 8080 },
      { endpoint: 'config', port: 8080 },
    ],
  );
  const g = await grid(h);
  assert.equal(g.columns, 4);
  assert.deepEqual(
    g.cells.map((c) => [c.n, c.label, c.lit]),
    [
      ['1', 'Toggle', false],
      ['2', 'Momentary', true],
      ['3', 'Toggle', false],
      ['4', 'Rotary', true],
      ['5', '', false],
      ['6', '', false],
      ['7', '', false],
      ['8', '', false],
    ],
  );
  // The name from the address equals the daemon's, so the title is left alone.
  assert.equal(h.calls('window.setTitle').length, 0);
  assert.equal(h.calls('fetch_kelvo_status').length, 0);
  assertClean(h);
  await h.close();
});

test('grid size and columns follow num_buttons', async () => {
  const k = fakeKelvo({ config: { buttons: [] } });
  const h = await openMonitor(k);
  const cases = [
    [0, 15, 5],
    [undefined, 15, 5],
    [25, 20, 5],
    [20, 20, 5],
    [13, 13, 5],
    [12, 12, 4],
    [7, 7, 4],
    [6, 6, 3],
    [5, 5, 3],
    [4, 4, 2],
    [1, 1, 2],
    [-3, 1, 2],
  ];
  for (const [numButtons, cells, columns] of cases) {
    k.status = daemonStatus({ num_buttons: numButtons, buttons: on(20, 1, 20) });
    await tick(h, k);
    const g = await grid(h);
    assert.equal(g.cells.length, cells, `num_buttons ${numButtons}`);
    assert.equal(g.columns, columns, `num_buttons ${numButtons}`);
    assert.deepEqual(
      g.cells.map((c) => c.n),
      Array.from({ length: cells }, (_, i) => String(i + 1)),
    );
    assert.equal(g.cells[0].lit, true);
    assert.equal(g.cells.filter((c) => c.lit).length, cells === 20 ? 2 : 1);
  }
  assertClean(h);
  await h.close();
});

test('the button grid fits the window from 480 x 700 down to 400 x 550; long labels end in an ellipsis', async () => {
  const long = 'a'.repeat(20) + 'Z'.repeat(20);
  const cases = [
    [15, 'toggle'],
    [8, 'momentary'],
    [15, long],
  ];
  for (const [numButtons, mode] of cases) {
    const k = fakeKelvo({
      status: daemonStatus({ num_buttons: numButtons, buttons: on(numButtons, 1) }),
      config: { buttons: Array.from({ length: numButtons }, () => ({ mode })) },
    });
    const h = await openMonitor(k);
    for (const [width, height] of [[480, 700], [440, 550], [400, 550], [480, 700]]) {
      await h.page.setViewportSize({ width, height });
      const what = `${numButtons} buttons, ${mode.length}-letter label, ${width} x ${height}`;
      const m = await h.page.evaluate(() => {
        const content = document.querySelector('.can-monitor-content');
        const pad = parseFloat(getComputedStyle(content).paddingRight);
        return {
          right: innerWidth - pad,
          bottom: innerHeight,
          cells: [...document.querySelectorAll('.can-btn-cell')].map((c) => {
            const r = c.getBoundingClientRect();
            const label = c.querySelector('.can-btn-mode');
            const l = label.getBoundingClientRect();
            return {
              left: r.left,
              right: r.right,
              bottom: r.bottom,
              ratio: r.width / r.height,
              labelInside: l.left >= r.left && l.right <= r.right,
              cut: label.scrollWidth > label.clientWidth,
              ellipsis: getComputedStyle(label).textOverflow === 'ellipsis',
            };
          }),
        };
      });
      assert.equal(m.cells.length, numButtons, what);
      for (const [i, c] of m.cells.entries()) {
        assert.ok(c.left >= 0 && c.right <= m.right + 0.5, `${what}: cell ${i + 1} spans ${c.left}..${c.right}, the content ends at ${m.right}`);
        assert.ok(c.bottom <= m.bottom, `${what}: cell ${i + 1} ends at ${c.bottom} below the window`);
        assert.ok(Math.abs(c.ratio - 1.4) < 0.03, `${what}: cell ${i + 1} has the ratio ${c.ratio}`);
      }
      for (const [i, c] of m.cells.entries()) {
        assert.ok(c.labelInside, `${what}: the label of cell ${i + 1} runs out of it`);
        assert.ok(c.ellipsis, what);
        assert.equal(c.cut, mode === long, `${what}: label of cell ${i + 1} cut`);
      }
    }
    assertClean(h);
    await h.close();
  }
});

// At the smallest window the banner and the help text of a silent daemon take room the page does
// not have: every section stays reachable, the log keeps its 80 px, and the content scrolls only
// when its sections cannot fit (in no state at 480 x 700, nor with the daemon up at 400 x 550).
test('every section stays reachable from 480 x 700 down to 400 x 550, also with the daemon down', async () => {
  const states = [
    ['daemon up', true, true],
    ['daemon down', false, true],
    ['Kelvo unreachable', false, false],
  ];
  for (const [state, daemonUp, kelvoUp] of states) {
    const k = fakeKelvo({ status: daemonStatus({ num_buttons: 15, buttons: on(15, 1) }) });
    k.daemonUp = daemonUp;
    k.kelvoUp = kelvoUp;
    const h = await openMonitor(k, { query: daemonUp ? '?port=8080&name=Dash%20Panel' : '?port=8080' });
    assert.equal(await visible(h, '#help-text'), !daemonUp, state);
    for (const [width, height] of [[480, 700], [400, 550], [480, 700]]) {
      const what = `${state} at ${width} x ${height}`;
      await h.page.setViewportSize({ width, height });
      const content = await h.page.$eval('.can-monitor-content', (c) => ({
        overflows: c.scrollHeight > c.clientHeight + 1,
        overflowY: getComputedStyle(c).overflowY,
      }));
      const mustScroll = width === 400 && !daemonUp;
      assert.equal(content.overflows, mustScroll, `${what}: the content overflows`);
      if (content.overflows) assert.ok(['auto', 'scroll'].includes(content.overflowY), `${what}: overflow-y ${content.overflowY}`);
      // The user's wheel over the help text takes the content to its end.
      await h.page.mouse.move(width / 2, 200);
      await h.page.mouse.wheel(0, 1000);
      await until(
        () =>
          h.page.$eval(
            '.can-monitor-content',
            (c, overflows) => !overflows || c.scrollTop + c.clientHeight >= c.scrollHeight - 1,
            content.overflows,
          ),
        `${what}: the wheel scrolling the content`,
      );
      const m = await h.page.evaluate(() => {
        const c = document.querySelector('.can-monitor-content');
        const box = c.getBoundingClientRect();
        const sections = [...c.querySelectorAll('.can-section')].map((e) => e.getBoundingClientRect());
        return {
          bottom: box.top + c.clientTop + c.clientHeight,
          statsBottom: sections.at(-1).bottom,
          log: document.getElementById('activity-log').getBoundingClientRect().height,
        };
      });
      assert.ok(m.statsBottom <= m.bottom + 0.5, `${what}: Bus Stats end at ${m.statsBottom}, the content at ${m.bottom}`);
      assert.ok(m.log >= 80 - 0.5, `${what}: the log is ${m.log} high`);
      await h.page.$eval('.can-monitor-content', (c) => {
        c.scrollTop = 0;
      });
    }
    assertClean(h);
    await h.close();
  }
});

test('profile, bitrate and error count as shown', async () => {
  const k = fakeKelvo();
  const h = await openMonitor(k);
  const cases = [
    [{ profile: 'haltech_a', bitrate: 250000 }, 'Haltech A', '250 kbit/s'],
    [{ profile: 'ecumaster', bitrate: 1000000 }, 'ECUMaster', '1 Mbit/s'],
    [{ profile: 'cantcu', bitrate: 83333 }, 'CANTCU', '83.333 kbit/s'],
    [{ profile: 'turbolamik', bitrate: 0, can_speed: 125000 }, 'Turbolamik', '125 kbit/s'],
    [{ profile: 'motec', bitrate: undefined, can_speed: 1500000 }, 'motec', '1.5 Mbit/s'],
    // No bitrate at all: the last shown value stays.
    [{ profile: undefined, bitrate: undefined }, 'haltech', '1.5 Mbit/s'],
    [{ profile: '<b>x</b>', bitrate: undefined }, '<b>x</b>', '1.5 Mbit/s'],
  ];
  for (const [over, profile, bitrate] of cases) {
    k.status = daemonStatus(over);
    await tick(h, k);
    assert.equal(await text(h, '#val-profile'), profile, JSON.stringify(over));
    assert.equal(await text(h, '#val-bitrate'), bitrate, JSON.stringify(over));
  }
  assert.equal(await h.page.$$eval('#val-profile *', (e) => e.length), 0);

  const errorColour = () => h.page.$eval('#stat-errors', (e) => getComputedStyle(e).color);
  k.status = daemonStatus({ error_count: 3 });
  await tick(h, k);
  assert.equal(await text(h, '#stat-errors'), '3');
  assert.equal(await errorColour(), 'rgb(192, 57, 43)');
  k.status = daemonStatus({ error_count: 0 });
  await tick(h, k);
  assert.equal(await errorColour(), 'rgb(212, 212, 212)');
  assertClean(h);
  await h.close();
});

test('bus, ECU and app dots follow the status', async () => {
  const k = fakeKelvo();
  const h = await openMonitor(k);
  const cases = [
    [{ bus_state: 'idle', negotiation_done: false, ws_clients: 0 }, ['ok', 'ok', 'warn', 'warn', 'off']],
    [{ bus_state: 'bus-off', negotiation_done: true, ws_clients: 2 }, ['ok', 'ok', 'off', 'ok', 'ok']],
    [{ bus_state: undefined, negotiation_done: undefined, ws_clients: undefined }, ['ok', 'ok', 'off', 'warn', 'off']],
    [{ bus_state: 'active', negotiation_done: true, ws_clients: 1 }, ['ok', 'ok', 'ok', 'ok', 'ok']],
  ];
  for (const [over, expected] of cases) {
    k.status = daemonStatus(over);
    await tick(h, k);
    assert.deepEqual(await dots(h), expected, JSON.stringify(over));
  }
  assertClean(h);
  await h.close();
});

test('daemon silent or Kelvo unreachable: banners, help, dots and header', async () => {
  const cases = [
    {
      query: '?port=8081',
      kelvoUp: true,
      banner: ['warn', 'CAN #2 daemon not running (port 8081)'],
      dots: ['ok', 'off', 'off', 'off', 'off'],
      header: 'CAN1 : 8081',
      port: 8081,
    },
    {
      query: '?port=8080&name=Dash%20Panel',
      kelvoUp: false,
      banner: ['error', 'Not connected to Velmorandi Link WiFi'],
      dots: ['off', 'off', 'off', 'off', 'off'],
      header: 'CAN0 : 8080',
      port: 8080,
    },
    // A port that is absent, not a number or 0 reads as 8080.
    ...['', '?port=abc', '?port=0'].map((query) => ({
      query,
      kelvoUp: true,
      banner: ['warn', 'CAN #1 daemon not running (port 8080)'],
      dots: ['ok', 'off', 'off', 'off', 'off'],
      header: 'CAN0 : 8080',
      port: 8080,
    })),
  ];
  for (const c of cases) {
    const k = fakeKelvo();
    k.daemonUp = false;
    k.kelvoUp = c.kelvoUp;
    const h = await openMonitor(k, { query: c.query });
    const banner = await h.page.$eval('#status-banner', (b) => [
      ['warn', 'error'].find((x) => b.classList.contains(x)),
      b.textContent,
    ]);
    assert.deepEqual(banner, c.banner, c.query);
    assert.equal(await visible(h, '#status-banner'), true);
    assert.equal(await visible(h, '#help-text'), true);
    assert.deepEqual(await dots(h), c.dots, c.query);
    assert.equal(await text(h, '#adapter-name'), c.header, c.query);
    assert.equal(await text(h, '#adapter-iface'), '');
    assert.deepEqual(h.calls('fetch_can_api').map((x) => x.args), [{ endpoint: 'status', port: c.port }]);
    assert.equal(h.calls('fetch_kelvo_status').length, 1);
    assertClean(h);
    await h.close();
  }
});

test('an answer that is not a JSON object counts as a silent daemon', async () => {
  for (const answer of ['not json', '[1,2]', 'null', '42']) {
    const k = fakeKelvo();
    k.rawStatus = answer;
    const h = await openMonitor(k);
    assert.equal(await text(h, '#status-banner'), 'CAN #1 daemon not running (port 8080)', answer);
    assert.equal(h.calls('fetch_kelvo_status').length, 1);
    assertClean(h);
    await h.close();
  }
});

test('a failed read forgets the daemon name; the next answer brings it back', async () => {
  const k = fakeKelvo({ status: daemonStatus({ device_name: 'Gauge Cluster', bitrate: 1000000, error_count: 2 }) });
  const h = await openMonitor(k, { query: '?port=8080&name=Dash%20Panel' });
  assert.equal(await text(h, '#adapter-name'), 'Gauge Cluster');
  assert.deepEqual(h.calls('window.setTitle').map((c) => c.args), [{ title: 'Gauge Cluster' }]);

  k.daemonUp = false;
  await tick(h, k);
  assert.equal(await text(h, '#adapter-name'), 'CAN0 : 8080');
  assert.equal(await text(h, '#adapter-iface'), '');
  // What was last read stays on show.
  assert.equal(await text(h, '#val-profile'), 'Haltech B');
  assert.equal(await text(h, '#val-bitrate'), '1 Mbit/s');
  assert.equal(await text(h, '#stat-errors'), '2');
  assert.equal(await text(h, '#stat-canid'), '1280');
  assert.equal(h.calls('window.setTitle').length, 1);

  k.daemonUp = true;
  k.status = daemonStatus({ device_name: 'Gauge Cluster', can_interface: undefined, api_port: undefined });
  await tick(h, k, 3000);
  assert.equal(await text(h, '#adapter-name'), 'Gauge Cluster');
  assert.equal(await text(h, '#adapter-iface'), 'can0 : 8080');
  assert.equal(h.calls('window.setTitle').length, 2);

  // Without any name the header is the interface in upper case.
  k.status = daemonStatus({ device_name: '', can_interface: 'can1', api_port: 8081 });
  await tick(h, k);
  k.daemonUp = false;
  await tick(h, k);
  k.daemonUp = true;
  await tick(h, k, 3000);
  assert.equal(await text(h, '#adapter-name'), 'CAN1 : 8081');
  assert.equal(await text(h, '#adapter-iface'), '');
  assertClean(h);
  await h.close();
});

test('poll rates: 500 ms while the daemon answers, 3 s while not, config every 10 s while it answers', async () => {
  const k = fakeKelvo();
  const h = await openMonitor(k);
  const count = (endpoint) => h.calls('fetch_can_api').filter((c) => c.args.endpoint === endpoint).length;
  assert.deepEqual([count('status'), count('config')], [1, 1]);

  for (let i = 0; i < 19; i++) await tick(h, k, 500);
  assert.deepEqual([count('status'), count('config')], [20, 1]);
  await tick(h, k, 500);
  assert.deepEqual([count('status'), count('config')], [21, 2], 'a config read 10 s after the start');

  k.daemonUp = false;
  await tick(h, k, 500); // the first failure switches the pace
  assert.equal(count('status'), 22);
  await tick(h, k, 2500);
  assert.equal(count('status'), 22);
  await tick(h, k, 500);
  assert.equal(count('status'), 23);
  for (let i = 0; i < 3; i++) await tick(h, k, 3000);
  assert.equal(count('status'), 26);
  assert.equal(count('config'), 2, 'no config reads while the daemon is silent');
  assert.equal(h.calls('fetch_kelvo_status').length, 5);

  k.daemonUp = true;
  await tick(h, k, 3000);
  assert.equal(count('status'), 27);
  await tick(h, k, 500);
  assert.equal(count('status'), 28);
  assertClean(h);
  await h.close();
});

test('a repeated status or config read leaves every node in place; a change rewrites only its own text', async () => {
  const k = fakeKelvo({ status: daemonStatus({ tx_count: 7, buttons: on(8, 2) }) });
  const h = await openMonitor(k);
  await watchDom(h);
  for (let i = 0; i < 20; i++) await tick(h, k);
  assert.equal(h.calls('fetch_can_api').filter((c) => c.args.endpoint === 'config').length, 2);
  assert.deepEqual(await domChanges(h), { records: [], gone: 0 });

  k.status = daemonStatus({ tx_count: 8, buttons: on(8, 2) });
  await tick(h, k);
  assert.equal(await text(h, '#stat-tx'), '8');
  assert.deepEqual(await domChanges(h), { records: ['characterData stat-tx'], gone: 0 });

  // A silent daemon and its return change the banner, dots and header, each once.
  k.daemonUp = false;
  await tick(h, k);
  await tick(h, k, 3000);
  const silent = (await domChanges(h)).records.length;
  await tick(h, k, 3000);
  assert.equal((await domChanges(h)).records.length, silent, 'a repeated failure changed the page');
  assert.equal(await text(h, '#status-banner'), 'CAN #1 daemon not running (port 8080)');
  k.daemonUp = true;
  await tick(h, k, 3000);
  assert.equal(await text(h, '#adapter-name'), 'Dash Panel');
  assert.equal(await visible(h, '#status-banner'), false);
  assert.deepEqual((await grid(h)).cells.map((c) => c.lit), on(8, 2));
  assertClean(h);
  await h.close();
});

test('a status read under way is not joined by another', async () => {
  const k = fakeKelvo();
  const h = await openMonitor(k);
  k.gate = deferred();
  await h.page.clock.runFor(500);
  await until(() => k.statusReads === 2, 'held read');
  await h.page.clock.runFor(5000);
  await h.page.evaluate(() => 0);
  assert.equal(k.statusReads, 2);

  // Once the held read ends the pace resumes.
  k.gate.resolve();
  k.gate = null;
  await settle(h, k);
  await tick(h, k, 500);
  assert.equal(k.statusReads, 3);
  assert.equal(await text(h, '#stat-tx'), '3');
  assertClean(h);
  await h.close();
});

test('a late answer is never overtaken by a newer one: one press logs one ON and one OFF', async () => {
  const k = fakeKelvo({ status: daemonStatus({ buttons: off(8) }) });
  const h = await openMonitor(k);
  const held = deferred();
  k.holds.set(2, held);
  k.status = daemonStatus({ buttons: on(8, 3) });
  await h.page.clock.runFor(500); // read 2 sees button 3 down; its answer is slow
  await until(() => k.statusReads === 2, 'held read');
  await h.page.clock.runFor(500);
  await settle(h, k, 1);
  k.status = daemonStatus({ buttons: off(8) });
  await h.page.clock.runFor(500);
  await settle(h, k, 1);
  held.resolve();
  await settle(h, k);
  await tick(h, k);
  await tick(h, k);
  assert.deepEqual(
    (await rows(h)).map((r) => r.event),
    ['Btn 3 (Toggle) ON \u2192 1280', 'Btn 3 (Toggle) OFF \u2190 1280'],
  );
  assert.deepEqual((await grid(h)).cells.map((c) => c.lit), off(8));
  assertClean(h);
  await h.close();
});

test('button changes: first status is the base, then one row per change', async () => {
  const k = fakeKelvo({ status: daemonStatus({ buttons: on(8, 1) }) });
  const h = await openMonitor(k);
  assert.deepEqual(await rows(h), [], 'the first status logs nothing');

  // The next tick is 500 ms away: it lands at 13:03:27.4 UTC, 14:03:27.4 in Berlin.
  await h.page.clock.setSystemTime(new Date('2026-03-04T13:03:26.900Z'));
  k.status = daemonStatus({ buttons: on(8, 1, 3) });
  await tick(h, k);
  k.status = daemonStatus({ buttons: on(8, 3) });
  await tick(h, k, 500);
  assert.deepEqual(await rows(h), [
    { time: '14:03:27.4', event: 'Btn 3 (Toggle) ON \u2192 1280', hex: '[0x05 0x00 0x00]', look: 'act-on' },
    { time: '14:03:27.9', event: 'Btn 1 (Toggle) OFF \u2190 1280', hex: '[0x04 0x00 0x00]', look: 'act-off' },
  ]);
  const onColour = await h.page.$eval('.act-on', (e) => [getComputedStyle(e).color, getComputedStyle(e).fontWeight]);
  assert.deepEqual(onColour, ['rgb(34, 197, 94)', '600']);
  assertClean(h);
  await h.close();
});

test('bitmap and labels of logged changes', async () => {
  const k = fakeKelvo({ status: daemonStatus({ num_buttons: 20, buttons: off(24) }) });
  const h = await openMonitor(k);
  const cases = [
    [[1, 3], 'Btn 3 (Toggle) ON', '[0x05 0x00 0x00]'],
    [[2, 3], 'Btn 2 (Momentary) ON', '[0x06 0x00 0x00]'],
    [[3, 9], 'Btn 9 ON', '[0x04 0x01 0x00]'],
    [[3, 9, 16], 'Btn 16 ON', '[0x04 0x81 0x00]'],
    [[20], 'Btn 20 ON', '[0x00 0x00 0x08]'],
    // Entries past the grid are still watched, and the third byte ends with button 24.
    [[20, 24], 'Btn 24 ON', '[0x00 0x00 0x88]'],
  ];
  let previous = [];
  for (const [buttons, lastEvent, hex] of cases) {
    k.status = daemonStatus({ num_buttons: 20, buttons: on(24, ...buttons) });
    const before = (await rows(h)).length;
    await tick(h, k);
    const all = await rows(h);
    const changed = new Set([...buttons, ...previous].filter((b) => buttons.includes(b) !== previous.includes(b)));
    assert.equal(all.length - before, changed.size, String(buttons));
    assert.equal(all.at(-1).event, `${lastEvent} \u2192 1280`);
    assert.equal(all.at(-1).hex, hex);
    previous = buttons;
  }
  assertClean(h);
  await h.close();
});

test('rotary buttons log LED positions; without LED entries they log like the others', async () => {
  const leds = (pos4) => [led(false, false, false), led(true, false, false), led(false, false, false), pos4];
  const k = fakeKelvo({ status: daemonStatus({ button_leds: leds(led(true, false, false)) }) });
  const h = await openMonitor(k);
  const cases = [
    [led(false, true, false), 'Btn 4 (Rotary) POS 2 \u2190 1280'],
    [led(false, true, true), 'Btn 4 (Rotary) POS 3 \u2190 1280'],
    [led(true, false, false), 'Btn 4 (Rotary) POS 1 \u2190 1280'],
    [led(false, false, false), 'Btn 4 (Rotary) OFF \u2190 1280'],
  ];
  for (const [pos, event] of cases) {
    // The button state flips too; for a rotary button only the LEDs count.
    k.status = daemonStatus({ buttons: on(8, 4), button_leds: leds(pos) });
    await tick(h, k);
    const last = (await rows(h)).at(-1);
    assert.equal(last.event, event);
    assert.equal(last.look, 'act-off');
    k.status = daemonStatus({ buttons: off(8), button_leds: leds(pos) });
    await tick(h, k);
  }
  assert.equal((await rows(h)).length, 4);

  k.status = daemonStatus({ buttons: on(8, 4), button_leds: [] });
  await tick(h, k);
  assert.equal((await rows(h)).at(-1).event, 'Btn 4 (Rotary) ON \u2192 1280');
  assertClean(h);
  await h.close();
});

test('the log keeps the last 100 rows and shows the newest', async () => {
  const k = fakeKelvo({ status: daemonStatus({ num_buttons: 20, buttons: off(20) }), config: { buttons: [] } });
  const h = await openMonitor(k);
  // Six reads that flip all twenty buttons log 120 changes.
  for (let i = 1; i <= 6; i++) {
    k.status = daemonStatus({ num_buttons: 20, buttons: off(20).map(() => i % 2 === 1) });
    await tick(h, k);
  }
  const all = await rows(h);
  assert.equal(all.length, 100);
  assert.equal(all[0].event, 'Btn 1 OFF \u2190 1280', 'rows of the first read are gone');
  assert.match(all.at(-1).event, /^Btn 20 OFF/);
  const scroll = await h.page.$eval('#activity-log', (l) => [l.scrollHeight > l.clientHeight, l.scrollTop + l.clientHeight >= l.scrollHeight - 1]);
  assert.deepEqual(scroll, [true, true]);
  assertClean(h);
  await h.close();
});

// At every new row the log is scrolled to its end, wherever the reader had scrolled
// and whatever a resize did to the log's height.
test('every new row scrolls the log to its end: through a resize to 400 x 550 and back, and scrolled up', async () => {
  const k = fakeKelvo({ status: daemonStatus({ num_buttons: 20, buttons: off(20) }), config: { buttons: [] } });
  const h = await openMonitor(k);
  let flips = 0;
  const flip = async () => {
    flips += 1;
    k.status = daemonStatus({ num_buttons: 20, buttons: off(20).map(() => flips % 2 === 1) });
    await tick(h, k);
  };
  // Where the newest row is against the log's visible area.
  const newest = () =>
    h.page.$eval('#activity-log', (l) => {
      const box = l.getBoundingClientRect();
      const top = box.top + l.clientTop;
      const last = l.lastElementChild.getBoundingClientRect();
      return {
        inView: last.top >= top - 0.5 && last.bottom <= top + l.clientHeight + 0.5,
        atEnd: l.scrollHeight - l.scrollTop - l.clientHeight <= 1,
        scrolls: l.scrollHeight > l.clientHeight,
        rows: l.children.length,
      };
    });
  const expectFollowing = async (what) => {
    const n = await newest();
    const { inView, atEnd, scrolls } = n;
    assert.deepEqual({ inView, atEnd, scrolls }, { inView: true, atEnd: true, scrolls: true }, `${what}: ${JSON.stringify(n)}`);
  };
  await flip();
  await flip();
  await expectFollowing('40 rows at 480 x 700');

  // The window made smaller while rows come in, as a drag of its corner does, then back.
  for (const [width, height] of [[400, 550], [480, 700]]) {
    await h.page.setViewportSize({ width, height });
    for (let i = 0; i < 4; i++) {
      await flip();
      await expectFollowing(`read ${i + 1} at ${width} x ${height}`);
    }
  }

  await h.page.$eval('#activity-log', (l) => {
    l.scrollTop = 0;
  });
  assert.equal((await newest()).inView, false);
  await flip();
  await expectFollowing('a new row after the reader scrolled to the top');
  // The oldest rows go at 100; the log still ends at the newest.
  assert.equal((await newest()).rows, 100);
  assertClean(h);
  await h.close();
});

test('pause drops changes for good; clear empties the log and resets the base', async () => {
  const k = fakeKelvo();
  const h = await openMonitor(k);
  const press = async (...buttons) => {
    k.status = daemonStatus({ buttons: on(8, ...buttons) });
    await tick(h, k);
  };
  await press(1);
  assert.equal((await rows(h)).length, 1);

  await h.page.click('#btn-pause');
  assert.equal(await text(h, '#btn-pause'), 'Resume');
  assert.equal(await h.page.$eval('#btn-pause', (b) => b.classList.contains('active')), true);
  await press(1, 2);
  await press(1, 2, 3);
  await h.page.click('#btn-pause');
  assert.equal(await text(h, '#btn-pause'), 'Pause');
  assert.equal(await h.page.$eval('#btn-pause', (b) => b.classList.contains('active')), false);
  await tick(h, k);
  assert.equal((await rows(h)).length, 1, 'nothing from the pause comes later');
  await press(1, 2);
  assert.deepEqual((await rows(h)).map((r) => r.event.split(' ').slice(0, 2).join(' ')), ['Btn 1', 'Btn 3']);

  await h.page.click('#btn-clear');
  assert.deepEqual(await rows(h), []);
  await press(5);
  assert.deepEqual(await rows(h), [], 'the first status after Clear is the new base');
  await press(5, 6);
  assert.equal((await rows(h)).length, 1);
  assertClean(h);
  await h.close();
});

test('a failed read resets the base of the change detection', async () => {
  const k = fakeKelvo({ status: daemonStatus({ buttons: on(8, 1) }) });
  const h = await openMonitor(k);
  k.daemonUp = false;
  await tick(h, k);
  assert.deepEqual((await grid(h)).cells.filter((c) => c.lit), [], 'no status, no lit cells');
  k.daemonUp = true;
  k.status = daemonStatus({ buttons: on(8, 2) });
  await tick(h, k, 3000);
  assert.deepEqual(await rows(h), []);
  assertClean(h);
  await h.close();
});

test('outside text stays text', async () => {
  const name = '<img src=x>&"Panel"';
  const k = fakeKelvo({ status: daemonStatus({ device_name: name, can_interface: '<i>can0</i>', base_id: '<b>0x500</b>' }) });
  const h = await openMonitor(k, { query: `?port=8080&name=${encodeURIComponent('<b>x</b>')}` });
  assert.equal(await text(h, '#adapter-name'), name);
  assert.equal(await text(h, '#adapter-iface'), '<i>can0</i> : 8080');
  assert.equal(await text(h, '#stat-canid'), '<b>0x500</b>');
  assert.equal(await h.page.$$eval('.can-monitor-content img, .can-monitor-content i, .can-monitor-content b', (e) => e.length), 0);
  assertClean(h);
  await h.close();
});

test('frame: title bar buttons, drag region, blocked shortcuts, no context menu, Escape does nothing', async () => {
  const k = fakeKelvo();
  const h = await openMonitor(k);
  await h.page.click('#btn-minimize');
  await h.page.click('#btn-close');
  await h.waitForCall('window.close');
  assert.equal(h.calls('window.minimize').length, 1);

  const box = await h.page.$eval('.titlebar-drag', (e) => e.getBoundingClientRect().toJSON());
  await h.page.mouse.move(box.x + 20, box.y + 10);
  await h.page.mouse.down();
  await h.page.mouse.up();
  await h.waitForCall('window.startDragging');
  await h.page.mouse.dblclick(box.x + 20, box.y + 10);
  await h.waitForCall('window.toggleMaximize');
  assert.equal(h.calls('window.startDragging').length, 2);

  const prevented = await h.page.evaluate(() => {
    const press = (key, mods = {}) =>
      !document.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true, bubbles: true, ...mods }));
    const ctrl = { ctrlKey: true };
    const ctrlShift = { ctrlKey: true, shiftKey: true };
    return {
      F5: press('F5'),
      'Ctrl+R': press('r', ctrl),
      'Ctrl+Shift+R': press('R', ctrlShift),
      'Ctrl+U': press('U', ctrl),
      'Ctrl+S': press('s', ctrl),
      'Ctrl+P': press('p', ctrl),
      'Ctrl+G': press('g', ctrl),
      'Ctrl+F': press('f', ctrl),
      'Ctrl+J': press('j', ctrl),
      'Ctrl+Shift+I': press('I', ctrlShift),
      'Ctrl+Shift+J': press('J', ctrlShift),
      'Ctrl+Shift+C': press('C', ctrlShift),
      'Ctrl+C': press('c', ctrl),
      'Ctrl+V': press('v', ctrl),
      'Ctrl+A': press('a', ctrl),
      F12: press('F12'),
      Escape: press('Escape'),
      menu: !document.body.dispatchEvent(new MouseEvent('contextmenu', { cancelable: true, bubbles: true })),
    };
  });
  assert.deepEqual(prevented, {
    F5: true,
    'Ctrl+R': true,
    'Ctrl+Shift+R': true,
    'Ctrl+U': true,
    'Ctrl+S': true,
    'Ctrl+P': true,
    'Ctrl+G': true,
    'Ctrl+F': true,
    'Ctrl+J': true,
    'Ctrl+Shift+I': true,
    'Ctrl+Shift+J': true,
    'Ctrl+Shift+C': true,
    'Ctrl+C': false,
    'Ctrl+V': false,
    'Ctrl+A': false,
    F12: false,
    Escape: false,
    menu: true,
  });
  await h.page.keyboard.press('Escape');
  await h.page.evaluate(() => 0);
  assert.equal(h.calls('window.close').length, 1);
  assertClean(h);
  await h.close();
});

test('the policy admits the page unchanged: hashed script, nonce style, no unsafe sources', async () => {
  const k = fakeKelvo();
  const h = await openMonitor(k);
  const served = server.served.filter((s) => s.path === '/can-monitor.html').at(-1);
  const scriptSrc = served.policy.split(';').find((d) => d.trim().startsWith('script-src'));
  assert.doesNotMatch(scriptSrc, /unsafe/);
  assert.match(served.policy, /style-src [^;]*'nonce-/);
  // The page's own style block applies (it carries the nonce).
  const padding = await h.page.$eval('.can-monitor-content', (e) => getComputedStyle(e).padding);
  assert.equal(padding, '10px 14px');
  assertClean(h);
  await h.close();
});
