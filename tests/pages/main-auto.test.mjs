// Main page: auto-connect marks, moves and back-off.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  ROOT, deferred, dev, finish, fireStatus, fwStatus, port, rowLocator, rows, server, settle, start,
  status, statusBar, test, toastText,
} from './main-fixture.mjs';

describe('auto-connect', () => {
  const ids = [0x2341, 0x0043];
  const flash = [0x0781, 0x5567];
  const keyboard = [0x046d, 0xc31c];
  const cases = [
    {
      name: 'a marked listed device is attached',
      marks: [{ busid: '1-1', vid: 0, pid: 0 }],
      devices: [dev('1-1', 'Uno', ...ids)],
      attaches: ['1-1'],
    },
    {
      name: 'a mark follows its device to another bus ID',
      marks: [{ busid: '1-1', vid: ids[0], pid: ids[1] }],
      devices: [dev('1-3', 'Uno', ...ids)],
      attaches: ['1-3'],
      stored: [{ busid: '1-3', vid: ids[0], pid: ids[1] }],
    },
    {
      name: 'a listed, attached mark attaches nothing, not even a twin',
      marks: [{ busid: '1-1', vid: ids[0], pid: ids[1] }],
      devices: [dev('1-1', 'Uno', ...ids), dev('1-2', 'Uno', ...ids)],
      ports: [port(0, '1-1')],
      attaches: [],
    },
    {
      name: 'of two twins only the marked bus ID is attached',
      marks: [{ busid: '1-2', vid: ids[0], pid: ids[1] }],
      devices: [dev('1-1', 'Uno', ...ids), dev('1-2', 'Uno', ...ids)],
      attaches: ['1-2'],
    },
    {
      name: 'a moving mark skips an attached twin',
      marks: [{ busid: '9-9', vid: ids[0], pid: ids[1] }],
      devices: [dev('1-1', 'Uno', ...ids), dev('1-2', 'Uno', ...ids)],
      ports: [port(0, '1-1')],
      attaches: ['1-2'],
      stored: [{ busid: '1-2', vid: ids[0], pid: ids[1] }],
    },
    {
      name: 'another device plugged in under a marked bus ID is not taken for the marked one',
      marks: [{ busid: '1-1.1', vid: flash[0], pid: flash[1] }],
      devices: [dev('1-1.1', 'Keyboard', ...keyboard)],
      attaches: [],
      badges: ['Keyboard'],
    },
    {
      name: 'the marked device is found under its new bus ID while another holds its old one',
      marks: [{ busid: '1-1.1', vid: flash[0], pid: flash[1] }],
      devices: [dev('1-1.1', 'Keyboard', ...keyboard), dev('1-1.2', 'Flash', ...flash)],
      attaches: ['1-1.2'],
      stored: [{ busid: '1-1.2', vid: flash[0], pid: flash[1] }],
      badges: ['Keyboard', 'A Flash'],
    },
    {
      name: 'an entry without IDs matches only its bus ID',
      marks: [{ busid: '1-1', vid: 0, pid: 0 }],
      devices: [dev('1-2', 'Uno', ...ids)],
      attaches: [],
    },
    {
      name: 'the older list of bus IDs is read',
      raw: JSON.stringify(['1-2', '1-9']),
      devices: [dev('1-1', 'A'), dev('1-2', 'B')],
      attaches: ['1-2'],
    },
    {
      name: 'hidden CAN adapters can be marked too',
      marks: [{ busid: '1-5', vid: 0x1d50, pid: 0x606f }],
      devices: [dev('1-6', 'candle', 0x1d50, 0x606f)],
      attaches: ['1-6'],
      stored: [{ busid: '1-6', vid: 0x1d50, pid: 0x606f }],
    },
    { name: 'an unreadable list counts as empty', raw: '{"busid":', devices: [dev('1-1', 'A')], attaches: [] },
    { name: 'a list that is not an array counts as empty', raw: '{"busid":"1-1"}', devices: [dev('1-1', 'A')], attaches: [] },
    {
      name: 'a driver found missing at start disables the pass',
      marks: [{ busid: '1-1', vid: 0, pid: 0 }],
      devices: [dev('1-1', 'Uno')],
      driver: false,
      attaches: [],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const raw = c.raw ?? JSON.stringify(c.marks);
      const h = await start({
        connection: status('connected', c.devices),
        ports: c.ports ?? [],
        driver: c.driver ?? true,
        storage: { autoConnect: raw },
      });
      await settle(h);
      assert.deepEqual(h.calls('attach_device').map((x) => x.args.busid), c.attaches);
      // Badge and name of each device row.
      if (c.badges) assert.deepEqual((await rows(h)).slice(1).map((r) => r.replace(/ \[.*$/, '')), c.badges);
      const stored = await h.page.evaluate(() => localStorage.getItem('autoConnect'));
      if (c.stored) assert.deepEqual(JSON.parse(stored), c.stored);
      else assert.equal(stored, raw, 'the list was rewritten without a change');
      await finish(h);
    });
  }

  test('the event path attaches too, and a pending device is not started twice', async () => {
    const answer = deferred();
    const h = await start({
      storage: { autoConnect: JSON.stringify([{ busid: '1-1', vid: 0, pid: 0 }]) },
      commands: { attach_device: () => answer.promise },
    });
    await fireStatus(h, status('connected', [dev('1-1', 'Uno')]));
    await fireStatus(h, status('connected', [dev('1-1', 'Uno'), dev('1-2', 'x')]));
    assert.equal(h.calls('attach_device').length, 1);
    answer.resolve('ok');
    await finish(h);
  });

  test('an older-form list is written back as objects at the next change', async () => {
    const h = await start({
      connection: status('connected', [dev('1-1', 'Alpha', 0x1111, 0x2222), dev('1-2', 'Beta')]),
      ports: [port(0, '1-2')],
      storage: { autoConnect: JSON.stringify(['1-2']) },
    });
    await rowLocator(h, 'Alpha').click({ button: 'right' });
    await h.page.click('.context-item >> text=Enable Auto-connect');
    assert.deepEqual(JSON.parse(await h.page.evaluate(() => localStorage.getItem('autoConnect'))), [
      { busid: '1-2', vid: 0, pid: 0 },
      { busid: '1-1', vid: 0x1111, pid: 0x2222 },
    ]);
    await finish(h);
  });

  test('Disable removes the entry that matched by IDs, whatever bus ID it holds', async () => {
    const h = await start({
      connection: status('connected', [dev('2-4', 'Uno', ...ids), dev('2-5', 'Mega', 0x2341, 0x0042)]),
      ports: [port(0, '2-4'), port(1, '2-5')],
      storage: {
        autoConnect: JSON.stringify([
          { busid: '2-5', vid: 0x2341, pid: 0x0042 },
          { busid: '1-1', vid: ids[0], pid: ids[1] },
        ]),
      },
    });
    assert.deepEqual((await rows(h)).slice(1), ['A Uno [Release] (attached)', 'A Mega [Release] (attached)']);
    await rowLocator(h, 'Uno').click({ button: 'right' });
    await h.page.click('.context-item >> text=Disable Auto-connect');
    assert.deepEqual(JSON.parse(await h.page.evaluate(() => localStorage.getItem('autoConnect'))), [
      { busid: '2-5', vid: 0x2341, pid: 0x0042 },
    ]);
    assert.deepEqual((await rows(h)).slice(1), ['Uno [Release] (attached)', 'A Mega [Release] (attached)']);
    await finish(h);
  });

  test('marking the other device under a marked bus ID adds its own entry', async () => {
    const marks = [{ busid: '1-1.1', vid: flash[0], pid: flash[1] }];
    const h = await start({
      connection: status('connected', [dev('1-1.1', 'Keyboard', ...keyboard)]),
      storage: { autoConnect: JSON.stringify(marks) },
    });
    await rowLocator(h, 'Keyboard').click({ button: 'right' });
    await h.page.click('.context-item >> text=Enable Auto-connect');
    assert.deepEqual(JSON.parse(await h.page.evaluate(() => localStorage.getItem('autoConnect'))), [
      ...marks,
      { busid: '1-1.1', vid: keyboard[0], pid: keyboard[1] },
    ]);
    assert.deepEqual((await rows(h)).slice(1), ['A Keyboard [Use] (available)']);
    await finish(h);
  });

  test('with the driver missing, Use still attaches', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'Uno')]), driver: false });
    await rowLocator(h, 'Uno').locator('.dev-btn').click();
    await h.waitForCall('attach_device');
    await finish(h);
  });

  test('failed attaches back off 3 s, 12 s, 27 s, ... up to 60 s, counted from each failure', async () => {
    const h = await start({
      storage: { autoConnect: JSON.stringify([{ busid: '1-1', vid: 0, pid: 0 }]) },
      commands: { attach_device: () => { throw 'busy'; } },
      clock: true,
    });
    const listed = status('connected', [dev('1-1', 'Uno')]);
    const attempts = () => h.calls('attach_device').length;
    await fireStatus(h, listed);
    assert.equal(attempts(), 1);
    for (const [n, waitMs] of [[1, 3000], [2, 12000], [3, 27000], [4, 48000], [5, 60000], [6, 60000]]) {
      await h.page.clock.runFor(waitMs - 200);
      await fireStatus(h, listed);
      await fireStatus(h, listed);
      assert.equal(attempts(), n, `retried early after failure ${n}`);
      await h.page.clock.runFor(300);
      await fireStatus(h, listed);
      assert.equal(attempts(), n + 1, `no retry after failure ${n}`);
    }
    await finish(h);
  });

  test('a manual failure feeds the back-off; a success or an attached port clears it', async () => {
    const h = await start({
      connection: status('connected', [dev('1-1', 'Uno')]),
      commands: { attach_device: () => { throw 'busy'; } },
      clock: true,
    });
    await rowLocator(h, 'Uno').locator('.dev-btn').click();
    await settle(h);
    await h.page.evaluate(() => localStorage.setItem('autoConnect', JSON.stringify(['1-1'])));
    const listed = status('connected', [dev('1-1', 'Uno')]);
    await fireStatus(h, listed);
    assert.equal(h.calls('attach_device').length, 1, 'manual failure ignored by the back-off');
    h.commands.list_attached_ports = [port(0, '1-1')];
    await fireStatus(h, listed);
    h.commands.list_attached_ports = [];
    h.commands.attach_device = 'ok';
    await fireStatus(h, listed);
    assert.equal(h.calls('attach_device').length, 2, 'an attached port did not clear the record');
    await finish(h);
  });
});
