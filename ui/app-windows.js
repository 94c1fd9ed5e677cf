// The main page's other windows: a CAN monitor per adapter port and the options window, each
// focused when it is open already.
import { api } from './app-state.js';

async function focusOrCreate(label, options) {
  const existing = await api.window.getByLabel(label);
  if (existing) {
    await existing.setFocus();
    return;
  }
  await api.window.create(label, options);
}

export async function openCanMonitor(port, name) {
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

export async function openOptionsWindow() {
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
