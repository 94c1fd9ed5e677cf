// The devices marked for auto-connect, kept in the page origin's local storage: reading and
// saving the list, the marked test behind the badge and the menu, and the menu's toggle.
import { redraw, state } from './app-state.js';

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

export function setAutoConnectList(list) {
  try {
    localStorage.setItem(AUTO_CONNECT_KEY, JSON.stringify(list));
  } catch (e) {
    console.error('saving auto-connect list failed:', e);
  }
}

export const isEntry = (e) => e !== null && typeof e === 'object';
export const entryHasIds = (e) => Boolean(e.vid && e.pid);
export const sameIds = (e, d) => e.vid === d.vendor_id && e.pid === d.product_id;
const knownIds = (d) => Boolean(d && d.vendor_id && d.product_id);

// An entry is one device: an entry that knows its device's IDs holds its bus ID only while the
// device listed there (if any) has those IDs, so another device plugged in there is not taken
// for it. `device`: the device listed under `busid`, or none.
export function entryHolds(entry, busid, device) {
  return entry.busid === busid && (!entryHasIds(entry) || !device || sameIds(entry, device));
}

const listedAt = (busid) => state.devices.find((d) => d && d.busid === busid);

export function isAutoConnect(busid, list = getAutoConnectList()) {
  const device = listedAt(busid);
  if (list.some((e) => isEntry(e) && entryHolds(e, busid, device))) return true;
  if (!knownIds(device)) return false;
  return list.some((e) => isEntry(e) && sameIds(e, device));
}

export function toggleAutoConnect(busid) {
  const list = getAutoConnectList();
  const device = listedAt(busid);
  let index = list.findIndex((e) => isEntry(e) && entryHolds(e, busid, device));
  if (index < 0 && knownIds(device)) index = list.findIndex((e) => isEntry(e) && sameIds(e, device));
  if (index >= 0) {
    list.splice(index, 1);
  } else {
    list.push({ busid, vid: device?.vendor_id || 0, pid: device?.product_id || 0 });
  }
  setAutoConnectList(list);
  redraw();
}
