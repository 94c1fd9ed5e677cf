// CAN monitor page: one adapter's daemon on the Kelvo, its bus and the phone app's buttons.
// This module starts the page and joins its parts: the reads, what they show, the button grid,
// the change detection and the activity log.
import { ignore, installFrame, installPlainTitleBar } from './frame.js';
import { forgetButtons, detectButtonChanges } from './can-monitor-changes.js';
import { renderButtonGrid } from './can-monitor-grid.js';
import { clearLog, togglePause } from './can-monitor-log.js';
import { startPolling, stopPolling } from './can-monitor-reads.js';
import { api, state } from './can-monitor-state.js';
import { showAddressName, showStatus } from './can-monitor-status.js';

function onStatus(wifi) {
  showStatus(wifi);
  const s = state.status;
  if (!s) forgetButtons();
  else if (Array.isArray(s.buttons)) {
    detectButtonChanges(s.buttons, Array.isArray(s.button_leds) ? s.button_leds : []);
  }
  renderButtonGrid();
}

const pauseButton = document.getElementById('btn-pause');

installFrame();
installPlainTitleBar(api);
document.getElementById('btn-minimize').addEventListener('click', () => ignore(api.window.minimize()));
document.getElementById('btn-close').addEventListener('click', () => ignore(api.window.close()));
pauseButton.addEventListener('click', () => {
  const paused = togglePause();
  pauseButton.textContent = paused ? 'Resume' : 'Pause';
  pauseButton.classList.toggle('active', paused);
});
document.getElementById('btn-clear').addEventListener('click', () => {
  clearLog();
  forgetButtons();
});
window.addEventListener('pagehide', stopPolling);
showAddressName();
renderButtonGrid();
startPolling({ onStatus, onConfig: renderButtonGrid });
