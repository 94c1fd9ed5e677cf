// Main page: start, device tree, CAN rows, drawing only what changed.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  ROOT, deferred, dev, finish, fireStatus, fwStatus, port, rowLocator, rows, server, settle, start,
  status, statusBar, test, toastText, until,
} from './main-fixture.mjs';
import { domChanges, watchDom } from './harness.mjs';

describe('start', () => {
  test('subscribes before the first read, draws, then shows the window; the policy admits the page', async () => {
    const h = await start({ storage: { closeToTray: 'true' }, notifications: 'default' });
    const names = h.calls().map((c) => c.name);
    assert.deepEqual(names.slice(0, 5), ['Notification.requestPermission', 'check_driver_installed', 'listen', 'listen', 'listen']);
    assert.deepEqual(h.calls('listen').map((c) => c.args.event), [
      'connection-status',
      'firmware-update-available',
      'firmware-progress',
    ]);
    assert.ok(names.indexOf('get_connection_status') > names.lastIndexOf('listen'));
    assert.equal(names.at(-1), 'show_window');
    assert.deepEqual(await rows(h), []);
    assert.equal(await h.page.textContent('.empty-state .title'), 'Not Connected');
    assert.equal(await h.page.textContent('.empty-state .subtitle'), 'Connect to Velmorandi Link WiFi to see devices');
    assert.deepEqual(await statusBar(h), { dot: 'statusbar-dot disconnected', text: 'Disconnected', devices: '' });
    assert.equal(await h.page.isVisible('#driver-notice'), false);
    assert.equal(await h.page.evaluate(() => localStorage.getItem('closeToTray')), null);
    const policy = server.served.at(-1).policy;
    assert.doesNotMatch(policy, /unsafe-eval/);
    assert.doesNotMatch(policy.split('script-src')[1], /unsafe-inline/);
    await finish(h);
  });

  test('the first reads run while the driver check is under way; auto-connect waits for its answer', async () => {
    const driver = deferred();
    const statusHeld = deferred();
    const portsHeld = deferred();
    const h = await start({
      waitForShow: false,
      connection: status('connected', [dev('1-1', 'Uno')]),
      storage: { autoConnect: JSON.stringify([{ busid: '1-1', vid: 0, pid: 0 }]) },
      report: JSON.stringify({ can_devices: [{ name: 'Bus' }] }),
      commands: {
        check_driver_installed: () => driver.promise,
        get_connection_status: () => statusHeld.promise,
        list_attached_ports: () => portsHeld.promise,
      },
    });
    // Both reads are under way at once, after the subscriptions, with the driver unanswered.
    await h.waitForCall('get_connection_status');
    await h.waitForCall('list_attached_ports');
    const names = h.calls().map((c) => c.name);
    assert.ok(names.indexOf('get_connection_status') > names.lastIndexOf('listen'));
    statusHeld.resolve(status('connected', [dev('1-1', 'Uno')]));
    await h.waitForCall('fetch_kelvo_status');
    portsHeld.resolve([]);
    // An event during the start waits for the driver too.
    await h.fire('connection-status', status('connected', [dev('1-1', 'Uno')]));
    await settle(h);
    assert.equal(h.calls('attach_device').length, 0, 'auto-connect ran before the driver answered');
    assert.equal(h.calls('show_window').length, 0);
    driver.resolve(true);
    await h.waitForCall('show_window');
    await settle(h);
    assert.equal(h.calls('attach_device').length, 1);
    // Each start read ran once (the event's own port read aside).
    for (const name of ['check_driver_installed', 'get_connection_status', 'fetch_kelvo_status']) {
      assert.equal(h.calls(name).length, 1, name);
    }
    const shownAt = h.calls().findIndex((c) => c.name === 'show_window');
    assert.ok(h.calls().findIndex((c) => c.name === 'attach_device') < shownAt);
    assert.deepEqual((await rows(h)).slice(0, 2), [`${ROOT} (connected)`, 'CAN0 Bus [Open] (connected)']);
    await finish(h);
  });

  test('with the driver missing neither the start nor an early event auto-connects', async () => {
    const driver = deferred();
    const h = await start({
      waitForShow: false,
      connection: status('connected', [dev('1-1', 'Uno')]),
      storage: { autoConnect: JSON.stringify([{ busid: '1-1', vid: 0, pid: 0 }]) },
      commands: { check_driver_installed: () => driver.promise },
    });
    await h.waitForCall('get_connection_status');
    await h.fire('connection-status', status('connected', [dev('1-1', 'Uno')]));
    driver.reject('Task failed: probe');
    await h.waitForCall('show_window');
    await settle(h);
    assert.equal(h.calls('attach_device').length, 0);
    assert.equal(await h.page.isVisible('#driver-notice'), true);
    await finish(h);
  });

  test('a missing or failing driver check shows the notice', async () => {
    for (const driver of [false, () => { throw 'Task failed: probe'; }]) {
      const h = await start({ driver });
      assert.equal(await h.page.isVisible('#driver-notice'), true);
      assert.equal(await h.page.textContent('#driver-notice h3'), 'Driver Required');
      await finish(h);
    }
  });

  test('the window is shown with the first tree drawn still, neither blurred nor fading in', async () => {
    const seen = deferred();
    const h = await start({
      connection: status('connected', [dev('1-1', 'Uno')]),
      commands: {
        show_window: async (_, h) => {
          seen.resolve(
            await h.page.evaluate(() => {
              const tree = document.getElementById('tree');
              const look = getComputedStyle(tree);
              return {
                refreshing: tree.classList.contains('refreshing'),
                filter: look.filter,
                opacity: look.opacity,
                fades: tree.getAnimations().length,
              };
            }),
          );
          return null;
        },
      },
    });
    assert.deepEqual(await seen.promise, { refreshing: false, filter: 'none', opacity: '1', fades: 0 });
    assert.deepEqual(await rows(h), [`${ROOT} (connected)`, 'Uno [Use] (available)']);
    await finish(h);
  });

  test('a failed subscription ends the start with the window hidden', async () => {
    const h = await start({
      waitForShow: false,
      commands: { listen: ({ event }) => { if (event === 'firmware-progress') throw 'no events'; } },
    });
    await until(() => h.console.some((m) => m.type === 'error' && m.text.startsWith('subscribe failed:')), 'the failure logged');
    await settle(h);
    assert.equal(h.calls('show_window').length, 0);
    assert.equal(h.calls('get_connection_status').length, 0);
    await finish(h);
  });
});

describe('device tree', () => {
  const cases = [
    {
      name: 'connected without devices',
      connection: status('connected'),
      tree: [`${ROOT} (connected)`, 'No USB devices connected'],
      bar: { dot: 'statusbar-dot connected', text: 'Connected to 192.168.8.1', devices: '' },
    },
    {
      name: 'reconnecting without devices',
      connection: status('reconnecting'),
      tree: [`${ROOT} (reconnecting)`],
      bar: { dot: 'statusbar-dot reconnecting', text: 'Reconnecting...', devices: '' },
    },
    {
      name: 'disconnected with one attached port: listed, not unplugged',
      connection: status('disconnected'),
      ports: [port(0, '1-1')],
      tree: [`${ROOT} (disconnected)`, 'USB Device [1-1] [Release] (attached)'],
      bar: { dot: 'statusbar-dot disconnected', text: 'Disconnected', devices: '1/1 in use' },
    },
    {
      name: 'connected with an attached port the Kelvo no longer lists',
      connection: status('connected', [dev('1-2', 'Mouse')]),
      ports: [port(0, '1-1')],
      tree: [`${ROOT} (connected)`, 'Mouse [Use] (available)', 'USB Device [1-1] (unplugged) [Release] (stale)'],
      bar: { dot: 'statusbar-dot connected', text: 'Connected to 192.168.8.1', devices: '1/2 in use' },
    },
    {
      name: 'CAN adapters hidden, duplicate names numbered in list order',
      connection: status('connected', [
        dev('1-1', 'Probe'),
        dev('1-2', 'candle', 0x1d50, 0x606f),
        dev('1-3', 'alt', 0x1209, 0x2323),
        dev('1-4', 'tin', 0x04d8, 0x000a),
        dev('1-5', 'Probe'),
        dev('1-6', 'Probe', 0x1d50, 0x6070),
      ]),
      ports: [port(0, '1-5')],
      tree: [`${ROOT} (connected)`, 'Probe #1 [Use] (available)', 'Probe #2 [Release] (attached)', 'Probe #3 [Use] (available)'],
      bar: { dot: 'statusbar-dot connected', text: 'Connected to 192.168.8.1', devices: '1/3 in use' },
    },
    {
      name: 'a hidden CAN adapter attached here shows as an unplugged port with its cached name',
      connection: status('connected', [dev('1-2', 'candle', 0x1d50, 0x606f)]),
      ports: [port(0, '1-2')],
      tree: [`${ROOT} (connected)`, 'candle (unplugged) [Release] (stale)'],
    },
    {
      name: 'port names cleaned when the Kelvo gives none',
      connection: status('disconnected'),
      ports: [
        port(0, '1-1', 'Silicon Labs : CP2102 USB to UART Bridge (10c4:ea60) '),
        port(1, '1-2', '(abcd:ef01)'),
        port(2, '1-3', 'Plain : Name : Two'),
        port(3, '1-4', 'Gadget (12:34)'),
      ],
      tree: [
        `${ROOT} (disconnected)`,
        'CP2102 USB to UART Bridge [Release] (attached)',
        '(abcd:ef01) [Release] (attached)',
        'Name : Two [Release] (attached)',
        'Gadget (12:34) [Release] (attached)',
      ],
    },
    {
      name: 'the Kelvo name wins over the port name',
      connection: status('connected', [dev('1-1', 'Kelvo Name')]),
      ports: [port(0, '1-1', 'Port : Name (1234:5678)')],
      tree: [`${ROOT} (connected)`, 'Kelvo Name [Release] (attached)'],
    },
    {
      name: 'markup in a name is shown literally',
      connection: status('connected', [dev('1-1', '<img src=x> & "q" </div>')]),
      tree: [`${ROOT} (connected)`, '<img src=x> & "q" </div> [Use] (available)'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = await start(c);
      assert.deepEqual(await rows(h), c.tree);
      if (c.bar) assert.deepEqual(await statusBar(h), c.bar);
      assert.equal(await h.page.locator('#tree img').count(), 0);
      await finish(h);
    });
  }

  test('the name cache keeps a device its name once the Kelvo stops listing it', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'Keyboard')]), ports: [port(0, '1-1', 'Other : Thing')] });
    assert.deepEqual((await rows(h))[1], 'Keyboard [Release] (attached)');
    await fireStatus(h, status('connected', []));
    assert.deepEqual((await rows(h))[1], 'Keyboard (unplugged) [Release] (stale)');
    await finish(h);
  });

  // 1-1.1 held a flash drive; then another device, which the Kelvo gives no name, sits there.
  const nameCases = [
    { name: 'another device drops the old name', next: dev('1-1.1', '', 0x046d, 0xc52b), row: ' [Use] (available)' },
    {
      name: 'another device takes the name of its attached port',
      next: dev('1-1.1', '', 0x046d, 0xc52b),
      ports: [port(0, '1-1.1', 'Logitech, Inc. : Unifying Receiver (046d:c52b)')],
      row: 'Unifying Receiver [Release] (attached)',
    },
    {
      name: 'an attached port that holds another device names it once the Kelvo drops the bus ID',
      next: null,
      ports: [port(0, '1-1.1', 'Logitech, Inc. : Unifying Receiver (046d:c52b)')],
      row: 'Unifying Receiver (unplugged) [Release] (stale)',
    },
    { name: 'the same device keeps its name', next: dev('1-1.1', '', 0x0781, 0x5567), row: 'Flash Drive [Use] (available)' },
  ];
  for (const c of nameCases) {
    test(`a name at a bus ID whose device changes: ${c.name}`, async () => {
      const h = await start({ connection: status('connected', [dev('1-1.1', 'Flash Drive', 0x0781, 0x5567)]) });
      assert.deepEqual((await rows(h))[1], 'Flash Drive [Use] (available)');
      h.commands.list_attached_ports = c.ports ?? [];
      await fireStatus(h, status('connected', c.next ? [c.next] : []));
      assert.deepEqual((await rows(h))[1], c.row);
      await finish(h);
    });
  }

  test('the expand arrow folds the tree; clicking a row selects only it', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'A'), dev('1-2', 'B')]) });
    await rowLocator(h, 'A').click({ position: { x: 60, y: 8 } });
    await rowLocator(h, 'B').click({ position: { x: 60, y: 8 } });
    assert.deepEqual(await h.page.$$eval('.tree-device.selected', (n) => n.map((x) => x.dataset.busid)), ['1-2']);
    await h.page.click('.tree-toggle');
    assert.deepEqual(await rows(h), [`${ROOT} (connected)`]);
    assert.equal(await h.page.locator('.tree-toggle.expanded').count(), 0);
    await h.page.click('.tree-toggle');
    assert.equal((await rows(h)).length, 3);
    await finish(h);
  });
});

describe('CAN adapters', () => {
  const cases = [
    {
      name: 'adapter list with bitrates',
      report: {
        can_devices: [
          { interface: 'can0', name: 'CANable', bitrate: 500000, port: 8080 },
          { name: 'Second', bitrate: '1000000' },
          { interface: 'vcan7', bitrate: 33333 },
          { name: 'Zero', bitrate: 0 },
          { name: 'Junk', bitrate: 'fast' },
          { name: 'Fraction', bitrate: 2500000 },
        ],
      },
      tree: [
        'CAN0 CANable 500 kbps [Open] (connected)',
        'CAN1 Second 1 Mbps [Open] (connected)',
        'VCAN7 CAN Adapter 33.333 kbps [Open] (connected)',
        'CAN3 Zero [Open] (connected)',
        'CAN4 Junk [Open] (connected)',
        'CAN5 Fraction 2.5 Mbps [Open] (connected)',
      ],
    },
    {
      name: 'older single-adapter form when the list is empty',
      report: { can_devices: [], can_status: 'connected', can_name: 'Legacy', can_bitrate: '250000' },
      tree: ['Legacy 250 kbps [Open] (connected)'],
    },
    {
      name: 'older form without a name',
      report: { can_status: 'connected' },
      tree: ['CAN Adapter [Open] (connected)'],
    },
    { name: 'no adapter', report: { can_status: 'disconnected', can_name: 'x' }, tree: [] },
    { name: 'a report that is not JSON', report: '{not json', tree: [] },
    { name: 'adapter names are text', report: { can_devices: [{ name: '<b>bus</b>' }] }, tree: ['CAN0 <b>bus</b> [Open] (connected)'] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const report = typeof c.report === 'string' ? c.report : JSON.stringify(c.report);
      const h = await start({ connection: status('connected'), report });
      assert.deepEqual((await rows(h)).slice(1, -1), c.tree);
      assert.equal(await h.page.locator('#tree b').count(), 0);
      await finish(h);
    });
  }

  test('a CAN row opens its monitor window once, then only focuses it', async () => {
    const report = JSON.stringify({ can_devices: [{ name: 'First', port: 8080 }, { name: 'A & B/ü' }] });
    const h = await start({ connection: status('connected'), report });
    const second = h.page.locator('.tree-can').nth(1);
    await second.click();
    await h.waitForCall('window.create');
    await second.click();
    await h.waitForCall('window.setFocus');
    assert.deepEqual(
      h.calls('window.create').map((c) => c.args),
      [
        {
          label: 'can-monitor-8081',
          options: {
            url: 'can-monitor.html?port=8081&name=A%20%26%20B%2F%C3%BC',
            title: 'A & B/ü',
            width: 480,
            height: 700,
            minWidth: 400,
            minHeight: 550,
            resizable: true,
            center: true,
            decorations: false,
            backgroundColor: '#060606',
          },
        },
      ],
    );
    assert.deepEqual(h.calls('window.setFocus').map((c) => c.args.label), ['can-monitor-8081']);
    assert.equal(await h.page.getAttribute('.tree-can', 'title'), 'Open CAN Monitor');
    await finish(h);
  });

  test('the single adapter opens port 8080 titled by its number; a failed create only logs', async () => {
    const report = JSON.stringify({ can_status: 'connected', can_name: 'Legacy' });
    const h = await start({
      connection: status('connected'),
      report,
      commands: { 'window.create': () => { throw 'no window'; } },
    });
    await h.page.click('.tree-can');
    const call = await h.waitForCall('window.create');
    assert.equal(call.args.options.url, 'can-monitor.html?port=8080');
    assert.equal(call.args.options.title, 'CAN Monitor #1');
    await until(() => h.console.some((m) => m.type === 'error' && m.text.startsWith('openCanMonitor failed:')), 'the failure logged');
    await finish(h);
  });

  test('polling runs every 5 s while connected, also when the link was up before the page subscribed', async () => {
    const report = JSON.stringify({ can_devices: [{ name: 'Bus' }] });
    // The native side's first "connection-status" came before the page listened: none is fired.
    const h = await start({ connection: status('connected'), report, clock: true });
    const reads = () => h.calls('fetch_kelvo_status').length;
    assert.equal(reads(), 1);
    await h.page.clock.runFor(5000);
    await settle(h);
    assert.equal(reads(), 2, 'no poll after a start that found the link up');
    await h.page.clock.runFor(5000);
    await settle(h);
    assert.equal(reads(), 3);
    await fireStatus(h, status('connected', [dev('1-1', 'x')]));
    assert.equal(reads(), 3, 'a second timer was started');
    await h.page.clock.runFor(10000);
    await settle(h);
    assert.equal(reads(), 5);
    await fireStatus(h, status('reconnecting'));
    assert.deepEqual(await rows(h), [`${ROOT} (reconnecting)`]);
    await h.page.clock.runFor(10000);
    assert.equal(reads(), 5);

    // A later refresh that finds the link up reads once and starts no timer; the next event does.
    await h.page.click('#refresh-btn');
    await h.page.clock.runFor(600);
    await settle(h);
    assert.equal(reads(), 6);
    await h.page.clock.runFor(11000);
    await settle(h);
    assert.equal(reads(), 6, 'a later refresh started a poll');
    await fireStatus(h, status('connected'));
    assert.equal(reads(), 7);
    await h.page.clock.runFor(5000);
    await settle(h);
    assert.equal(reads(), 8);
    await finish(h);
  });

  test("an event that overtakes the start's status read is not undone by the read's older answer", async () => {
    const read = deferred();
    const report = JSON.stringify({ can_devices: [{ name: 'Bus' }] });
    const h = await start({ report, commands: { get_connection_status: () => read.promise }, waitForShow: false });
    await h.waitForCall('get_connection_status');
    await fireStatus(h, status('connected', [dev('1-1', 'Mouse')]));
    read.resolve(status('disconnected'));
    await h.waitForCall('show_window');
    assert.deepEqual(await rows(h), [`${ROOT} (connected)`, 'CAN0 Bus [Open] (connected)', 'Mouse [Use] (available)']);
    assert.equal((await statusBar(h)).text, 'Connected to 192.168.8.1');
    await finish(h);
  });

  test('a start that finds the link down polls from the first connected event only', async () => {
    const report = JSON.stringify({ can_devices: [{ name: 'Bus' }] });
    const h = await start({ report, clock: true });
    const reads = () => h.calls('fetch_kelvo_status').length;
    await h.page.clock.runFor(11000);
    assert.equal(reads(), 0);
    await fireStatus(h, status('connected'));
    assert.equal(reads(), 1);
    await h.page.clock.runFor(5000);
    await settle(h);
    assert.equal(reads(), 2);
    await finish(h);
  });
});

describe('drawing only what changed', () => {
  test('a repeated CAN read, status event or port listing leaves every node in place; a change shows', async () => {
    const can = (bitrate) => JSON.stringify({ can_devices: [{ interface: 'can0', name: 'Bus', bitrate, port: 8080 }] });
    const devices = [dev('1-1', 'Scope'), dev('1-2', 'Mouse')];
    const h = await start({ connection: status('connected', devices), ports: [port(0, '1-2')], report: can(500000), clock: true });
    await rowLocator(h, 'Scope').click();
    await watchDom(h);
    await h.page.clock.runFor(5000);
    await settle(h);
    await fireStatus(h, status('connected', devices));
    assert.equal(h.calls('fetch_kelvo_status').length, 2);
    assert.deepEqual(await domChanges(h), { records: [], gone: 0 });
    assert.equal(await rowLocator(h, 'Scope').getAttribute('class'), 'tree-node tree-device selected');

    h.commands.fetch_kelvo_status = can(250000);
    await h.page.clock.runFor(5000);
    await settle(h);
    assert.equal((await rows(h))[1], 'CAN0 Bus 250 kbps [Open] (connected)');
    h.commands.list_attached_ports = [];
    await fireStatus(h, status('connected', devices));
    assert.deepEqual((await rows(h)).slice(2), ['Scope [Use] (available)', 'Mouse [Use] (available)']);
    assert.deepEqual(await statusBar(h), { dot: 'statusbar-dot connected', text: 'Connected to 192.168.8.1', devices: '0/2 in use' });
    assert.equal(await rowLocator(h, 'Scope').getAttribute('class'), 'tree-node tree-device selected');
    await finish(h);
  });
});
