// Main page: the Kelvo's device tree, attach and release, auto-connect, CAN adapters, firmware
// offer and progress, application update. Everything reaches the shell through window.velmorandi.
'use strict';

const api = window.velmorandi;

const KELVO_HOST = '192.168.8.1';
const AUTO_CONNECT_KEY = 'autoConnect';

const TIMING = {
  refreshMinMs: 600,
  canPollMs: 5000,
  attachSettleMs: 800,
  detachSettleMs: 500,
  releasedKeepMs: 10000,
  toastMs: 4000,
  updateCheckDelayMs: 2000,
  installRetryMs: 3000,
  retryBaseMs: 3000,
  retryMaxMs: 60000,
};

// Adapters the Kelvo keeps for its own CAN daemons; never offered as USB devices.
const HIDDEN_CAN_ADAPTERS = [
  [0x1d50, 0x606f],
  [0x1209, 0x2323],
  [0x04d8, 0x000a],
];

const ICONS = {
  chevron: '<path d="M9 6l6 6-6 6"/>',
  server:
    '<rect x="3" y="4" width="18" height="7" rx="1.5"/><rect x="3" y="13" width="18" height="7" rx="1.5"/>' +
    '<path d="M7 7.5h.01M7 16.5h.01M11 7.5h6M11 16.5h6"/>',
  usb: '<path d="M9 2h6v5H9zM11 4h.01M13 4h.01"/><path d="M7 7h10v6a5 5 0 0 1-10 0z"/><path d="M12 18v4"/>',
  bolt: '<path d="M13 2L4 14h7l-1 8 9-12h-7z"/>',
};

const state = {
  connection: 'disconnected',
  devices: [],
  ports: [],
  driverInstalled: true,
  expanded: true,
  selected: null,
  names: new Map(),
  pending: new Set(),
  canAdapters: [],
  singleCan: null,
  canTimer: null,
  released: new Map(),
  prevState: null,
  prevCount: null,
  refreshing: false,
  failures: new Map(),
  menuBusid: null,
  // Settles once the start's driver check has answered; auto-connect waits for it.
  driverKnown: Promise.resolve(),
};

// What the tree shows now, as a key: a drawing with an equal key leaves its nodes alone.
let drawnTree = null;

const fw = {
  overlayActive: false,
  overlay: null,
  elapsedTimer: null,
  elapsed: 0,
  countdown: 0,
  countdownLabel: '',
  countdownExpired: false,
  hasResult: false,
};

const $ = (id) => document.getElementById(id);
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const errorText = (e) =>
  typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function icon(name) {
  const box = el('span', 'tree-icon');
  box.innerHTML =
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + ICONS[name] + '</svg>';
  return box;
}

function invoke(command, args) {
  return api.invoke(command, args ?? {});
}

function connectionWord(status) {
  const s = status && status.state;
  return s === 'connected' || s === 'reconnecting' ? s : 'disconnected';
}

function devicesOf(status) {
  return status && Array.isArray(status.devices) ? status.devices : [];
}

// ---------------------------------------------------------------------------------------------
// Start

async function init() {
  if ('Notification' in window && Notification.permission === 'default') {
    try {
      Promise.resolve(Notification.requestPermission()).catch(() => {});
    } catch {
      // A web view without the permission prompt simply shows no notices.
    }
  }
  installFrameHandlers();
  installFocusModality();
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

// A pointer press hides the focus ring until the keyboard moves focus again.
function installFocusModality() {
  const root = document.documentElement;
  document.addEventListener('mousedown', () => root.classList.add('pointer-focus'), true);
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key === 'Tab') root.classList.remove('pointer-focus');
    },
    true,
  );
}

function installFrameHandlers() {
  document.addEventListener('contextmenu', onContextMenu, true);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('dragstart', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  document.addEventListener('dragover', (e) => e.preventDefault());
  // The bar and its filler both carry the mark; one listener keeps a press from counting twice.
  const onDragRegion = (e) =>
    e.target instanceof Element && e.target.closest('[data-drag-region]') && !e.target.closest('button');
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.detail !== 1 || !onDragRegion(e)) return;
    Promise.resolve(api.window.startDragging()).catch(() => {});
  });
  document.addEventListener('dblclick', (e) => {
    if (!onDragRegion(e)) return;
    Promise.resolve(api.window.toggleMaximize()).catch(() => {});
  });
}

const BLOCKED_CTRL_KEYS = new Set(['r', 'u', 's', 'p', 'g', 'f', 'j']);
const BLOCKED_CTRL_SHIFT_KEYS = new Set(['i', 'j', 'c']);

function onKeyDown(e) {
  if (e.key === 'Escape') {
    hideContextMenu();
    return;
  }
  const key = (e.key || '').toLowerCase();
  if (
    e.key === 'F5' ||
    (e.ctrlKey && BLOCKED_CTRL_KEYS.has(key)) ||
    (e.ctrlKey && e.shiftKey && BLOCKED_CTRL_SHIFT_KEYS.has(key))
  ) {
    e.preventDefault();
  }
}

function installClickHandlers() {
  $('tree').addEventListener('click', onTreeClick);
  document.addEventListener('click', hideContextMenu);
  $('close-btn').addEventListener('click', () => {
    Promise.resolve(api.window.close()).catch(() => {});
  });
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

// ---------------------------------------------------------------------------------------------
// Connection state, refresh and CAN adapters

async function onConnectionStatus(status) {
  const wasConnected = state.connection === 'connected';
  const word = connectionWord(status);
  state.connection = word;
  state.devices = devicesOf(status);
  checkConnectionNotification(word);
  checkDeviceNotification(word, state.devices.length);
  await refreshAttachedPorts();
  await state.driverKnown;
  if (state.driverInstalled) autoConnectDevices(state.devices);
  if (word === 'connected') {
    if (state.canTimer === null) {
      fetchCanInfo();
      startCanPollTimer();
    }
  } else {
    if (state.canTimer !== null) clearInterval(state.canTimer);
    state.canTimer = null;
    forgetCanAdapters();
  }
  if (word === 'connected' && !wasConnected) checkFirmwareOnConnect();
  if (word !== 'connected') hideFirmwareBanner();
  render();
}

function startCanPollTimer() {
  state.canTimer = setInterval(fetchCanInfo, TIMING.canPollMs);
}

// The refresh at start also starts the CAN poll when the link is already up: its first
// "connection-status" came before the page subscribed, and only a change brings another.
async function refreshAll({ atStart = false } = {}) {
  if (state.refreshing) return;
  state.refreshing = true;
  $('refresh-btn').classList.add('spinning');
  $('tree').classList.add('refreshing');
  const shown = delay(TIMING.refreshMinMs);
  try {
    // The status and the port listing are independent reads: both run at once.
    const statusRead = invoke('get_connection_status').then(
      (status) => status,
      () => null,
    );
    const portsRead = refreshAttachedPorts();
    const status = await statusRead;
    state.connection = connectionWord(status);
    state.devices = devicesOf(status);
    let canRead = null;
    if (state.connection === 'connected') {
      if (atStart && state.canTimer === null) startCanPollTimer();
      canRead = fetchCanInfo();
    }
    await portsRead;
    await state.driverKnown;
    if (state.driverInstalled) autoConnectDevices(state.devices);
    if (canRead) await canRead;
    else forgetCanAdapters();
    await shown;
    render();
  } catch (e) {
    console.error('refresh failed:', e);
  } finally {
    $('refresh-btn').classList.remove('spinning');
    $('tree').classList.remove('refreshing');
    state.refreshing = false;
  }
}

async function refreshAttachedPorts() {
  try {
    const ports = await invoke('list_attached_ports');
    state.ports = Array.isArray(ports) ? ports.filter((p) => p && typeof p === 'object') : [];
  } catch {
    state.ports = [];
  }
}

function forgetCanAdapters() {
  state.canAdapters = [];
  state.singleCan = null;
}

async function fetchCanInfo() {
  try {
    const report = JSON.parse(await invoke('fetch_kelvo_status'));
    if (report && Array.isArray(report.can_devices) && report.can_devices.length > 0) {
      state.canAdapters = report.can_devices.filter((a) => a && typeof a === 'object');
      state.singleCan = null;
    } else if (report && report.can_status === 'connected') {
      state.canAdapters = [];
      state.singleCan = { name: report.can_name || 'CAN Adapter', bitrate: report.can_bitrate ?? '' };
    } else {
      forgetCanAdapters();
    }
  } catch {
    forgetCanAdapters();
  }
  render();
}

// ---------------------------------------------------------------------------------------------
// Device merge

function isHiddenCanAdapter(device) {
  return HIDDEN_CAN_ADAPTERS.some(([v, p]) => device.vendor_id === v && device.product_id === p);
}

function cleanDeviceName(name) {
  if (!name) return null;
  let text = String(name).replace(/\s*\([0-9a-fA-F]{4}:[0-9a-fA-F]{4}\)\s*$/, '');
  const sep = text.indexOf(' : ');
  if (sep >= 0) text = text.slice(sep + 3);
  text = text.trim();
  return text === '' ? name : text;
}

function buildMergedDeviceList() {
  const names = state.names;
  const connected = state.connection === 'connected';
  const fallback = (busid) => names.get(busid) || 'USB Device [' + busid + ']';
  const attachedIds = new Set(state.ports.map((p) => p.busid));
  for (const d of state.devices) {
    if (d && d.product_name) names.set(d.busid, d.product_name);
  }
  for (const p of state.ports) {
    if (names.has(p.busid)) continue;
    const clean = cleanDeviceName(p.product_name);
    if (clean) names.set(p.busid, clean);
  }
  const rows = [];
  const seen = new Set();
  for (const d of state.devices) {
    if (!d || isHiddenCanAdapter(d)) continue;
    rows.push({
      busid: d.busid,
      name: names.get(d.busid) || d.product_name || '',
      attached: attachedIds.has(d.busid),
      stale: false,
    });
    seen.add(d.busid);
  }
  for (const p of state.ports) {
    if (seen.has(p.busid)) continue;
    rows.push({ busid: p.busid, name: fallback(p.busid), attached: true, stale: connected });
    seen.add(p.busid);
  }
  for (const busid of state.pending) {
    if (seen.has(busid)) continue;
    rows.push({ busid, name: fallback(busid), attached: false, stale: false });
    seen.add(busid);
  }
  const now = Date.now();
  for (const [busid, rec] of state.released) {
    if (seen.has(busid) || now - rec.time > TIMING.releasedKeepMs) {
      state.released.delete(busid);
    } else if (connected) {
      rows.push({ busid, name: rec.name || fallback(busid), attached: false, stale: false });
    }
  }
  const counts = new Map();
  for (const r of rows) counts.set(r.name, (counts.get(r.name) || 0) + 1);
  const numbered = new Map();
  for (const r of rows) {
    if (counts.get(r.name) > 1) {
      const n = (numbered.get(r.name) || 0) + 1;
      numbered.set(r.name, n);
      r.name = r.name + ' #' + n;
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------------------------
// Drawing

function formatBitrate(value) {
  const n = parseInt(String(value ?? ''), 10);
  if (!(n > 0)) return '';
  if (n >= 1000000) return ' ' + n / 1000000 + ' Mbps';
  return ' ' + n / 1000 + ' kbps';
}

function canRows() {
  if (state.canAdapters.length > 0) {
    return state.canAdapters.map((a, i) => {
      const iface = a.interface ? String(a.interface) : 'can' + i;
      return {
        label: iface.toUpperCase() + ' ' + (a.name || 'CAN Adapter'),
        bitrate: formatBitrate(a.bitrate),
        port: a.port ?? 8080 + i,
        name: a.name ? String(a.name) : '',
      };
    });
  }
  if (state.singleCan) {
    return [
      {
        label: String(state.singleCan.name),
        bitrate: formatBitrate(state.singleCan.bitrate),
        port: 8080,
        name: '',
      },
    ];
  }
  return [];
}

function render() {
  const rows = buildMergedDeviceList();
  renderTree(rows);
  renderStatusBar(rows);
  const notice = $('driver-notice');
  if (notice.hidden !== state.driverInstalled) notice.hidden = state.driverInstalled;
}

// Writes only a changed text, and into the node's own text node where it has one.
function setText(node, text) {
  if (node.textContent === text) return;
  const only = node.firstChild;
  if (only !== null && only === node.lastChild && only.nodeType === Node.TEXT_NODE) only.data = text;
  else node.textContent = text;
}

function setClass(node, className) {
  if (node.className !== className) node.className = className;
}

function labelWithSuffix(text, suffix) {
  if (!suffix) return el('span', 'tree-label', text);
  const label = el('span', 'tree-label with-suffix');
  label.append(el('span', 'tree-name', text), suffix);
  return label;
}

// Everything the tree shows except the selection, which is a class on the drawn rows.
function treeModel(rows) {
  if (state.connection === 'disconnected' && rows.length === 0) return { empty: true };
  const model = { connection: state.connection, expanded: state.expanded, can: [], noDevices: false, devices: [] };
  if (!state.expanded) return model;
  model.can = canRows();
  model.noDevices = rows.length === 0 && state.connection === 'connected';
  const marks = getAutoConnectList();
  model.devices = rows.map((r) => ({
    busid: r.busid,
    name: r.name,
    stale: r.stale,
    auto: isAutoConnect(r.busid, marks),
    button: state.pending.has(r.busid) ? 'pending' : r.attached ? 'release' : 'use',
    dot: r.stale ? 'stale' : r.attached ? 'attached' : 'available',
  }));
  return model;
}

function renderTree(rows) {
  const model = treeModel(rows);
  const key = JSON.stringify(model);
  if (key !== drawnTree) {
    drawnTree = key;
    $('tree').replaceChildren(buildTree(model));
  }
  showSelection();
}

function showSelection() {
  for (const row of $('tree').querySelectorAll('.tree-device')) {
    const selected = row.dataset.busid === state.selected;
    if (row.classList.contains('selected') !== selected) row.classList.toggle('selected', selected);
  }
}

const BUTTONS = {
  pending: ['dev-btn pending', '...'],
  release: ['dev-btn release', 'Release'],
  use: ['dev-btn use', 'Use'],
};

function buildTree(model) {
  const frag = document.createDocumentFragment();
  if (model.empty) {
    const empty = el('div', 'empty-state');
    const art = icon('server');
    empty.append(art.firstChild, el('div', 'title', 'Not Connected'));
    empty.append(el('div', 'subtitle', 'Connect to Velmorandi Link WiFi to see devices'));
    frag.append(empty);
    return frag;
  }

  const root = el('div', 'tree-node tree-root');
  const toggle = el('span', 'tree-toggle' + (model.expanded ? ' expanded' : ''));
  toggle.innerHTML = icon('chevron').innerHTML;
  root.append(toggle, icon('server'), el('span', 'tree-label', 'Velmorandi Link (' + KELVO_HOST + ')'));
  root.append(el('span', 'tree-status ' + model.connection));
  frag.append(root);

  for (const can of model.can) {
    const row = el('div', 'tree-node tree-can');
    row.dataset.port = String(can.port);
    row.dataset.name = can.name;
    row.title = 'Open CAN Monitor';
    const label = labelWithSuffix(can.label, can.bitrate && el('span', 'bitrate', can.bitrate));
    row.append(el('span', 'tree-indent-sm'), el('span', 'auto-badge-spacer'), icon('bolt'), label);
    row.append(el('span', 'can-open-btn', 'Open'), el('span', 'tree-status connected'));
    frag.append(row);
  }

  if (model.noDevices) {
    const row = el('div', 'tree-node');
    row.append(el('span', 'tree-indent-sm'), el('span', 'tree-label tree-empty-row', 'No USB devices connected'));
    frag.append(row);
  }

  for (const d of model.devices) {
    const row = el('div', 'tree-node tree-device');
    row.dataset.busid = d.busid;
    row.append(el('span', 'tree-indent-sm'));
    if (d.auto) {
      const badge = el('span', 'auto-badge', 'A');
      badge.title = 'Auto-connect enabled';
      row.append(badge);
    } else {
      row.append(el('span', 'auto-badge-spacer'));
    }
    row.append(icon('usb'));
    const label = labelWithSuffix(d.name, d.stale && el('span', 'unplugged-note', ' (unplugged)'));
    if (d.stale) label.classList.add('unplugged-name');
    row.append(label);
    const [className, text] = BUTTONS[d.button];
    const button = el('button', className, text);
    button.type = 'button';
    button.disabled = d.button === 'pending';
    row.append(button, el('span', 'tree-status ' + d.dot));
    frag.append(row);
  }
  return frag;
}

function renderStatusBar(rows) {
  const word = state.connection;
  setClass($('status-dot'), 'statusbar-dot ' + word);
  setText(
    $('status-text'),
    word === 'connected' ? 'Connected to ' + KELVO_HOST : word === 'reconnecting' ? 'Reconnecting...' : 'Disconnected',
  );
  const inUse = rows.filter((r) => r.attached).length;
  setText($('status-devices'), rows.length > 0 ? inUse + '/' + rows.length + ' in use' : '');
}

// ---------------------------------------------------------------------------------------------
// Tree clicks and the context menu

function onTreeClick(e) {
  const target = e.target;
  if (target.closest('.tree-toggle')) {
    state.expanded = !state.expanded;
    render();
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

function attachedPortOf(busid) {
  return state.ports.find((p) => p.busid === busid);
}

function toggleDevice(busid) {
  if (state.pending.has(busid)) return;
  if (attachedPortOf(busid)) doDetach(busid);
  else doAttach(busid);
}

function onContextMenu(e) {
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

function hideContextMenu() {
  $('context-menu').classList.remove('show');
}

function onMenuClick(e) {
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

// ---------------------------------------------------------------------------------------------
// Attach and release

function recordAttachFailure(busid) {
  const count = (state.failures.get(busid)?.count ?? 0) + 1;
  const wait = Math.min(count * count * TIMING.retryBaseMs, TIMING.retryMaxMs);
  state.failures.set(busid, { count, nextRetryTime: Date.now() + wait });
}

async function doAttach(busid) {
  if (state.pending.has(busid)) return;
  state.pending.add(busid);
  render();
  try {
    await invoke('attach_device', { busid });
    await delay(TIMING.attachSettleMs);
    await refreshAttachedPorts();
    state.failures.delete(busid);
  } catch (e) {
    showToast('Attach failed: ' + errorText(e));
    recordAttachFailure(busid);
  } finally {
    state.pending.delete(busid);
    render();
  }
}

async function doDetach(busid) {
  const port = attachedPortOf(busid);
  if (!port || state.pending.has(busid)) return;
  state.pending.add(busid);
  render();
  const remember = () =>
    state.released.set(busid, { name: state.names.get(busid) || null, time: Date.now() });
  try {
    await invoke('detach_device', { port: port.port });
    remember();
    await delay(TIMING.detachSettleMs);
    await refreshAttachedPorts();
  } catch (e) {
    const text = errorText(e);
    const lower = text.toLowerCase();
    if (lower.includes('not connected') || lower.includes('not found') || lower.includes('no such')) {
      remember();
      await refreshAttachedPorts();
    } else {
      showToast('Detach failed: ' + text);
    }
  } finally {
    state.pending.delete(busid);
    render();
  }
}

let toastTimer = null;

function showToast(text) {
  let toast = document.querySelector('.app-toast');
  if (!toast) {
    toast = el('div', 'app-toast error');
    document.body.append(toast);
  }
  toast.textContent = text;
  toast.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toast.classList.remove('show'), TIMING.toastMs);
}

// ---------------------------------------------------------------------------------------------
// Windows

async function focusOrCreate(label, options) {
  const existing = await api.window.getByLabel(label);
  if (existing) {
    await existing.setFocus();
    return;
  }
  await api.window.create(label, options);
}

async function openCanMonitor(port, name) {
  const p = port || 8080;
  const number = p - 8080 + 1;
  let url = 'can-monitor.html?port=' + p;
  if (name) url += '&name=' + encodeURIComponent(name);
  try {
    await focusOrCreate('can-monitor-' + p, {
      url,
      title: name || 'CAN Monitor #' + number,
      width: 480,
      height: 700,
      minWidth: 400,
      minHeight: 550,
      resizable: true,
      center: true,
      decorations: false,
      backgroundColor: '#060606',
    });
  } catch (e) {
    console.error('openCanMonitor failed:', e);
  }
}

async function openOptionsWindow() {
  try {
    await focusOrCreate('options', {
      url: 'options.html',
      title: 'Options',
      width: 280,
      height: 330,
      resizable: false,
      center: true,
      decorations: false,
      backgroundColor: '#060606',
    });
  } catch {
    // Nothing to show the user; the next click tries again.
  }
}

// ---------------------------------------------------------------------------------------------
// Notifications

function notify(title, body) {
  try {
    if ('Notification' in window && Notification.permission === 'granted') {
      new Notification(title, { body });
    }
  } catch {
    // A failed notice is not worth more than the notice itself.
  }
}

function checkConnectionNotification(word) {
  const prev = state.prevState;
  state.prevState = word;
  if (prev === null || prev === word) return;
  if (word === 'connected') {
    notify('Velmorandi Link', 'Connected to device');
  } else if (word === 'disconnected') {
    // The link gives up through "reconnecting", so this is the moment the Kelvo is really gone.
    notify('Velmorandi Link', 'Disconnected from device');
  }
}

function checkDeviceNotification(word, count) {
  const prev = state.prevCount;
  state.prevCount = count;
  if (prev === null || word !== 'connected' || count === prev) return;
  notify('Velmorandi Link', count > prev ? 'USB device connected' : 'USB device disconnected');
}

// ---------------------------------------------------------------------------------------------
// Auto-connect

function getAutoConnectList() {
  let value;
  try {
    value = JSON.parse(localStorage.getItem(AUTO_CONNECT_KEY));
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.map((e) => (typeof e === 'string' ? { busid: e, vid: 0, pid: 0 } : e));
}

function setAutoConnectList(list) {
  try {
    localStorage.setItem(AUTO_CONNECT_KEY, JSON.stringify(list));
  } catch (e) {
    console.error('saving auto-connect list failed:', e);
  }
}

const isEntry = (e) => e !== null && typeof e === 'object';
const knownIds = (d) => Boolean(d && d.vendor_id && d.product_id);

function isAutoConnect(busid, list = getAutoConnectList()) {
  if (list.some((e) => isEntry(e) && e.busid === busid)) return true;
  const device = state.devices.find((d) => d && d.busid === busid);
  if (!knownIds(device)) return false;
  return list.some((e) => isEntry(e) && e.vid === device.vendor_id && e.pid === device.product_id);
}

function toggleAutoConnect(busid) {
  const list = getAutoConnectList();
  const device = state.devices.find((d) => d && d.busid === busid);
  let index = list.findIndex((e) => isEntry(e) && e.busid === busid);
  if (index < 0 && knownIds(device)) {
    index = list.findIndex((e) => isEntry(e) && e.vid === device.vendor_id && e.pid === device.product_id);
  }
  if (index >= 0) {
    list.splice(index, 1);
  } else {
    list.push({ busid, vid: device?.vendor_id || 0, pid: device?.product_id || 0 });
  }
  setAutoConnectList(list);
  render();
}

function autoConnectDevices(devices) {
  const now = Date.now();
  const list = getAutoConnectList();
  const attachedIds = new Set(state.ports.map((p) => p.busid));
  const listed = devices.filter((d) => d && typeof d === 'object');
  let changed = false;
  for (const entry of list) {
    if (!isEntry(entry)) continue;
    let device = listed.find((d) => d.busid === entry.busid);
    if (!device && entry.vid && entry.pid) {
      device = listed.find(
        (d) =>
          d.vendor_id === entry.vid &&
          d.product_id === entry.pid &&
          !attachedIds.has(d.busid) &&
          !state.pending.has(d.busid),
      );
      if (device) {
        entry.busid = device.busid;
        changed = true;
      }
    }
    if (!device) continue;
    if (attachedIds.has(device.busid) || state.pending.has(device.busid)) continue;
    const failure = state.failures.get(device.busid);
    if (failure && failure.nextRetryTime > now) continue;
    doAttach(device.busid);
  }
  if (changed) setAutoConnectList(list);
  for (const busid of attachedIds) state.failures.delete(busid);
}

// ---------------------------------------------------------------------------------------------
// Firmware offer

function onFirmwareUpdateAvailable(status) {
  if (state.connection === 'connected') showFirmwareBanner(status);
}

async function checkFirmwareOnConnect() {
  if (fw.overlayActive) return;
  try {
    const status = await invoke('get_firmware_status');
    if (status && status.update_available === true) showFirmwareBanner(status);
  } catch {
    // No offer this time; the watcher's event can still bring one.
  }
}

function showFirmwareBanner(status) {
  if (document.querySelector('.fw-banner, .update-banner')) return;
  const banner = el('div', 'fw-banner');
  const version = (status && status.cached_version) || '?';
  const actions = el('div', 'fw-banner-actions');
  const update = el('button', 'fw-banner-btn', 'Update');
  update.type = 'button';
  update.addEventListener('click', () => showFirmwareConfirm(status));
  const dismiss = el('button', 'fw-banner-dismiss', '✕');
  dismiss.type = 'button';
  dismiss.title = 'Dismiss (will reappear on next connect)';
  dismiss.addEventListener('click', hideFirmwareBanner);
  actions.append(update, dismiss);
  banner.append(el('span', 'fw-banner-text', 'Device firmware update available (v' + version + ')'), actions);
  document.body.prepend(banner);
}

function hideFirmwareBanner() {
  for (const b of document.querySelectorAll('.fw-banner')) b.remove();
}

// ---------------------------------------------------------------------------------------------
// Firmware dialog and progress

function openOverlay() {
  closeFirmwareOverlay();
  fw.overlayActive = true;
  const overlay = el('div', 'fw-overlay');
  const panel = el('div', 'fw-panel');
  const body = el('div', 'fw-body');
  panel.append(el('div', 'fw-header', 'Firmware Update'), body);
  overlay.append(panel);
  document.body.append(overlay);
  fw.overlay = overlay;
  return body;
}

function showFirmwareConfirm(status) {
  hideFirmwareBanner();
  const body = openOverlay();
  const versions = el('div', 'fw-confirm-versions');
  versions.append(
    el('span', 'fw-ver', (status && status.device_version) || '?'),
    el('span', 'fw-ver-arrow', '→'),
    el('span', 'fw-ver fw-ver-new', (status && status.cached_version) || '?'),
  );
  body.append(versions);
  if (status && typeof status.notes === 'string' && status.notes !== '') {
    body.append(el('div', 'fw-notes', status.notes));
  }
  const keep = el('div', 'fw-keep-row');
  const toggle = el('label', 'toggle');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = true;
  box.id = 'fw-keep-settings';
  toggle.append(box, el('span', 'toggle-slider'));
  keep.append(el('span', null, 'Keep settings'), toggle);
  body.append(keep);
  body.append(
    el(
      'div',
      'fw-warning',
      'Do not disconnect power during the update. The device will reboot and you will temporarily lose connection.',
    ),
  );
  const actions = el('div', 'fw-actions');
  const cancel = el('button', 'fw-btn fw-btn-cancel', 'Cancel');
  cancel.type = 'button';
  cancel.addEventListener('click', closeFirmwareOverlay);
  const flash = el('button', 'fw-btn fw-btn-flash', 'Update Firmware');
  flash.type = 'button';
  flash.addEventListener('click', startFirmwareUpdate);
  actions.append(cancel, flash);
  body.append(actions);
}

function startFirmwareUpdate() {
  const keepSettings = $('fw-keep-settings')?.checked === true;
  showFirmwareProgress();
  const view = fw.overlay;
  invoke('push_firmware_update', { keepSettings }).catch((e) => {
    // The push could not start (or its job died) before it reported an outcome: show the
    // command's own text as the failure, so the view does not wait for an event that never comes.
    if (fw.overlay === view && view !== null && !fw.hasResult) {
      handleFirmwareProgress({ step: 'error', message: errorText(e) });
    }
  });
}

function showFirmwareProgress() {
  const body = fw.overlay ? fw.overlay.querySelector('.fw-body') : openOverlay();
  const timeline = el('div', 'fw-timeline');
  ['Upload', 'Flash', 'Reboot', 'Done'].forEach((label, i) => {
    const step = el('div', 'fw-step');
    step.append(el('div', 'fw-step-dot', String(i + 1)), el('div', 'fw-step-label', label));
    timeline.append(step);
  });
  body.replaceChildren(timeline, el('div', 'fw-countdown'), el('div', 'fw-elapsed', '0:00'), el('div', 'fw-result'));
  fw.hasResult = false;
  fw.elapsed = 0;
  fw.countdown = 0;
  stopElapsedTimer();
  fw.elapsedTimer = setInterval(tickElapsed, 1000);
  setFwStep(0);
  setFwCountdown(10, 'Uploading firmware...');
}

function fwPart(selector) {
  return fw.overlay ? fw.overlay.querySelector(selector) : null;
}

function formatElapsed(seconds) {
  return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
}

function tickElapsed() {
  fw.elapsed += 1;
  const elapsed = fwPart('.fw-elapsed');
  if (elapsed) elapsed.textContent = formatElapsed(fw.elapsed);
  if (fw.countdown > 0) fw.countdown -= 1;
  drawCountdown();
}

function stopElapsedTimer() {
  if (fw.elapsedTimer !== null) clearInterval(fw.elapsedTimer);
  fw.elapsedTimer = null;
}

function setFwStep(index) {
  const steps = fw.overlay ? fw.overlay.querySelectorAll('.fw-step') : [];
  steps.forEach((step, i) => {
    step.classList.remove('active', 'done', 'failed');
    if (i < index) step.classList.add('done');
    else if (i === index) step.classList.add('active');
  });
}

function setFwCountdown(seconds, label) {
  fw.countdown = seconds;
  fw.countdownLabel = label;
  fw.countdownExpired = false;
  drawCountdown();
}

function drawCountdown() {
  const line = fwPart('.fw-countdown');
  if (!line || fw.countdownLabel === '') return;
  if (fw.countdown > 0) {
    line.textContent = fw.countdownLabel + ' ~' + fw.countdown + 's';
  } else if (!fw.countdownExpired) {
    fw.countdownExpired = true;
    line.replaceChildren(fw.countdownLabel + ' ', el('span', 'fw-countdown-slow', 'Taking longer than expected'));
  }
}

function clearCountdown() {
  fw.countdownLabel = '';
  fw.countdown = 0;
  const line = fwPart('.fw-countdown');
  if (line) line.replaceChildren();
}

function showFwResult(text, ok) {
  const result = fwPart('.fw-result');
  if (!result) return;
  fw.hasResult = true;
  const button = el('button', 'fw-result-btn' + (ok ? '' : ' fw-result-btn-error'), ok ? 'Done' : 'Close');
  button.type = 'button';
  button.addEventListener('click', closeFirmwareOverlay);
  result.replaceChildren(el('div', ok ? 'fw-result-ok' : 'fw-result-error', text), button);
}

function handleFirmwareProgress(progress) {
  if (!fwPart('.fw-timeline')) return;
  const step = progress && progress.step;
  switch (step) {
    case 'uploading':
      setFwStep(0);
      setFwCountdown(10, 'Uploading firmware...');
      break;
    case 'flashing':
      setFwStep(1);
      setFwCountdown(15, 'Writing firmware...');
      break;
    case 'rebooting':
      setFwStep(2);
      setFwCountdown(60, 'Rebooting device...');
      break;
    case 'complete':
      setFwStep(3);
      stopElapsedTimer();
      clearCountdown();
      showFwResult('Firmware updated successfully!', true);
      break;
    case 'error': {
      stopElapsedTimer();
      clearCountdown();
      const active = fw.overlay.querySelector('.fw-step.active');
      if (active) {
        active.classList.remove('active');
        active.classList.add('failed');
      }
      const message = progress && typeof progress.message === 'string' ? progress.message : '';
      showFwResult(message || 'Update failed', false);
      break;
    }
    default:
      break;
  }
}

function closeFirmwareOverlay() {
  fw.overlayActive = false;
  stopElapsedTimer();
  if (fw.overlay) fw.overlay.remove();
  fw.overlay = null;
  fw.hasResult = false;
}

// ---------------------------------------------------------------------------------------------
// Application update

async function checkForUpdate() {
  try {
    const update = await api.updater.check();
    if (update) showUpdateBanner(update);
  } catch {
    // No banner; the next launch checks again.
  }
}

function showUpdateBanner(update) {
  if (document.querySelector('.update-banner')) return;
  const banner = el('div', 'update-banner');
  const actions = el('div', 'update-banner-actions');
  const install = el('button', 'update-banner-btn', 'Install');
  install.type = 'button';
  install.addEventListener('click', async () => {
    install.disabled = true;
    install.textContent = 'Downloading...';
    try {
      await api.updater.downloadAndInstall();
      install.textContent = 'Restarting...';
    } catch {
      install.textContent = 'Failed';
      setTimeout(() => {
        install.textContent = 'Install';
        install.disabled = false;
      }, TIMING.installRetryMs);
    }
  });
  const dismiss = el('button', 'update-banner-dismiss', '✕');
  dismiss.type = 'button';
  dismiss.title = 'Dismiss (will reappear on next launch)';
  dismiss.addEventListener('click', () => banner.remove());
  actions.append(install, dismiss);
  const version = (update && update.version) || '?';
  banner.append(el('span', 'update-banner-text', 'Update v' + version + ' available'), actions);
  document.body.prepend(banner);
}

// ---------------------------------------------------------------------------------------------

function start() {
  setTimeout(checkForUpdate, TIMING.updateCheckDelayMs);
  init();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
