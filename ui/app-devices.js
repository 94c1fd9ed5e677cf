// Using and releasing devices: one attach or detach at a time per device, the retry back-off of
// failed attaches, the just-released rows, the attached-port listing and the error toast.
import { TIMING, cachedName, delay, el, errorText, invoke, redraw, state } from './app-state.js';

let toastTimer = null;

export async function refreshAttachedPorts() {
  try {
    const ports = await invoke('list_attached_ports');
    state.ports = Array.isArray(ports) ? ports.filter((p) => p && typeof p === 'object') : [];
  } catch {
    state.ports = [];
  }
}

export function attachedPortOf(busid) {
  return state.ports.find((p) => p.busid === busid);
}

export function toggleDevice(busid) {
  if (state.pending.has(busid)) return;
  if (attachedPortOf(busid)) doDetach(busid);
  else doAttach(busid);
}

function recordAttachFailure(busid) {
  const count = (state.failures.get(busid)?.count ?? 0) + 1;
  const wait = Math.min(count * count * TIMING.retryBaseMs, TIMING.retryMaxMs);
  state.failures.set(busid, { count, nextRetryTime: Date.now() + wait });
}

export async function doAttach(busid) {
  if (state.pending.has(busid)) return;
  state.pending.add(busid);
  redraw();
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
    redraw();
  }
}

export async function doDetach(busid) {
  const port = attachedPortOf(busid);
  if (!port || state.pending.has(busid)) return;
  state.pending.add(busid);
  redraw();
  const remember = () =>
    state.released.set(busid, { name: cachedName(busid), time: Date.now() });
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
    redraw();
  }
}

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
