// The link to the Kelvo as the page follows it: status events, the refresh, the CAN adapters'
// poll and the desktop notices of connection changes.
import { checkFirmwareOnConnect, hideFirmwareBanner } from './app-firmware.js';
import { autoConnectDevices } from './app-auto-connect.js';
import { refreshAttachedPorts } from './app-devices.js';
import { $, TIMING, delay, invoke, redraw, state } from './app-state.js';

function connectionWord(status) {
  const s = status && status.state;
  return s === 'connected' || s === 'reconnecting' ? s : 'disconnected';
}

function devicesOf(status) {
  return status && Array.isArray(status.devices) ? status.devices : [];
}

export async function onConnectionStatus(status) {
  state.statusEvents += 1;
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
  redraw();
}

function startCanPollTimer() {
  state.canTimer = setInterval(fetchCanInfo, TIMING.canPollMs);
}

// The refresh at start also starts the CAN poll when the link is already up: its first
// "connection-status" came before the page subscribed, and only a change brings another.
export async function refreshAll({ atStart = false } = {}) {
  if (state.refreshing) return;
  state.refreshing = true;
  $('refresh-btn').classList.add('spinning');
  $('tree').classList.add('refreshing');
  const shown = delay(TIMING.refreshMinMs);
  try {
    // The status and the port listing are independent reads: both run at once.
    const eventsBefore = state.statusEvents;
    const statusRead = invoke('get_connection_status').then(
      (status) => status,
      () => null,
    );
    const portsRead = refreshAttachedPorts();
    const status = await statusRead;
    // An event that came while the read was on its way is newer than the read's answer.
    if (state.statusEvents === eventsBefore) {
      state.connection = connectionWord(status);
      state.devices = devicesOf(status);
    }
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
    redraw();
  } catch (e) {
    console.error('refresh failed:', e);
  } finally {
    $('refresh-btn').classList.remove('spinning');
    const tree = $('tree');
    tree.classList.remove('refreshing');
    // The start's window is still hidden and is shown next: its first tree must not fade in.
    if (atStart) for (const fade of tree.getAnimations()) fade.finish();
    state.refreshing = false;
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
  redraw();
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
