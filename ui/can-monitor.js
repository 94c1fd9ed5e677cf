// CAN monitor page: one adapter's daemon on the Kelvo, its bus and the phone app's buttons.
import { setClass, setText } from './dom.js';
import { ignore, installFrame, installPlainTitleBar } from './frame.js';

const api = window.velmorandi;

const STATUS_POLL_MS = 500;
const STATUS_POLL_OFFLINE_MS = 3000;
const CONFIG_POLL_MS = 10000;
const MAX_ACTIVITY_ROWS = 100;
const DEFAULT_BUTTONS = 15;
const MAX_BUTTONS = 20;
const NO_VALUE = '\u2014';
const FOLLOW_SLACK_PX = 2;

const profileNames = {
  haltech_a: 'Haltech A',
  haltech_b: 'Haltech B',
  ecumaster: 'ECUMaster',
  cantcu: 'CANTCU',
  turbolamik: 'Turbolamik',
};

const params = new URLSearchParams(window.location.search);
const port = Number.parseInt(params.get('port'), 10) || 8080;
const adapterNumber = Math.min(2, Math.max(1, port - 8080 + 1));

const state = {
  status: null,
  prevButtons: null,
  prevLeds: null,
  buttonConfig: null,
  canId: NO_VALUE,
  numButtons: DEFAULT_BUTTONS,
  daemonReachable: false,
  adapterName: params.get('name') || '',
  statusTimer: null,
  configTimer: null,
  lastReachability: null,
  paused: false,
  gridColumns: 0,
  statusReadRunning: false,
  configReadRunning: false,
};

const $ = (id) => document.getElementById(id);
const el = {
  banner: $('status-banner'),
  header: $('adapter-header'),
  name: $('adapter-name'),
  iface: $('adapter-iface'),
  dotWifi: $('dot-wifi'),
  dotDaemon: $('dot-daemon'),
  dotBus: $('dot-bus'),
  dotEcu: $('dot-ecu'),
  dotApp: $('dot-app'),
  profile: $('val-profile'),
  bitrate: $('val-bitrate'),
  help: $('help-text'),
  grid: $('btn-grid'),
  log: $('activity-log'),
  pause: $('btn-pause'),
  clear: $('btn-clear'),
  tx: $('stat-tx'),
  rx: $('stat-rx'),
  errors: $('stat-errors'),
  canIdValue: $('stat-canid'),
};

// ---- formatting --------------------------------------------------------

function num(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function formatBitrate(bps) {
  return bps >= 1000000 ? `${bps / 1000000} Mbit/s` : `${bps / 1000} kbit/s`;
}

function formatCount(value) {
  return num(value).toLocaleString();
}

function formatTime(d) {
  const two = (n) => String(n).padStart(2, '0');
  const tenths = Math.floor(d.getMilliseconds() / 100);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${tenths}`;
}

function buttonBitmap(buttons) {
  const bytes = [0, 0, 0];
  for (let k = 0; k < Math.min(buttons.length, 24); k++) {
    if (buttons[k]) bytes[k >> 3] |= 1 << (k & 7);
  }
  return bytes.map((b) => '0x' + b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

// ---- reads -------------------------------------------------------------

async function readDocument(endpoint) {
  const text = await api.invoke('fetch_can_api', { endpoint, port });
  const doc = JSON.parse(text);
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) {
    throw new Error('not a document');
  }
  return doc;
}

async function kelvoAnswers() {
  try {
    await api.invoke('fetch_kelvo_status', {});
    return true;
  } catch {
    return false;
  }
}

// A read still under way is not joined by another. Reads side by side could answer out of
// order, and an older answer applied after a newer one turns one press into two in the log; a
// daemon that stops answering would also collect a queue of 500 ms reads, each waiting out its
// own time-out.
async function fetchConnectionStatus() {
  if (state.statusReadRunning) return;
  state.statusReadRunning = true;
  try {
    let status = null;
    try {
      status = await readDocument('status');
    } catch {
      status = null;
    }
    state.status = status;
    state.daemonReachable = status !== null;
    const wifi = state.daemonReachable || (await kelvoAnswers());
    applyStatus(wifi);
  } finally {
    state.statusReadRunning = false;
  }
}

async function fetchButtonConfig() {
  if (!state.daemonReachable || state.configReadRunning) return;
  state.configReadRunning = true;
  try {
    const config = await readDocument('config');
    if (Array.isArray(config.buttons)) {
      state.buttonConfig = config.buttons;
      renderButtonGrid();
    }
  } catch {
    // the last configuration stays
  } finally {
    state.configReadRunning = false;
  }
}

function startPolling() {
  fetchConnectionStatus().then(fetchButtonConfig);
  state.configTimer = setInterval(fetchButtonConfig, CONFIG_POLL_MS);
}

function adjustPollRate() {
  if (state.daemonReachable === state.lastReachability) return;
  state.lastReachability = state.daemonReachable;
  clearInterval(state.statusTimer);
  state.statusTimer = setInterval(
    fetchConnectionStatus,
    state.daemonReachable ? STATUS_POLL_MS : STATUS_POLL_OFFLINE_MS,
  );
}

function stopPolling() {
  clearInterval(state.statusTimer);
  clearInterval(state.configTimer);
  state.statusTimer = null;
  state.configTimer = null;
}

// ---- status ------------------------------------------------------------

// A status read comes every 500 ms and mostly repeats the last one: every write below
// leaves the document alone unless it changes what is shown.
function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}

function setDot(dot, look) {
  setClass(dot, `debug-dot ${look}`);
}

function setBanner(look, text) {
  setClass(el.banner, look ? `can-status-banner ${look}` : 'can-status-banner');
  setText(el.banner, look ? text : '');
  setHidden(el.banner, !look);
}

function setHeader(name, iface) {
  setText(el.name, name);
  setText(el.iface, iface);
  setHidden(el.header, false);
}

function applyStatus(wifi) {
  const reachable = state.daemonReachable;
  setDot(el.dotWifi, wifi ? 'ok' : 'off');
  if (!wifi) setBanner('error', 'Not connected to Velmorandi Link WiFi');
  else if (!reachable) {
    setBanner('warn', `CAN #${adapterNumber} daemon not running (port ${port})`);
  } else setBanner(null);
  setHidden(el.help, reachable);
  setDot(el.dotDaemon, reachable ? 'ok' : 'off');
  adjustPollRate();

  const s = state.status;
  if (s) {
    applyDaemonStatus(s);
  } else {
    setDot(el.dotBus, 'off');
    setDot(el.dotEcu, 'off');
    setDot(el.dotApp, 'off');
    state.prevButtons = null;
    state.prevLeds = null;
    state.adapterName = '';
    setHeader(`CAN${adapterNumber - 1} : ${port}`, '');
  }
  renderButtonGrid();
}

function applyDaemonStatus(s) {
  const profile = s.profile ? String(s.profile) : 'haltech';
  const count = Math.floor(num(s.num_buttons));
  state.numButtons = count ? Math.min(MAX_BUTTONS, Math.max(1, count)) : DEFAULT_BUTTONS;
  state.canId = s.base_id ? String(s.base_id) : NO_VALUE;

  setDot(el.dotBus, s.bus_state === 'active' ? 'ok' : s.bus_state === 'idle' ? 'warn' : 'off');
  setDot(el.dotEcu, s.negotiation_done === true ? 'ok' : 'warn');
  setDot(el.dotApp, num(s.ws_clients) > 0 ? 'ok' : 'off');

  const deviceName = typeof s.device_name === 'string' ? s.device_name : '';
  if (deviceName && deviceName !== state.adapterName) {
    state.adapterName = deviceName;
    ignore(api.window.setTitle(deviceName));
  }

  const iface = s.can_interface ? String(s.can_interface) : `can${adapterNumber - 1}`;
  const apiPort = s.api_port ? String(s.api_port) : String(port);
  if (state.adapterName) setHeader(state.adapterName, `${iface} : ${apiPort}`);
  else setHeader(`${iface.toUpperCase()} : ${apiPort}`, '');

  setText(el.profile, Object.hasOwn(profileNames, profile) ? profileNames[profile] : profile);

  const bitrate = num(s.bitrate) || num(s.can_speed);
  if (bitrate > 0) setText(el.bitrate, formatBitrate(bitrate));

  setText(el.tx, formatCount(s.tx_count));
  setText(el.rx, formatCount(s.rx_count));
  setText(el.errors, formatCount(s.error_count));
  const hasErrors = num(s.error_count) > 0;
  if (el.errors.classList.contains('has-errors') !== hasErrors) {
    el.errors.classList.toggle('has-errors', hasErrors);
  }
  setText(el.canIdValue, state.canId);

  if (Array.isArray(s.buttons)) {
    detectButtonChanges(s.buttons, Array.isArray(s.button_leds) ? s.button_leds : []);
  }
}

// ---- buttons -----------------------------------------------------------

function configEntry(i) {
  const entry = state.buttonConfig ? state.buttonConfig[i] : undefined;
  return entry !== null && typeof entry === 'object' ? entry : null;
}

function buttonMode(i) {
  const entry = configEntry(i);
  if (!entry) return null;
  return typeof entry.mode === 'string' && entry.mode ? entry.mode : 'toggle';
}

function getButtonLabel(i) {
  const mode = buttonMode(i);
  return mode ? mode.charAt(0).toUpperCase() + mode.slice(1) : '';
}

function gridColumns(n) {
  if (n > 12) return 5;
  if (n >= 7) return 4;
  if (n >= 5) return 3;
  return 2;
}

function renderButtonGrid() {
  const n = state.numButtons;
  const buttons = state.status && Array.isArray(state.status.buttons) ? state.status.buttons : [];
  const columns = gridColumns(n);
  if (state.gridColumns !== columns) {
    state.gridColumns = columns;
    el.grid.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
  }
  while (el.grid.children.length > n) el.grid.lastElementChild.remove();
  while (el.grid.children.length < n) {
    const cell = document.createElement('div');
    cell.className = 'can-btn-cell';
    const number = document.createElement('span');
    number.className = 'can-btn-num';
    number.textContent = String(el.grid.children.length + 1);
    const mode = document.createElement('span');
    mode.className = 'can-btn-mode';
    cell.append(number, mode);
    el.grid.append(cell);
  }
  for (let i = 0; i < n; i++) {
    const cell = el.grid.children[i];
    const lit = Boolean(buttons[i]);
    if (cell.classList.contains('active') !== lit) cell.classList.toggle('active', lit);
    setText(cell.lastElementChild, getButtonLabel(i));
  }
}

function ledPosition(led) {
  if (led.r) return 'POS 3';
  if (led.a) return 'POS 2';
  if (led.g) return 'POS 1';
  return 'OFF';
}

const isLed = (led) => led !== null && typeof led === 'object';

function detectButtonChanges(buttons, leds) {
  if (!state.prevButtons) {
    state.prevButtons = buttons.slice();
    state.prevLeds = leds.slice();
    return;
  }
  const time = formatTime(new Date());
  const bitmap = buttonBitmap(buttons);
  for (let i = 0; i < buttons.length; i++) {
    const now = leds[i];
    const before = state.prevLeds[i];
    if (buttonMode(i) === 'rotary' && isLed(now) && isLed(before)) {
      if (!!now.g !== !!before.g || !!now.a !== !!before.a || !!now.r !== !!before.r) {
        addActivityRow({ time, button: i + 1, action: ledPosition(now), mode: ' (Rotary)', bitmap });
      }
    } else if (Boolean(buttons[i]) !== Boolean(state.prevButtons[i])) {
      const label = getButtonLabel(i);
      addActivityRow({
        time,
        button: i + 1,
        action: buttons[i] ? 'ON' : 'OFF',
        mode: label ? ` (${label})` : '',
        bitmap,
      });
    }
  }
  state.prevButtons = buttons.slice();
  state.prevLeds = leds.slice();
}

// ---- activity log ------------------------------------------------------

function span(className, text) {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  return s;
}

function addActivityRow(row) {
  if (state.paused) return;
  const on = row.action === 'ON';
  const line = document.createElement('div');
  line.className = 'can-activity-row';
  const event = span('act-event', `Btn ${row.button}${row.mode} `);
  event.append(
    span(on ? 'act-on' : 'act-off', row.action),
    ' ',
    span('act-arrow', on ? '\u2192' : '\u2190'),
    ` ${state.canId}`,
  );
  line.append(span('act-time', row.time), event, span('act-hex', `[${row.bitmap}]`));
  // Follow the newest row only while the end is in view; a user who scrolled up keeps
  // the rows being read in place, also when the oldest ones are dropped above them.
  const log = el.log;
  const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight <= FOLLOW_SLACK_PX;
  log.append(line);
  let dropped = 0;
  while (log.children.length > MAX_ACTIVITY_ROWS) {
    dropped += log.firstElementChild.offsetHeight;
    log.firstElementChild.remove();
  }
  if (atEnd) log.scrollTop = log.scrollHeight;
  else if (dropped > 0) log.scrollTop -= dropped;
}

function togglePause() {
  state.paused = !state.paused;
  el.pause.textContent = state.paused ? 'Resume' : 'Pause';
  el.pause.classList.toggle('active', state.paused);
}

function clearActivity() {
  el.log.replaceChildren();
  state.prevButtons = null;
  state.prevLeds = null;
}

// ---- start -------------------------------------------------------------

installFrame();
installPlainTitleBar(api);
$('btn-minimize').addEventListener('click', () => ignore(api.window.minimize()));
$('btn-close').addEventListener('click', () => ignore(api.window.close()));
el.pause.addEventListener('click', togglePause);
el.clear.addEventListener('click', clearActivity);
window.addEventListener('pagehide', stopPolling);
if (state.adapterName) setHeader(state.adapterName, '');
renderButtonGrid();
startPolling();
