// Main page: firmware offer, confirm dialog, progress, and the application update.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  ROOT, deferred, dev, finish, fireStatus, fwStatus, port, rowLocator, rows, server, settle, start,
  status, statusBar, test, toastText,
} from './main-fixture.mjs';

describe('firmware', () => {
  const banner = (h) =>
    h.page.evaluate(() => document.querySelector('.fw-banner .fw-banner-text')?.textContent ?? null);

  const offerCases = [
    { name: 'event while connected', state: 'connected', road: 'event', fw: fwStatus({ cached_version: '2.1' }), text: 'Device firmware update available (v2.1)' },
    { name: 'event while reconnecting', state: 'reconnecting', road: 'event', fw: fwStatus(), text: null },
    { name: 'event while disconnected', state: 'disconnected', road: 'event', fw: fwStatus(), text: null },
    { name: 'event without a cached version', state: 'connected', road: 'event', fw: fwStatus({ cached_version: null }), text: 'Device firmware update available (v?)' },
    { name: 'status read on connecting', road: 'connect', fw: fwStatus({ cached_version: '3.0' }), text: 'Device firmware update available (v3.0)' },
    { name: 'status read on connecting, nothing newer', road: 'connect', fw: fwStatus({ update_available: false }), text: null },
    { name: 'status read on connecting fails', road: 'connect', fw: () => { throw 'x'; }, text: null },
    { name: 'markup in the version', state: 'connected', road: 'event', fw: fwStatus({ cached_version: '<i>9</i>' }), text: 'Device firmware update available (v<i>9</i>)' },
  ];
  for (const c of offerCases) {
    test(`offer: ${c.name}`, async () => {
      const h = await start({ commands: { get_firmware_status: c.fw } });
      if (c.road === 'event') {
        await fireStatus(h, status(c.state));
        // A first connected event after a disconnected start also reads the status; keep it quiet.
        h.commands.get_firmware_status = fwStatus({ update_available: false });
        await h.fire('firmware-update-available', c.fw);
      } else {
        await fireStatus(h, status('connected'));
        assert.equal(h.calls('get_firmware_status').length, 1);
      }
      await settle(h);
      assert.equal(await banner(h), c.text);
      assert.equal(await h.page.locator('.fw-banner i').count(), 0);
      await finish(h);
    });
  }

  test('the banner goes when the link drops, can be dismissed and comes back at the next offer', async () => {
    const h = await start({ commands: { get_firmware_status: fwStatus() } });
    await fireStatus(h, status('connected'));
    assert.notEqual(await banner(h), null);
    assert.equal(await h.page.getAttribute('.fw-banner-dismiss', 'title'), 'Dismiss (will reappear on next connect)');
    await h.page.click('.fw-banner-dismiss');
    assert.equal(await banner(h), null);
    await h.fire('firmware-update-available', fwStatus());
    assert.notEqual(await banner(h), null);
    await h.fire('firmware-update-available', fwStatus());
    assert.equal(await h.page.locator('.fw-banner').count(), 1);
    await fireStatus(h, status('reconnecting'));
    assert.equal(await banner(h), null);
    await fireStatus(h, status('connected'));
    assert.equal(h.calls('get_firmware_status').length, 2);
    assert.notEqual(await banner(h), null);
    assert.equal(await h.page.evaluate(() => document.body.firstElementChild.className), 'fw-banner');
    await finish(h);
  });

  test('the application-update banner keeps the firmware banner away on both roads', async () => {
    const h = await start({
      clock: true,
      commands: { 'updater.check': { version: '1.2.0' }, get_firmware_status: fwStatus() },
    });
    await h.page.clock.runFor(2100);
    await settle(h);
    assert.equal(await h.page.textContent('.update-banner-text'), 'Update v1.2.0 available');
    await fireStatus(h, status('connected'));
    await h.fire('firmware-update-available', fwStatus());
    await settle(h);
    assert.equal(await banner(h), null);
    await finish(h);
  });

  test('an update banner that comes while the firmware banner is shown lies at its place', async () => {
    const h = await start({
      clock: true,
      commands: { 'updater.check': { version: '1.2.0' }, get_firmware_status: fwStatus() },
    });
    await fireStatus(h, status('connected'));
    assert.notEqual(await banner(h), null);
    await h.page.clock.runFor(2100);
    await settle(h);
    const tops = await h.page.evaluate(() =>
      ['.titlebar', '.update-banner', '.fw-banner'].map((s) => document.querySelector(s).getBoundingClientRect()),
    );
    const [title, update, firmware] = tops;
    assert.equal(update.top, title.bottom);
    assert.equal(firmware.top, title.bottom);
    await finish(h);
  });

  test('confirm dialog shows versions, notes as text, the keep switch and the warning; Cancel closes it', async () => {
    const notes = 'Fixes <b>Wi-Fi</b> & more';
    const h = await start({ commands: { get_firmware_status: fwStatus({ notes }) } });
    await fireStatus(h, status('connected'));
    await h.page.click('.fw-banner-btn');
    assert.equal(await banner(h), null);
    const dialog = await h.page.evaluate(() => ({
      header: document.querySelector('.fw-header').textContent,
      versions: document.querySelector('.fw-confirm-versions').textContent,
      newColor: getComputedStyle(document.querySelector('.fw-confirm-versions').lastElementChild).color,
      notes: document.querySelector('.fw-notes')?.textContent ?? null,
      bold: document.querySelectorAll('.fw-notes b').length,
      keep: document.querySelector('.fw-keep-row input').checked,
      warning: document.querySelector('.fw-warning').textContent,
      buttons: [...document.querySelectorAll('.fw-actions button')].map((b) => b.textContent),
    }));
    assert.deepEqual(dialog, {
      header: 'Firmware Update',
      versions: '1.0.0→2.0.0',
      newColor: 'rgb(34, 197, 94)',
      notes,
      bold: 0,
      keep: true,
      warning: 'Do not disconnect power during the update. The device will reboot and you will temporarily lose connection.',
      buttons: ['Cancel', 'Update Firmware'],
    });
    await h.page.click('.fw-btn-cancel');
    assert.equal(await h.page.locator('.fw-overlay').count(), 0);
    await finish(h);
  });

  test('empty notes and missing versions', async () => {
    for (const notes of ['', null, undefined]) {
      const h = await start();
      await fireStatus(h, status('connected'));
      await h.fire('firmware-update-available', fwStatus({ notes, cached_version: undefined, device_version: null }));
      await h.page.click('.fw-banner-btn');
      assert.equal(await h.page.locator('.fw-notes').count(), 0);
      assert.equal(await h.page.textContent('.fw-confirm-versions'), '?→?');
      await finish(h);
    }
  });

  async function openProgress(opts = {}) {
    const h = await start({ ...opts, commands: { get_firmware_status: fwStatus(), ...opts.commands } });
    await fireStatus(h, status('connected'));
    await h.page.click('.fw-banner-btn');
    if (opts.keepOff) await h.page.click('.fw-keep-row .toggle-slider');
    await h.page.click('.fw-btn-flash');
    await h.waitForCall('push_firmware_update');
    return h;
  }

  const progressView = (h) =>
    h.page.evaluate(() => {
      const q = (s) => document.querySelector(s);
      return {
        steps: [...document.querySelectorAll('.fw-step')].map((s) =>
          s.querySelector('.fw-step-label').textContent + ':' + ['active', 'done', 'failed'].filter((c) => s.classList.contains(c)).join(''),
        ),
        countdown: q('.fw-countdown')?.textContent ?? null,
        result: q('.fw-result')?.firstElementChild?.textContent ?? '',
        button: q('.fw-result button')?.textContent ?? null,
      };
    });

  test('keep settings is sent as chosen', async () => {
    for (const keepOff of [false, true]) {
      const h = await openProgress({ keepOff });
      assert.deepEqual(h.calls('push_firmware_update')[0].args, { keepSettings: !keepOff });
      await finish(h);
    }
  });

  const progressCases = [
    { events: [], steps: ['Upload:active', 'Flash:', 'Reboot:', 'Done:'], countdown: 'Uploading firmware... ~10s', result: '', button: null },
    { events: ['uploading'], steps: ['Upload:active', 'Flash:', 'Reboot:', 'Done:'], countdown: 'Uploading firmware... ~10s', result: '', button: null },
    { events: ['uploading', 'flashing'], steps: ['Upload:done', 'Flash:active', 'Reboot:', 'Done:'], countdown: 'Writing firmware... ~15s', result: '', button: null },
    { events: ['flashing', 'rebooting'], steps: ['Upload:done', 'Flash:done', 'Reboot:active', 'Done:'], countdown: 'Rebooting device... ~60s', result: '', button: null },
    { events: ['flashing', 'rebooting', 'complete'], steps: ['Upload:done', 'Flash:done', 'Reboot:done', 'Done:active'], countdown: '', result: 'Firmware updated successfully!', button: 'Done' },
    { events: ['flashing', ['error', 'Flash failed: bad image']], steps: ['Upload:done', 'Flash:failed', 'Reboot:', 'Done:'], countdown: '', result: 'Flash failed: bad image', button: 'Close' },
    { events: [['error', '']], steps: ['Upload:failed', 'Flash:', 'Reboot:', 'Done:'], countdown: '', result: 'Update failed', button: 'Close' },
    { events: [['error', '<b>x</b>']], steps: ['Upload:failed', 'Flash:', 'Reboot:', 'Done:'], countdown: '', result: '<b>x</b>', button: 'Close' },
    { events: ['flashing', 'verifying'], steps: ['Upload:done', 'Flash:active', 'Reboot:', 'Done:'], countdown: 'Writing firmware... ~15s', result: '', button: null },
  ];
  for (const c of progressCases) {
    const name = c.events.map((e) => (Array.isArray(e) ? `${e[0]}(${e[1]})` : e)).join(' → ') || 'started';
    test(`progress: ${name}`, async () => {
      const hold = deferred();
      // Page time stands still: on a busy machine a second can pass before the view is read.
      const h = await openProgress({ clock: true, commands: { push_firmware_update: () => hold.promise } });
      for (const e of c.events) {
        const [step, message] = Array.isArray(e) ? e : [e, 'ignored text'];
        await h.fire('firmware-progress', { message, step });
      }
      assert.deepEqual(await progressView(h), { steps: c.steps, countdown: c.countdown, result: c.result, button: c.button });
      assert.equal(await h.page.locator('.fw-result b').count(), 0);
      hold.resolve(null);
      await settle(h);
      if (c.button) {
        await h.page.click('.fw-result button');
        assert.equal(await h.page.locator('.fw-overlay').count(), 0);
      } else {
        await h.page.keyboard.press('Escape');
        assert.equal(await h.page.locator('.fw-overlay').count(), 1, 'the running view could be left');
      }
      await finish(h);
    });
  }

  test('countdown runs out into the late note; elapsed time freezes at the result', async () => {
    const h = await openProgress({ clock: true, commands: { push_firmware_update: () => new Promise(() => {}) } });
    await h.page.clock.runFor(4000);
    assert.equal(await h.page.textContent('.fw-elapsed'), '0:04');
    assert.equal(await h.page.textContent('.fw-countdown'), 'Uploading firmware... ~6s');
    await h.fire('firmware-progress', { step: 'flashing', message: '' });
    await h.page.clock.runFor(14000);
    assert.equal(await h.page.textContent('.fw-countdown'), 'Writing firmware... ~1s');
    await h.page.clock.runFor(1000);
    assert.equal(await h.page.textContent('.fw-countdown'), 'Writing firmware... Taking longer than expected');
    assert.equal(await h.page.textContent('.fw-countdown-slow'), 'Taking longer than expected');
    await h.page.clock.runFor(62000);
    assert.equal(await h.page.textContent('.fw-elapsed'), '1:21');
    assert.equal(await h.page.locator('.fw-countdown-slow').count(), 1);
    await h.fire('firmware-progress', { step: 'complete', message: '' });
    await h.page.clock.runFor(5000);
    assert.equal(await h.page.textContent('.fw-elapsed'), '1:21');
    await finish(h);
  });

  test('a push that fails before any progress ends the view with its error text', async () => {
    for (const text of ['No cached firmware', 'Task failed: job panicked']) {
      const h = await openProgress({ commands: { push_firmware_update: () => { throw text; } } });
      await settle(h);
      assert.deepEqual(await progressView(h), {
        steps: ['Upload:failed', 'Flash:', 'Reboot:', 'Done:'],
        countdown: '',
        result: text,
        button: 'Close',
      });
      await h.page.click('.fw-result button');
      assert.equal(await h.page.locator('.fw-overlay').count(), 0);
      await finish(h);
    }
  });

  test('a push error after its own error event keeps the event text', async () => {
    const fail = deferred();
    const h = await openProgress({ commands: { push_firmware_update: () => fail.promise } });
    await h.fire('firmware-progress', { step: 'error', message: 'Upload failed: refused' });
    fail.reject('Task failed: late');
    await settle(h);
    assert.equal((await progressView(h)).result, 'Upload failed: refused');
    await finish(h);
  });

  test('while the overlay is open a reconnect reads no firmware status', async () => {
    const h = await openProgress({ commands: { push_firmware_update: () => new Promise(() => {}) } });
    const reads = h.calls('get_firmware_status').length;
    await h.fire('firmware-progress', { step: 'rebooting', message: '' });
    await fireStatus(h, status('reconnecting'));
    await fireStatus(h, status('connected'));
    assert.equal(h.calls('get_firmware_status').length, reads);
    await finish(h);
  });
});

describe('application update', () => {
  test('checked once after 2 s; Install downloads and then waits for the installer', async () => {
    const done = deferred();
    const h = await start({
      clock: true,
      commands: { 'updater.check': { version: '1.1.0' }, 'updater.downloadAndInstall': () => done.promise },
    });
    const sinceLoad = (await h.page.evaluate(() => Date.now())) - h.loadedAt;
    await h.page.clock.runFor(1900 - sinceLoad);
    assert.equal(h.calls('updater.check').length, 0);
    await h.page.clock.runFor(200);
    await settle(h);
    assert.equal(h.calls('updater.check').length, 1);
    assert.equal(await h.page.getAttribute('.update-banner-dismiss', 'title'), 'Dismiss (will reappear on next launch)');
    await h.page.click('.update-banner-btn');
    assert.equal(await h.page.textContent('.update-banner-btn'), 'Downloading...');
    assert.equal(await h.page.isDisabled('.update-banner-btn'), true);
    done.resolve(null);
    await settle(h);
    assert.equal(await h.page.textContent('.update-banner-btn'), 'Restarting...');
    assert.equal(await h.page.isDisabled('.update-banner-btn'), true);
    await h.page.clock.runFor(60000);
    assert.equal(h.calls('updater.check').length, 1);
    await finish(h);
  });

  test('a failed install reads Failed for 3 s and then allows another try', async () => {
    const h = await start({
      clock: true,
      commands: { 'updater.check': { version: '' }, 'updater.downloadAndInstall': () => { throw 'bad signature'; } },
    });
    await h.page.clock.runFor(2100);
    await settle(h);
    assert.equal(await h.page.textContent('.update-banner-text'), 'Update v? available');
    await h.page.click('.update-banner-btn');
    await settle(h);
    assert.equal(await h.page.textContent('.update-banner-btn'), 'Failed');
    await h.page.clock.runFor(2900);
    assert.equal(await h.page.isDisabled('.update-banner-btn'), true);
    await h.page.clock.runFor(200);
    assert.equal(await h.page.textContent('.update-banner-btn'), 'Install');
    assert.equal(await h.page.isDisabled('.update-banner-btn'), false);
    await h.page.click('.update-banner-dismiss');
    assert.equal(await h.page.locator('.update-banner').count(), 0);
    await finish(h);
  });

  test('no update or a failed check shows nothing', async () => {
    for (const answer of [null, () => { throw 'offline'; }]) {
      const h = await start({ clock: true, commands: { 'updater.check': answer } });
      await h.page.clock.runFor(2500);
      await settle(h);
      assert.equal(h.calls('updater.check').length, 1);
      assert.equal(await h.page.locator('.update-banner').count(), 0);
      await finish(h);
    }
  });
});
