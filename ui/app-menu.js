// Clicks in the tree and its context menu: expand, select, use or release a device, open a CAN
// monitor, mark a device for auto-connect.
import { attachedPortOf, doAttach, doDetach, toggleDevice } from './app-devices.js';
import { isAutoConnect, toggleAutoConnect } from './app-marks.js';
import { showSelection } from './app-tree.js';
import { openCanMonitor } from './app-windows.js';
import { $, el, redraw, state } from './app-state.js';

export function onTreeClick(e) {
  const target = e.target;
  if (target.closest('.tree-toggle')) {
    state.expanded = !state.expanded;
    redraw();
    return;
  }
  const button = target.closest('.dev-btn');
  if (button) {
    e.stopPropagation();
    const row = button.closest('.tree-device');
    if (row) toggleDevice(row.dataset.busid);
    return;
  }
  const canRow = target.closest('.tree-can');
  if (canRow) {
    const port = parseInt(canRow.dataset.port, 10);
    openCanMonitor(Number.isNaN(port) ? 8080 : port, canRow.dataset.name || '');
    return;
  }
  const deviceRow = target.closest('.tree-device');
  if (deviceRow) {
    state.selected = deviceRow.dataset.busid;
    showSelection();
  }
}

export function onContextMenu(e) {
  e.preventDefault();
  const row = e.target instanceof Element ? e.target.closest('.tree-device') : null;
  if (!row) {
    hideContextMenu();
    return;
  }
  showContextMenu(row.dataset.busid, e.clientX, e.clientY);
}

function showContextMenu(busid, x, y) {
  const menu = $('context-menu');
  state.menuBusid = busid;
  state.selected = busid;
  const attached = Boolean(attachedPortOf(busid));
  const use = el('div', 'context-item' + (attached ? ' danger' : ''), attached ? 'Release device' : 'Use device');
  use.dataset.action = attached ? 'release' : 'use';
  const mark = el('div', 'context-item', isAutoConnect(busid) ? 'Disable Auto-connect' : 'Enable Auto-connect');
  mark.dataset.action = 'auto';
  menu.replaceChildren(use, el('div', 'context-sep'), mark);
  const entries = 3;
  menu.style.left = Math.min(x, window.innerWidth - 200) + 'px';
  menu.style.top = Math.min(y, window.innerHeight - 30 * entries - 10) + 'px';
  menu.classList.add('show');
}

export function hideContextMenu() {
  $('context-menu').classList.remove('show');
}

export function onMenuClick(e) {
  e.stopPropagation();
  const item = e.target.closest('.context-item');
  if (!item) return;
  const busid = state.menuBusid;
  hideContextMenu();
  if (busid === null) return;
  if (item.dataset.action === 'release') doDetach(busid);
  else if (item.dataset.action === 'use') doAttach(busid);
  else toggleAutoConnect(busid);
}
