// What the shared stylesheet and the frame show: focus rings, the banner's room, menu hover.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';
import { ROOT, browser, dev, finish, fwStatus, rowLocator, server, start, status, test } from './main-fixture.mjs';

const ring = (h) =>
  h.page.evaluate(() => {
    const e = document.activeElement;
    const s = getComputedStyle(e);
    return { id: e.id, outline: s.outlineStyle === 'none' ? 'none' : `${s.outlineWidth} ${s.outlineStyle}` };
  });

describe('focus ring', () => {
  const pages = [
    { page: 'index.html', click: '#options-btn', next: 'close-btn' },
    { page: 'can-monitor.html', query: '?port=8080', click: '#btn-pause', next: 'btn-clear' },
    { page: 'options.html', click: '#btn-close', next: 'startup-toggle' },
  ];
  test('a clicked button shows no ring, also after key presses; Tab shows it on the next one', async () => {
    for (const { page, query = '', click, next } of pages) {
      const h = await openPage(browser, server, page, {
        query,
        commands: { check_driver_installed: true, get_connection_status: status('connected'), list_attached_ports: [] },
      });
      await h.page.click(click);
      for (const key of ['a', 'Shift', 'Control+c', 'Enter']) {
        await h.page.keyboard.press(key);
        assert.deepEqual(await ring(h), { id: click.slice(1), outline: 'none' }, `${page} after ${key}`);
      }
      await h.page.keyboard.press('Tab');
      assert.deepEqual(await ring(h), { id: next, outline: '2px solid' }, page);
      await h.page.mouse.click(5, 100);
      assert.notEqual((await ring(h)).outline, '2px solid', `${page}: a click hides it again`);
      assert.deepEqual(h.violations, [], page);
      await h.close();
    }
  });
});

describe('main page look', () => {
  test('the firmware banner leaves the Kelvo row uncovered', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'Scope')]) });
    await h.fire('firmware-update-available', fwStatus());
    await h.page.waitForSelector('.fw-banner');
    const box = async (sel) => h.page.locator(sel).first().boundingBox();
    const banner = await box('.fw-banner');
    const root = await box('.tree-root');
    assert.ok(root.y >= banner.y + banner.height, `banner ends at ${banner.y + banner.height}, row starts at ${root.y}`);
    assert.equal(await h.page.textContent('.tree-root .tree-label'), ROOT);
    await h.page.click('.fw-banner-dismiss');
    assert.equal((await box('.tree-root')).y, banner.y + 4, 'the room goes with the banner');
    await finish(h);
  });

  test('the hovered context-menu item stands out from the menu', async () => {
    const h = await start({ connection: status('connected', [dev('1-1', 'Scope')]) });
    await rowLocator(h, 'Scope').click({ button: 'right' });
    const item = h.page.locator('.context-item:not(.danger)').last();
    await item.hover();
    const [menu, hovered] = await h.page.evaluate(() => {
      const rgb = (e) => getComputedStyle(e).backgroundColor.match(/\d+/g).slice(0, 3).map(Number);
      return [rgb(document.getElementById('context-menu')), rgb(document.querySelectorAll('.context-item')[1])];
    });
    // At least 12 steps lighter on each channel: visibly lifted on the near-black menu.
    assert.ok(hovered.every((c, i) => c - menu[i] >= 12), `menu ${menu}, hovered item ${hovered}`);
    await finish(h);
  });
});
