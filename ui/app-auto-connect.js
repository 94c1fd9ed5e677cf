// The auto-connect pass: each marked device that the Kelvo lists and this PC has not attached is
// attached, found by its bus id or else, when it moved, by vendor and product id.
import { doAttach } from './app-devices.js';
import { entryHasIds, entryHolds, getAutoConnectList, isEntry, sameIds, setAutoConnectList } from './app-marks.js';
import { state } from './app-state.js';

export function autoConnectDevices(devices) {
  const now = Date.now();
  const list = getAutoConnectList();
  const attachedIds = new Set(state.ports.map((p) => p.busid));
  const listed = devices.filter((d) => d && typeof d === 'object');
  let changed = false;
  for (const entry of list) {
    if (!isEntry(entry)) continue;
    let device = listed.find((d) => d.busid === entry.busid);
    if (device && !entryHolds(entry, device.busid, device)) device = undefined;
    if (!device && entryHasIds(entry)) {
      device = listed.find(
        (d) => sameIds(entry, d) && !attachedIds.has(d.busid) && !state.pending.has(d.busid),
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
