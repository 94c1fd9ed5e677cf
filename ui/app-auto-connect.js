// Auto-connect: the devices marked for it, kept in the page origin's local storage, are
// attached whenever the Kelvo lists them, by bus id or else by vendor and product id.
import { doAttach } from './app-devices.js';
import { render } from './app-tree.js';
import { state } from './app-state.js';

const AUTO_CONNECT_KEY = 'autoConnect';

export function getAutoConnectList() {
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

export function isAutoConnect(busid, list = getAutoConnectList()) {
  if (list.some((e) => isEntry(e) && e.busid === busid)) return true;
  const device = state.devices.find((d) => d && d.busid === busid);
  if (!knownIds(device)) return false;
  return list.some((e) => isEntry(e) && e.vid === device.vendor_id && e.pid === device.product_id);
}

export function toggleAutoConnect(busid) {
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

export function autoConnectDevices(devices) {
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
