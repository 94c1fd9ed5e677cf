// Main page: attach and release, menu, frame, refresh, notices.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  ROOT, deferred, dev, finish, fireStatus, fwStatus, port, rowLocator, rows, server, settle, start,
  status, statusBar, test, toastText, until,
} from './main-fixture.mjs';

describe('attach and release', () => {
  test('Use attaches with a pending row, then reads the ports after 800 ms', async () => {
    const answer = deferred();
    const h = await start({
      connection: status('connected', [dev('1-1', 'Scope')]),
      commands: { attach_device: () => answer.promise },
    });
    await rowLocator(h, 'Scope').locator('.dev-btn').click();
    await h.waitForCall('attach_device');
    assert.deepEqual(h.calls('attach_device')[0].args, { busid: '1-1' });
    assert.deepEqual((await rows(h))[1], 'Scope [...] (available)');
    assert.equal(await rowLocator(h, 'Scope').locator('.dev-btn').isDisabled(), true);
    const portsBefore = h.calls('list_attached_ports').length;
    h.commands.list_attached_ports = [port(4, '1-1')];
    const answeredAt = Date.now();
    answer.resolve('Attached');
    await h.waitForCall('list_attached_ports', portsBefore + 1);
    assert.ok(h.calls('list_attached_ports').at(-1).at - answeredAt >= 750);
    await settle(h);
    assert.deepEqual((await rows(h))[1], 'Scope [Release] (attached)');
    await finish(h);
  });

  test('a failed attach shows its error as a toast for 4 s', async () => {
    const h = await start({
      connection: status('connected', [dev('1-1', 'Scope')]),
      commands: { attach_device: () => { throw 'Device busy <b>now</b>'; } },
      clock: true,
    });
    await rowLocator(h, 'Scope').locator('.dev-btn').click();
    await settle(h);
    assert.equal(await toastText(h), 'Attach failed: Device busy <b>now</b>');
    assert.deepEqual((await rows(h))[1], 'Scope [Use] (available)');
    await h.page.clock.runFor(3900);
    assert.notEqual(await toastText(h), null);
    await h.page.clock.runFor(200);
    assert.equal(await toastText(h), null);
    await finish(h);
  });

  const releaseCases = [
    { name: 'success', answer: () => null, toast: null, released: true },
    { name: 'already gone ("no such", any case)', answer: () => { throw 'USBIP: No Such Device'; }, toast: null, released: true },
    { name: 'already gone ("not connected")', answer: () => { throw 'port Not Connected'; }, toast: null, released: true },
    { name: 'already gone ("not found")', answer: () => { throw 'device not found'; }, toast: null, released: true },
    { name: 'other error', answer: () => { throw 'Access denied'; }, toast: 'Detach failed: Access denied', released: false },
  ];
  for (const c of releaseCases) {
    test(`release: ${c.name}`, async () => {
      const h = await start({
        connection: status('connected'),
        ports: [port(7, '1-1', 'Maker : Widget (1111:2222)')],
        commands: { detach_device: c.answer },
        clock: true,
      });
      assert.deepEqual((await rows(h))[1], 'Widget (unplugged) [Release] (stale)');
      h.commands.list_attached_ports = c.released ? [] : [port(7, '1-1', 'Maker : Widget (1111:2222)')];
      await rowLocator(h, 'Widget').locator('.dev-btn').click();
      await h.waitForCall('detach_device');
      assert.deepEqual(h.calls('detach_device')[0].args, { port: 7 });
      await h.page.clock.runFor(600);
      await settle(h);
      assert.equal(await toastText(h), c.toast);
      if (!c.released) {
        assert.deepEqual((await rows(h))[1], 'Widget (unplugged) [Release] (stale)');
      } else {
        assert.deepEqual((await rows(h))[1], 'Widget [Use] (available)');
        await h.page.clock.runFor(8500);
        await fireStatus(h, status('connected'));
        assert.deepEqual((await rows(h))[1], 'Widget [Use] (available)', 'gone before 10 s');
        await h.page.clock.runFor(1500);
        await fireStatus(h, status('connected'));
        assert.deepEqual(await rows(h), [`${ROOT} (connected)`, 'No USB devices connected']);
      }
      await finish(h);
    });
  }

  test('a released device leaves the released list when the Kelvo lists it again; shown only while connected', async () => {
    const h = await start({ connection: status('connected'), ports: [port(1, '1-1', 'Pad')] });
    h.commands.list_attached_ports = [];
    const portsBefore = h.calls('list_attached_ports').length;
    await rowLocator(h, 'Pad').locator('.dev-btn').click();
    await h.waitForCall('detach_device');
    await h.waitForCall('list_attached_ports', portsBefore + 1);
    await settle(h);
    await fireStatus(h, status('reconnecting'));
    assert.deepEqual(await rows(h), [`${ROOT} (reconnecting)`]);
    await fireStatus(h, status('connected', [dev('1-1', 'Pad')]));
    assert.deepEqual(await rows(h), [`${ROOT} (connected)`, 'Pad [Use] (available)']);
    await fireStatus(h, status('connected'));
    assert.deepEqual(await rows(h), [`${ROOT} (connected)`, 'No USB devices connected']);
    await finish(h);
  });

  test('a pending device stays listed while the Kelvo drops it', async () => {
    const answer = deferred();
    const h = await start({
      connection: status('connected', [dev('1-1', 'Stick')]),
      commands: { attach_device: () => answer.promise },
    });
    await rowLocator(h, 'Stick').locator('.dev-btn').click();
    await h.waitForCall('attach_device');
    await fireStatus(h, status('connected'));
    assert.deepEqual((await rows(h))[1], 'Stick [...] (available)');
    await rowLocator(h, 'Stick').locator('.dev-btn').click({ force: true });
    answer.reject('gone');
    await settle(h);
    assert.equal(h.calls('attach_device').length, 1);
    await finish(h);
  });
});

describe('context menu and frame', () => {
  const menuItems = (h) =>
    h.page.evaluate(() => {
      const m = document.getElementById('context-menu');
      if (!m.classList.contains('show')) return null;
      return [...m.children].map((c) => (c.classList.contains('context-sep') ? '---' : c.textContent + (c.classList.contains('danger') ? ' !' : '')));
    });

  test('right click on a device row opens its menu; its entries act and close it', async () => {
    const h = await start({
      connection: status('connected', [dev('1-1', 'Free', 0x0abc, 0x0001), dev('1-2', 'Busy')]),
      ports: [port(3, '1-2')],
    });
    await rowLocator(h, 'Busy').click({ button: 'right' });
    assert.deepEqual(await menuItems(h), ['Release device !', '---', 'Enable Auto-connect']);
    await h.page.keyboard.press('Escape');
    assert.equal(await menuItems(h), null);

    await rowLocator(h, 'Free').click({ button: 'right' });
    assert.deepEqual(await menuItems(h), ['Use device', '---', 'Enable Auto-connect']);
    await h.page.click('.context-item >> text=Enable Auto-connect');
    assert.equal(await menuItems(h), null);
    assert.deepEqual(JSON.parse(await h.page.evaluate(() => localStorage.getItem('autoConnect'))), [
      { busid: '1-1', vid: 0x0abc, pid: 1 },
    ]);
    assert.deepEqual((await rows(h))[1], 'A Free [Use] (available)');
    assert.equal(await h.page.getAttribute('.auto-badge', 'title'), 'Auto-connect enabled');

    await rowLocator(h, 'Free').click({ button: 'right' });
    assert.deepEqual(await menuItems(h), ['Use device', '---', 'Disable Auto-connect']);
    await h.page.click('.context-item >> text=Use device');
    await h.waitForCall('attach_device');
    assert.deepEqual(h.calls('attach_device').map((c) => c.args.busid), ['1-1']);

    await rowLocator(h, 'Busy').click({ button: 'right' });
    await h.page.click('.context-item >> text=Release device');
    await h.waitForCall('detach_device');
    assert.deepEqual(h.calls('detach_device')[0].args, { port: 3 });
    await finish(h);
  });

  test('the menu is kept inside the window', async () => {
    const devices = Array.from({ length: 9 }, (_, i) => dev(`1-${i + 1}`, `Dev ${i + 1}`));
    const h = await start({ connection: status('connected', devices) });
    const place = async (x, y) => {
      await h.page.mouse.click(x, y, { button: 'right' });
      return h.page.evaluate(() => {
        const m = document.getElementById('context-menu');
        return [m.style.left, m.style.top];
      });
    };
    const first = await rowLocator(h, 'Dev 1').boundingBox();
    const last = await rowLocator(h, 'Dev 9').boundingBox();
    const y1 = Math.round(first.y + 5);
    assert.deepEqual(await place(30, y1), ['30px', `${y1}px`]);
    assert.deepEqual(await place(370, Math.round(last.y + 5)), ['180px', '240px']);
    await finish(h);
  });

  test('right clicks elsewhere show no menu; a click elsewhere hides it', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'Only')]), report: JSON.stringify({ can_status: 'connected' }) });
    for (const where of ['.tree-root', '.tree-can', '.statusbar', '.titlebar-drag']) {
      await h.page.click(where, { button: 'right' });
      assert.equal(await menuItems(h), null, where);
    }
    await rowLocator(h, 'Only').click({ button: 'right' });
    assert.notEqual(await menuItems(h), null);
    await h.page.click('.statusbar-text');
    assert.equal(await menuItems(h), null);
    const prevented = await h.page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      return !document.querySelector('.statusbar').dispatchEvent(e);
    });
    assert.equal(prevented, true, 'the browser menu is suppressed');
    await finish(h);
  });

  test('reload, view-source and developer shortcuts are blocked; editing keys are not', async () => {
    const h = await start();
    const keys = [
      [{ key: 'F5' }, true],
      [{ key: 'r', ctrlKey: true }, true],
      [{ key: 'R', ctrlKey: true, shiftKey: true }, true],
      [{ key: 'U', ctrlKey: true }, true],
      [{ key: 's', ctrlKey: true }, true],
      [{ key: 'p', ctrlKey: true }, true],
      [{ key: 'g', ctrlKey: true }, true],
      [{ key: 'f', ctrlKey: true }, true],
      [{ key: 'j', ctrlKey: true }, true],
      [{ key: 'J', ctrlKey: true, shiftKey: true }, true],
      [{ key: 'I', ctrlKey: true, shiftKey: true }, true],
      [{ key: 'C', ctrlKey: true, shiftKey: true }, true],
      [{ key: 'c', ctrlKey: true }, false],
      [{ key: 'v', ctrlKey: true }, false],
      [{ key: 'a', ctrlKey: true }, false],
      [{ key: 'F12' }, false],
      [{ key: 'r' }, false],
    ];
    const got = await h.page.evaluate(
      (list) => list.map(([init]) => !document.dispatchEvent(new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true }))),
      keys,
    );
    assert.deepEqual(got, keys.map(([, blocked]) => blocked));
    await finish(h);
  });

  test('title bar: drag from the empty part, double click maximizes, buttons act', async () => {
    const h = await start();
    await h.page.click('.titlebar-drag');
    assert.equal(h.calls('window.startDragging').length, 1);
    await h.page.dblclick('.titlebar-drag');
    assert.equal(h.calls('window.toggleMaximize').length, 1);
    const drags = h.calls('window.startDragging').length;
    await h.page.click('#close-btn');
    assert.equal(h.calls('window.startDragging').length, drags, 'a button started a drag');
    assert.equal(h.calls('window.close').length, 1);
    await h.page.click('#options-btn');
    await h.waitForCall('window.create');
    await h.page.click('#options-btn');
    await h.waitForCall('window.setFocus');
    assert.deepEqual(h.calls('window.create')[0].args, {
      label: 'options',
      options: {
        url: 'options.html',
        title: 'Options',
        width: 280,
        height: 330,
        resizable: false,
        center: true,
        decorations: false,
        backgroundColor: '#060606',
      },
    });
    assert.equal(h.calls('window.create').length, 1);
    assert.equal(await h.page.getAttribute('#options-btn', 'title'), 'Options');
    assert.equal(await h.page.getAttribute('#close-btn', 'title'), 'Close');
    const dragPrevented = await h.page.evaluate(() => !document.dispatchEvent(new Event('dragstart', { cancelable: true })));
    assert.equal(dragPrevented, true);
    await finish(h);
  });
});

describe('refresh', () => {
  test('the animation lasts at least 600 ms and a second click during it is dropped', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'A')]) });
    await h.page.evaluate(() => {
      window.__spins = [];
      new MutationObserver(() => {
        window.__spins.push([document.getElementById('refresh-btn').classList.contains('spinning'), performance.now()]);
      }).observe(document.getElementById('refresh-btn'), { attributes: true });
    });
    const before = h.calls('get_connection_status').length;
    // Both clicks in one turn: the second lands while the first refresh runs. The clock starts
    // before the first click and the observer notes the end no earlier than it happened, so a
    // busy page can only lengthen what is measured.
    const clicked = await h.page.evaluate(() => {
      const t0 = performance.now();
      document.getElementById('refresh-btn').click();
      document.getElementById('refresh-btn').click();
      return t0;
    });
    assert.equal(await h.page.evaluate(() => document.getElementById('tree').classList.contains('refreshing')), true);
    await h.page.waitForFunction(() => window.__spins.length >= 2, null, { timeout: 20000 });
    const spins = await h.page.evaluate(() => window.__spins);
    assert.deepEqual(spins.map(([on]) => on), [true, false]);
    assert.ok(spins[1][1] - clicked >= 600, `spun ${spins[1][1] - clicked} ms`);
    assert.equal(h.calls('get_connection_status').length, before + 1);
    assert.equal(await h.page.evaluate(() => document.getElementById('tree').classList.contains('refreshing')), false);
    await h.page.click('#refresh-btn', { force: true });
    await h.waitForCall('get_connection_status', before + 2);
    await finish(h);
  });

  test('a failing status read draws disconnected and frees the next refresh', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'A')]) });
    h.commands.get_connection_status = () => { throw 'Task failed'; };
    h.commands.list_attached_ports = () => { throw 'usbip.exe not found'; };
    await h.page.click('#refresh-btn');
    await h.page.waitForFunction(() => document.getElementById('refresh-btn').className === 'statusbar-refresh' &&
      document.querySelector('.empty-state .title')?.textContent === 'Not Connected', null, { timeout: 20000 });
    await finish(h);
  });
});

describe('notifications', () => {
  test('connection and device-count notices follow the event sequence', async () => {
    const h = await start({ notifications: 'granted' });
    const steps = [
      [status('connected', [dev('1-1', 'a'), dev('1-2', 'b')]), []],
      [status('connected', [dev('1-1', 'a'), dev('1-2', 'b'), dev('1-3', 'c', 0x1d50, 0x606f)]), ['USB device connected']],
      [status('connected', [dev('1-1', 'a')]), ['USB device disconnected']],
      [status('reconnecting'), []],
      [status('disconnected'), ['Disconnected from device']],
      [status('connected'), ['Connected to device']],
      [status('connected'), []],
    ];
    for (const [payload, expected] of steps) {
      const before = h.calls('Notification').length;
      await fireStatus(h, payload);
      const got = h.calls('Notification').slice(before);
      assert.deepEqual(got.map((c) => c.args.body), expected, JSON.stringify(payload.state));
      for (const c of got) assert.equal(c.args.title, 'Velmorandi Link');
    }
    await finish(h);
  });

  test('no notices without permission, and none for a first event that says connected', async () => {
    for (const notifications of ['denied', 'granted']) {
      const h = await start({ notifications });
      await fireStatus(h, status('connected', [dev('1-1', 'a')]));
      if (notifications === 'denied') await fireStatus(h, status('disconnected'));
      if (notifications === 'denied') await fireStatus(h, status('connected', [dev('1-1', 'a')]));
      assert.equal(h.calls('Notification').length, 0);
      await finish(h);
    }
  });
});
