// Shared fixture of the main-page tests: records of the native side, page start and readers of
// what the user sees. Importing it registers the browser and server for the test file.
import { after, before, test as nodeTest } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startServer } from './harness.mjs';

export { deferred } from './harness.mjs';
export const test = (name, fn) => nodeTest(name, { timeout: 45000 }, fn);

export const HOST = '192.168.8.1';
export const ROOT = 'Velmorandi Link (192.168.8.1)';

export let server;
export let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

export const dev = (busid, product_name, vendor_id = 0x1234, product_id = 0x5678) => ({
  path: '/sys/devices/platform/usb/' + busid,
  busid,
  busnum: 1,
  devnum: 2,
  speed: 3,
  vendor_id,
  product_id,
  bcd_device: 0x0100,
  device_class: 0,
  device_subclass: 0,
  device_protocol: 0,
  configuration_value: 1,
  num_configurations: 1,
  num_interfaces: 1,
  product_name,
});
export const port = (n, busid, product_name = '') => ({ port: n, busid, host: HOST, product_name });
export const status = (state, devices = []) => ({ state, host: HOST, devices });
export const fwStatus = (over = {}) => ({
  cached_version: '2.0.0',
  device_version: '1.0.0',
  update_available: true,
  operation: 'idle',
  notes: null,
  ...over,
});

// Opens the main page and waits until its start sequence has shown the window.
export async function start(opts = {}) {
  const { connection = status('disconnected'), ports = [], report = '{}', driver = true } = opts;
  const h = await openPage(browser, server, 'index.html', {
    ...opts,
    commands: {
      check_driver_installed: driver,
      get_connection_status: connection,
      list_attached_ports: ports,
      fetch_kelvo_status: report,
      get_firmware_status: fwStatus({ update_available: false }),
      attach_device: 'ok',
      detach_device: null,
      push_firmware_update: null,
      show_window: null,
      ...opts.commands,
    },
  });
  if (opts.waitForShow === false) return h;
  if (opts.clock) {
    for (let i = 0; i < 300 && h.calls('show_window').length === 0; i++) await h.page.clock.runFor(50);
  }
  await h.waitForCall('show_window');
  return h;
}

export async function finish(h) {
  assert.deepEqual(h.violations, [], 'policy violations');
  assert.deepEqual(h.errors, [], 'page errors');
  await h.close();
}

// Lets the page's command round trips and promise chains run out (held answers stay held).
export const settle = (h) => h.settle();

// Waits for a state of the test's own records, such as a console line.
export async function until(predicate, what = 'condition', timeout = 10000) {
  const end = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

export async function fireStatus(h, payload) {
  await h.fire('connection-status', payload);
  await settle(h);
}

// Each tree row as text: badge, label, button and dot, e.g. "A Mouse [Use] (available)".
export const rows = (h) =>
  h.page.$$eval('#tree .tree-node', (nodes) =>
    nodes.map((n) => {
      const label = n.querySelector('.tree-label')?.textContent ?? '';
      const btn = n.querySelector('.dev-btn, .can-open-btn');
      const dot = n.querySelector('.tree-status');
      const badge = n.querySelector('.auto-badge') ? 'A ' : '';
      return (
        badge +
        label +
        (btn ? ` [${btn.textContent}]` : '') +
        (dot ? ` (${dot.className.replace('tree-status', '').trim()})` : '')
      );
    }),
  );

export const statusBar = (h) =>
  h.page.evaluate(() => ({
    dot: document.getElementById('status-dot').className,
    text: document.getElementById('status-text').textContent,
    devices: document.getElementById('status-devices').textContent,
  }));

export const toastText = (h) =>
  h.page.evaluate(() => {
    const t = document.querySelector('.app-toast.show');
    return t ? t.textContent : null;
  });

export const rowLocator = (h, text) =>
  h.page.locator('#tree .tree-device').filter({ has: h.page.locator('.tree-label', { hasText: text }) });
