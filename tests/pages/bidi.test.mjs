// Text from outside the program is isolated from its neighbours: a right-to-left override
// (U+202E) in a device name, adapter name, version, label or note turns only that text around;
// what is drawn before and after it in its row keeps its order and place. Measured on the
// glyphs as drawn, the text left as it came.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { browser, dev, finish, fireStatus, fwStatus, port, server, settle, start, status, test } from './main-fixture.mjs';

const RLO = '\u202e';

// In the page: the rectangles of the drawn characters of `pieces`, found one after the other
// in the text content of `selector` (the first match). A piece is a text, or { outside: text }
// for text from outside, whose own characters may be drawn in any order. Answers, per piece,
// the rectangles of its characters in logical order (white space and format characters left
// out), or a message when a piece is not found.
function glyphs({ selector, pieces }) {
  const root = document.querySelector(selector);
  if (!root) return `no ${selector}`;
  const nodes = [];
  const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let all = '';
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    nodes.push({ node: t, at: all.length });
    all += t.data;
  }
  const charRect = (i) => {
    const n = nodes.findLast((x) => x.at <= i);
    const range = document.createRange();
    range.setStart(n.node, i - n.at);
    range.setEnd(n.node, i - n.at + 1);
    const r = range.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  };
  const out = [];
  let from = 0;
  for (const piece of pieces) {
    const text = typeof piece === 'string' ? piece : piece.outside;
    const at = all.indexOf(text, from);
    if (at < 0) return `"${text}" not found after ${from} in "${all}"`;
    const rects = [];
    for (let i = at; i < at + text.length; i++) {
      if (!/[\s\u200b-\u200f\u202a-\u202e\u2066-\u2069]/.test(all[i])) rects.push(charRect(i));
    }
    out.push({ text, outside: typeof piece !== 'string', rects });
    from = at + text.length;
  }
  return out;
}

// b is drawn after a: on a lower line, or on the same line to its right.
const after = (a, b) => b.top >= a.bottom - 1 || (b.left >= a.right - 0.5 && b.top < a.bottom - 1);

// Each fixed piece is drawn in its own order, and every piece after the one before it.
async function assertOrder(h, selector, pieces) {
  const found = await h.page.evaluate(glyphs, { selector, pieces });
  assert.equal(typeof found, 'object', found);
  for (const [k, piece] of found.entries()) {
    if (!piece.outside) {
      for (let i = 1; i < piece.rects.length; i++) {
        assert.ok(after(piece.rects[i - 1], piece.rects[i]), `"${piece.text}" in ${selector} is turned around: ${JSON.stringify(piece.rects)}`);
      }
    }
    if (k === 0) continue;
    const before = found[k - 1];
    for (const a of before.rects) {
      for (const b of piece.rects) {
        assert.ok(after(a, b), `"${piece.text}" is not drawn after "${before.text}" in ${selector}: ${JSON.stringify([a, b])}`);
      }
    }
  }
}

// The text is shown as it came: the override is still in it.
async function assertText(h, selector, text) {
  assert.ok((await h.page.textContent(selector)).includes(text), `${selector} lost "${text}"`);
}

const WIDE = { width: 640, height: 480 };

describe('main page', () => {
  const evil = 'Gamepad ' + RLO + 'Pro';

  test('a device name with U+202E: the number, the note and the button after it keep their order', async () => {
    const h = await start({
      viewport: WIDE,
      connection: status('connected', [dev('1-1', evil), dev('1-2', evil)]),
      ports: [port(3, '1-' + RLO + '9'), port(4, '2-2', 'Maker : Stick' + RLO + 'Drive (1111:2222)')],
    });
    await assertOrder(h, '#tree .tree-device[data-busid="1-1"]', [{ outside: evil }, '#1', 'Use']);
    await assertOrder(h, '#tree .tree-device[data-busid="1-2"]', [{ outside: evil }, '#2', 'Use']);
    await assertOrder(h, `#tree .tree-device[data-busid="1-${RLO}9"]`, ['USB Device [', { outside: '1-' + RLO + '9' }, ']', 'Release']);
    await assertOrder(h, '#tree .tree-device[data-busid="2-2"]', [{ outside: 'Stick' + RLO + 'Drive' }, '(unplugged)', 'Release']);
    await assertText(h, '#tree .tree-device[data-busid="1-1"]', evil + ' #1');
    await finish(h);
  });

  test('CAN rows: interface, name and bitrate keep their order around an override', async () => {
    const report = JSON.stringify({
      can_devices: [
        { interface: 'can' + RLO + '0', name: 'Dash' + RLO + 'Panel', bitrate: 500000, port: 8080 },
        { name: 'Rear' + RLO + 'Bus', bitrate: 1000000 },
      ],
    });
    const h = await start({ viewport: WIDE, connection: status('connected'), report });
    await assertOrder(h, '#tree .tree-can[data-port="8080"]', [{ outside: 'CAN' + RLO + '0' }, { outside: 'Dash' + RLO + 'Panel' }, '500 kbps', 'Open']);
    await assertOrder(h, '#tree .tree-can[data-port="8081"]', ['CAN1', { outside: 'Rear' + RLO + 'Bus' }, '1 Mbps', 'Open']);
    await finish(h);
  });

  test('firmware banner and dialog: versions and notes with an override', async () => {
    const fw = fwStatus({ cached_version: '2.0' + RLO + 'beta', device_version: '1.9' + RLO + 'rc', notes: 'Fixes ' + RLO + 'Wi-Fi' });
    const h = await start({ viewport: WIDE, commands: { get_firmware_status: fw } });
    await fireStatus(h, status('connected'));
    await assertOrder(h, '.fw-banner', ['Device firmware update available (v', { outside: fw.cached_version }, ')', 'Update']);
    await h.page.click('.fw-banner-btn');
    await assertOrder(h, '.fw-body', [{ outside: fw.device_version }, '→', { outside: fw.cached_version }, { outside: fw.notes }, 'Keep settings']);
    await assertText(h, '.fw-notes', fw.notes);
    await finish(h);
  });

  test('a failed push: the error text after its step', async () => {
    const h = await start({ viewport: WIDE, commands: { get_firmware_status: fwStatus(), push_firmware_update: () => { throw 'Upload failed: ' + RLO + 'refused'; } } });
    await fireStatus(h, status('connected'));
    await h.page.click('.fw-banner-btn');
    await h.page.click('.fw-btn-flash');
    await settle(h);
    await assertOrder(h, '.fw-result', ['Upload failed:', { outside: RLO + 'refused' }, 'Close']);
    await finish(h);
  });
});

describe('options page', () => {
  test('SSID and firmware version with an override', async () => {
    const ssid = 'Kelvo' + RLO + '-1A2B';
    const commands = {
      get_startup_enabled: true,
      check_driver_installed: true,
      fetch_kelvo_status: JSON.stringify({ ssid, clients: 2, uptime: 'up ' + RLO + '3h', firmware_version: '2.3' }),
      get_signal_quality: 72,
      get_firmware_status: { cached_version: null, device_version: '2.3' + RLO + 'b', update_available: false, operation: 'idle', notes: null },
      set_startup_enabled: null,
      open_url: null,
    };
    const h = await openPage(browser, server, 'options.html', { commands, viewport: { width: 280, height: 330 } });
    await h.waitForCall('get_firmware_status');
    await h.waitForCall('fetch_kelvo_status');
    await settle(h);
    await h.page.waitForFunction(() => document.getElementById('info-firmware').textContent !== '\u2014');
    for (const [row, value] of [['SSID', ssid], ['Uptime', 'up ' + RLO + '3h'], ['Firmware', '2.3' + RLO + 'b']]) {
      await assertOrder(h, `.info-row:has(#info-${row.toLowerCase()})`, [row, { outside: value }]);
    }
    await assertOrder(h, '.options-content', ['SSID', { outside: ssid }, 'Clients', '2', 'Uptime']);
    await finish(h);
  });
});

describe('CAN monitor page', () => {
  test('adapter name, button labels and the log row with an override', async () => {
    const mode = 'mom' + RLO + 'entary';
    const label = 'Mom' + RLO + 'entary';
    let buttons = [false, false, false, false];
    const daemon = (over = {}) =>
      JSON.stringify({ num_buttons: 4, base_id: '0x' + RLO + '500', bus_state: 'active', device_name: 'Dash' + RLO + 'Panel', can_interface: 'ca' + RLO + 'n0', buttons, ...over });
    const commands = {
      fetch_can_api: ({ endpoint }) => (endpoint === 'config' ? JSON.stringify({ buttons: [{ mode: 'toggle' }, { mode }] }) : daemon()),
      fetch_kelvo_status: JSON.stringify({ ssid: 'x' }),
    };
    const h = await openPage(browser, server, 'can-monitor.html', {
      query: '?port=8080',
      commands,
      clock: true,
      viewport: { width: 480, height: 700 },
    });
    const step = async () => {
      await h.page.clock.runFor(600);
      await settle(h);
    };
    await step();
    await step();
    buttons = [false, true, false, false];
    await step();
    await assertOrder(h, '#adapter-header', [{ outside: 'Dash' + RLO + 'Panel' }, { outside: 'ca' + RLO + 'n0' }, ':', '8080']);
    await assertOrder(h, '#btn-grid .can-btn-cell:nth-child(2)', ['2', { outside: label }]);
    await assertOrder(h, '.can-activity-row', ['Btn 2 (', { outside: label }, ')', 'ON', '→', { outside: '0x' + RLO + '500' }, '[0x02 0x00 0x00]']);
    await assertText(h, '.can-activity-row', label);
    await finish(h);
  });
});
