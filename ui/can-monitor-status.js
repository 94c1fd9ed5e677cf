// What a status read tells, shown: the banner, the help text, the status bar's dots and values,
// the adapter header with the window title, and the bus counters.
import { outsideText, setClass, setText } from './dom.js';
import { ignore } from './frame.js';
import { DEFAULT_BUTTONS, NO_VALUE, addressName, adapterNumber, api, port, state } from './can-monitor-state.js';

const MAX_BUTTONS = 20;

const profileNames = {
  haltech_a: 'Haltech A',
  haltech_b: 'Haltech B',
  ecumaster: 'ECUMaster',
  cantcu: 'CANTCU',
  turbolamik: 'Turbolamik',
};

const byId = (id) => document.getElementById(id);
const shown = {
  banner: byId('status-banner'),
  header: byId('adapter-header'),
  name: byId('adapter-name'),
  iface: byId('adapter-iface'),
  dotWifi: byId('dot-wifi'),
  dotDaemon: byId('dot-daemon'),
  dotBus: byId('dot-bus'),
  dotEcu: byId('dot-ecu'),
  dotApp: byId('dot-app'),
  profile: byId('val-profile'),
  bitrate: byId('val-bitrate'),
  help: byId('help-text'),
  tx: byId('stat-tx'),
  rx: byId('stat-rx'),
  errors: byId('stat-errors'),
  canId: byId('stat-canid'),
};

let adapterName = addressName;

function num(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function formatBitrate(bps) {
  return bps >= 1000000 ? `${bps / 1000000} Mbit/s` : `${bps / 1000} kbit/s`;
}

function formatCount(value) {
  return num(value).toLocaleString();
}

// A status read comes every 500 ms and mostly repeats the last one: every write below
// leaves the document alone unless it changes what is shown.
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function setDot(dot, look) {
  setClass(dot, `debug-dot ${look}`);
}

function setBanner(look, text) {
  setClass(shown.banner, look ? `can-status-banner ${look}` : 'can-status-banner');
  setText(shown.banner, look ? text : '');
  setHidden(shown.banner, !look);
}

// "interface : port" of the daemon's status: both come from the daemon, so each is isolated from
// the " : " between them.
function setPair(node, [first, second]) {
  if (node.textContent === `${first} : ${second}` && node.childElementCount === 2) return;
  node.replaceChildren(outsideText(first), ' : ', outsideText(second));
}

// name, iface: a text, or the pair of a daemon's interface and port.
function setHeader(name, iface) {
  for (const [node, text] of [[shown.name, name], [shown.iface, iface]]) {
    if (Array.isArray(text)) setPair(node, text);
    else setText(node, text);
  }
  setHidden(shown.header, false);
}

// Before the first read: the name the page was opened with, if any.
export function showAddressName() {
  if (adapterName) setHeader(adapterName, '');
}

// After each status read; wifi: the Kelvo answers, through its daemon or its web server.
export function showStatus(wifi) {
  const reachable = state.daemonReachable;
  setDot(shown.dotWifi, wifi ? 'ok' : 'off');
  if (!wifi) setBanner('error', 'Not connected to Velmorandi Link WiFi');
  else if (!reachable) {
    setBanner('warn', `CAN #${adapterNumber} daemon not running (port ${port})`);
  } else setBanner(null);
  setHidden(shown.help, reachable);
  setDot(shown.dotDaemon, reachable ? 'ok' : 'off');

  if (state.status) {
    showDaemonStatus(state.status);
  } else {
    setDot(shown.dotBus, 'off');
    setDot(shown.dotEcu, 'off');
    setDot(shown.dotApp, 'off');
    adapterName = '';
    setHeader(`CAN${adapterNumber - 1} : ${port}`, '');
  }
}

function showDaemonStatus(s) {
  const profile = s.profile ? String(s.profile) : 'haltech';
  const count = Math.floor(num(s.num_buttons));
  state.numButtons = count ? Math.min(MAX_BUTTONS, Math.max(1, count)) : DEFAULT_BUTTONS;
  state.canId = s.base_id ? String(s.base_id) : NO_VALUE;

  setDot(shown.dotBus, s.bus_state === 'active' ? 'ok' : s.bus_state === 'idle' ? 'warn' : 'off');
  setDot(shown.dotEcu, s.negotiation_done === true ? 'ok' : 'warn');
  setDot(shown.dotApp, num(s.ws_clients) > 0 ? 'ok' : 'off');

  const deviceName = typeof s.device_name === 'string' ? s.device_name : '';
  if (deviceName && deviceName !== adapterName) {
    adapterName = deviceName;
    ignore(api.window.setTitle(deviceName));
  }

  const iface = s.can_interface ? String(s.can_interface) : `can${adapterNumber - 1}`;
  const apiPort = s.api_port ? String(s.api_port) : String(port);
  if (adapterName) setHeader(adapterName, [iface, apiPort]);
  else setHeader([iface.toUpperCase(), apiPort], '');

  setText(shown.profile, Object.hasOwn(profileNames, profile) ? profileNames[profile] : profile);

  const bitrate = num(s.bitrate) || num(s.can_speed);
  if (bitrate > 0) setText(shown.bitrate, formatBitrate(bitrate));

  setText(shown.tx, formatCount(s.tx_count));
  setText(shown.rx, formatCount(s.rx_count));
  setText(shown.errors, formatCount(s.error_count));
  const hasErrors = num(s.error_count) > 0;
  if (shown.errors.classList.contains('has-errors') !== hasErrors) {
    shown.errors.classList.toggle('has-errors', hasErrors);
  }
  setText(shown.canId, state.canId);
}
