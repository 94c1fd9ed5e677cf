// Main page: the Kelvo's device tree, attach and release, auto-connect, CAN adapters, firmware
// offer and progress, application update. Everything reaches the shell through window.velmorandi.
import { installFrame, ignore } from './frame.js';
import { onConnectionStatus, refreshAll } from './app-connection.js';
import { handleFirmwareProgress, onFirmwareUpdateAvailable } from './app-firmware.js';
import { hideContextMenu, onContextMenu, onMenuClick, onTreeClick } from './app-menu.js';
import { render } from './app-tree.js';
import { checkForUpdate } from './app-update.js';
import { openOptionsWindow } from './app-windows.js';
import { $, TIMING, api, invoke, setDrawing, state } from './app-state.js';

async function init() {
  if ('Notification' in window && Notification.permission === 'default') {
    try {
      Promise.resolve(Notification.requestPermission()).catch(() => {});
    } catch {
      // A web view without the permission prompt simply shows no notices.
    }
  }
  installFrameHandlers();
  try {
    if (localStorage.getItem('closeToTray') !== null) localStorage.removeItem('closeToTray');
  } catch {
    // Storage unavailable: nothing to clean.
  }
  // The check runs the tool; the subscriptions and the first reads need not wait for it.
  state.driverKnown = invoke('check_driver_installed').then(
    (answer) => {
      state.driverInstalled = answer === true;
    },
    () => {
      state.driverInstalled = false;
    },
  );
  try {
    await api.listen('connection-status', onConnectionStatus);
    await api.listen('firmware-update-available', onFirmwareUpdateAvailable);
    await api.listen('firmware-progress', handleFirmwareProgress);
  } catch (e) {
    // Without events the page would show stale state; stay hidden (the tray can still show it).
    console.error('subscribe failed:', e);
    return;
  }
  await refreshAll({ atStart: true });
  await state.driverKnown;
  installClickHandlers();
  render();
  invoke('show_window').catch(() => {});
}

function installFrameHandlers() {
  document.addEventListener('contextmenu', onContextMenu, true);
  installFrame({ onEscape: hideContextMenu });
  document.addEventListener('dragstart', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  document.addEventListener('dragover', (e) => e.preventDefault());
  // The bar and its filler both carry the mark; one listener keeps a press from counting twice.
  const onDragRegion = (e) =>
    e.target instanceof Element && e.target.closest('[data-drag-region]') && !e.target.closest('button');
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail !== 1 || !onDragRegion(e)) return;
    ignore(api.window.startDragging());
  });
  document.addEventListener('dblclick', (e) => {
    if (!onDragRegion(e)) return;
    ignore(api.window.toggleMaximize());
  });
}

function installClickHandlers() {
  $('tree').addEventListener('click', onTreeClick);
  document.addEventListener('click', hideContextMenu);
  $('close-btn').addEventListener('click', () => ignore(api.window.close()));
  $('options-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    openOptionsWindow();
  });
  $('refresh-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    refreshAll();
  });
  $('context-menu').addEventListener('click', onMenuClick);
}

function start() {
  setDrawing(render);
  setTimeout(checkForUpdate, TIMING.updateCheckDelayMs);
  init();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
