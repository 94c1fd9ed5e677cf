// The device tree and the status bar: the Kelvo's devices merged with the attached ports, the
// pending and the just-released ones, drawn only when what they show has changed.
import { outsideText, setClass, setText } from './dom.js';
import { getAutoConnectList, isAutoConnect } from './app-marks.js';
import { $, KELVO_HOST, TIMING, cachedName, el, makeButton, state } from './app-state.js';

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

// What the tree shows now, as a key: a drawing with an equal key leaves its nodes alone.
let drawnTree = null;

function icon(name) {
  const box = el('span', 'tree-icon');
  box.innerHTML =
    '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + ICONS[name] + '</svg>';
  return box;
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

// A row's name as drawn: fixed text before and after the text from outside (the device's name,
// or the bus ID of one without a name), which the drawing isolates from its neighbours.
const named = (text) => ({ pre: '', text, post: '' });
const unnamed = (busid) => ({ pre: 'USB Device [', text: busid, post: ']' });
const nameText = (name) => name.pre + name.text + name.post;

// The vendor and product ID at the end of a port's name, or null.
function portIds(name) {
  const m = /\(([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\)\s*$/.exec(String(name ?? ''));
  return m ? { vid: parseInt(m[1], 16), pid: parseInt(m[2], 16) } : null;
}

// Unknown IDs agree with any.
const idsAgree = (a, b) => !a || !b || (a.vid === b.vid && a.pid === b.pid);

// A cached name belongs to the device it was given for: once the bus ID holds a device with
// another vendor or product ID, the name is dropped and taken afresh from what names that one.
function updateNameCache() {
  const names = state.names;
  const listed = new Map();
  for (const d of state.devices) {
    if (!d) continue;
    const ids = { vid: d.vendor_id, pid: d.product_id };
    listed.set(d.busid, ids);
    const entry = names.get(d.busid);
    if (d.product_name) names.set(d.busid, { name: d.product_name, ids });
    else if (entry && !idsAgree(entry.ids, ids)) names.delete(d.busid);
    else if (entry) entry.ids ??= ids;
  }
  for (const p of state.ports) {
    const ids = portIds(p.product_name);
    const entry = names.get(p.busid);
    if (entry && idsAgree(entry.ids, ids)) continue;
    // The Kelvo's word on who sits at a listed bus ID wins over the port's.
    if (listed.has(p.busid) && !idsAgree(listed.get(p.busid), ids)) continue;
    const clean = cleanDeviceName(p.product_name);
    if (clean) names.set(p.busid, { name: clean, ids: ids ?? listed.get(p.busid) ?? null });
  }
}

function buildMergedDeviceList() {
  const connected = state.connection === 'connected';
  const fallback = (busid) => (cachedName(busid) ? named(cachedName(busid)) : unnamed(busid));
  const attachedIds = new Set(state.ports.map((p) => p.busid));
  updateNameCache();
  const rows = [];
  const seen = new Set();
  for (const d of state.devices) {
    if (!d || isHiddenCanAdapter(d)) continue;
    rows.push({
      busid: d.busid,
      name: named(cachedName(d.busid) || d.product_name || ''),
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
      rows.push({ busid, name: rec.name ? named(rec.name) : fallback(busid), attached: false, stale: false });
    }
  }
  const counts = new Map();
  for (const r of rows) counts.set(nameText(r.name), (counts.get(nameText(r.name)) || 0) + 1);
  const numbered = new Map();
  for (const r of rows) {
    const text = nameText(r.name);
    if (counts.get(text) > 1) {
      const n = (numbered.get(text) || 0) + 1;
      numbered.set(text, n);
      r.name = { ...r.name, post: r.name.post + ' #' + n };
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

// A CAN row's label is one text, the interface, the adapter's name and the bitrate, cut from its
// end when the row is too narrow; the interface and the name come from the Kelvo.
function canRows() {
  if (state.canAdapters.length > 0) {
    return state.canAdapters.map((a, i) => {
      const iface = a.interface ? String(a.interface) : 'can' + i;
      return {
        iface: iface.toUpperCase(),
        label: String(a.name || 'CAN Adapter'),
        bitrate: formatBitrate(a.bitrate),
        port: a.port ?? 8080 + i,
        name: a.name ? String(a.name) : '',
      };
    });
  }
  if (state.singleCan) {
    return [
      {
        iface: null,
        label: String(state.singleCan.name),
        bitrate: formatBitrate(state.singleCan.bitrate),
        port: 8080,
        name: '',
      },
    ];
  }
  return [];
}

export function render() {
  const rows = buildMergedDeviceList();
  renderTree(rows);
  renderStatusBar(rows);
  const notice = $('driver-notice');
  if (notice.hidden !== state.driverInstalled) notice.hidden = state.driverInstalled;
}

// A device row's label: its name, and a suffix that stays readable while the name gives way.
function deviceLabel(name, suffix) {
  const parts = [name.pre, outsideText(name.text), name.post].filter((p) => p !== '');
  const label = el('span', suffix ? 'tree-label with-suffix' : 'tree-label');
  if (!suffix) {
    label.append(...parts);
    return label;
  }
  const text = el('span', 'tree-name');
  text.append(...parts);
  label.append(text, suffix);
  return label;
}

function canLabel(can) {
  const label = el('span', 'tree-label');
  if (can.iface !== null) label.append(outsideText(can.iface), ' ');
  label.append(outsideText(can.label));
  if (can.bitrate) label.append(el('span', 'bitrate', can.bitrate));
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

export function showSelection() {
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
    row.append(el('span', 'tree-indent-sm'), el('span', 'auto-badge-spacer'), icon('bolt'), canLabel(can));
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
    const label = deviceLabel(d.name, d.stale && el('span', 'unplugged-note', ' (unplugged)'));
    if (d.stale) label.classList.add('unplugged-name');
    row.append(label);
    const [className, text] = BUTTONS[d.button];
    const action = makeButton(className, text);
    action.disabled = d.button === 'pending';
    row.append(action, el('span', 'tree-status ' + d.dot));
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
