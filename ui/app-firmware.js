// The firmware offer and its dialog: the banner when the Kelvo runs older firmware than the one
// kept here, the confirmation, and the timeline of the push with its countdowns.
import { $, el, errorText, invoke, makeButton, state } from './app-state.js';
import { outsideText } from './dom.js';

const fw = {
  overlayActive: false,
  overlay: null,
  elapsedTimer: null,
  elapsed: 0,
  countdown: 0,
  countdownLabel: '',
  countdownExpired: false,
  hasResult: false,
};

// ---------------------------------------------------------------------------------------------
// Firmware offer

export function onFirmwareUpdateAvailable(status) {
  if (state.connection === 'connected') showFirmwareBanner(status);
}

export async function checkFirmwareOnConnect() {
  if (fw.overlayActive) return;
  try {
    const status = await invoke('get_firmware_status');
    if (status && status.update_available === true) showFirmwareBanner(status);
  } catch {
    // No offer this time; the watcher's event can still bring one.
  }
}

function showFirmwareBanner(status) {
  if (document.querySelector('.fw-banner, .update-banner')) return;
  const banner = el('div', 'fw-banner');
  const version = (status && status.cached_version) || '?';
  const actions = el('div', 'fw-banner-actions');
  const update = makeButton('fw-banner-btn', 'Update');
  update.addEventListener('click', () => showFirmwareConfirm(status));
  const dismiss = makeButton('fw-banner-dismiss', '✕');
  dismiss.title = 'Dismiss (will reappear on next connect)';
  dismiss.addEventListener('click', hideFirmwareBanner);
  actions.append(update, dismiss);
  const text = el('span', 'fw-banner-text', 'Device firmware update available (v');
  text.append(outsideText(version), ')');
  banner.append(text, actions);
  document.body.prepend(banner);
}

export function hideFirmwareBanner() {
  for (const b of document.querySelectorAll('.fw-banner')) b.remove();
}

// ---------------------------------------------------------------------------------------------
// Firmware dialog and progress
function openOverlay() {
  closeFirmwareOverlay();
  fw.overlayActive = true;
  const overlay = el('div', 'fw-overlay');
  const panel = el('div', 'fw-panel');
  const body = el('div', 'fw-body');
  panel.append(el('div', 'fw-header', 'Firmware Update'), body);
  overlay.append(panel);
  document.body.append(overlay);
  fw.overlay = overlay;
  return body;
}

function showFirmwareConfirm(status) {
  hideFirmwareBanner();
  const body = openOverlay();
  const versions = el('div', 'fw-confirm-versions');
  versions.append(
    el('span', 'fw-ver', (status && status.device_version) || '?'),
    el('span', 'fw-ver-arrow', '→'),
    el('span', 'fw-ver fw-ver-new', (status && status.cached_version) || '?'),
  );
  body.append(versions);
  if (status && typeof status.notes === 'string' && status.notes !== '') {
    body.append(el('div', 'fw-notes', status.notes));
  }
  const keep = el('div', 'fw-keep-row');
  const toggle = el('label', 'toggle');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = true;
  box.id = 'fw-keep-settings';
  toggle.append(box, el('span', 'toggle-slider'));
  keep.append(el('span', null, 'Keep settings'), toggle);
  body.append(keep);
  body.append(
    el(
      'div',
      'fw-warning',
      'Do not disconnect power during the update. The device will reboot and you will temporarily lose connection.',
    ),
  );
  const actions = el('div', 'fw-actions');
  const cancel = makeButton('fw-btn fw-btn-cancel', 'Cancel');
  cancel.addEventListener('click', closeFirmwareOverlay);
  const flash = makeButton('fw-btn fw-btn-flash', 'Update Firmware');
  flash.addEventListener('click', startFirmwareUpdate);
  actions.append(cancel, flash);
  body.append(actions);
}

function startFirmwareUpdate() {
  const keepSettings = $('fw-keep-settings')?.checked === true;
  showFirmwareProgress();
  const view = fw.overlay;
  invoke('push_firmware_update', { keepSettings }).catch((e) => {
    // The push could not start (or its job died) before it reported an outcome: show the
    // command's own text as the failure, so the view does not wait for an event that never comes.
    if (fw.overlay === view && view !== null && !fw.hasResult) {
      handleFirmwareProgress({ step: 'error', message: errorText(e) });
    }
  });
}

function showFirmwareProgress() {
  const body = fw.overlay ? fw.overlay.querySelector('.fw-body') : openOverlay();
  const timeline = el('div', 'fw-timeline');
  ['Upload', 'Flash', 'Reboot', 'Done'].forEach((label, i) => {
    const step = el('div', 'fw-step');
    step.append(el('div', 'fw-step-dot', String(i + 1)), el('div', 'fw-step-label', label));
    timeline.append(step);
  });
  body.replaceChildren(timeline, el('div', 'fw-countdown'), el('div', 'fw-elapsed', '0:00'), el('div', 'fw-result'));
  fw.hasResult = false;
  fw.elapsed = 0;
  fw.countdown = 0;
  stopElapsedTimer();
  fw.elapsedTimer = setInterval(tickElapsed, 1000);
  setFwStep(0);
  setFwCountdown(10, 'Uploading firmware...');
}

function fwPart(selector) {
  return fw.overlay ? fw.overlay.querySelector(selector) : null;
}

function formatElapsed(seconds) {
  return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
}

function tickElapsed() {
  fw.elapsed += 1;
  const elapsed = fwPart('.fw-elapsed');
  if (elapsed) elapsed.textContent = formatElapsed(fw.elapsed);
  if (fw.countdown > 0) fw.countdown -= 1;
  drawCountdown();
}

function stopElapsedTimer() {
  if (fw.elapsedTimer !== null) clearInterval(fw.elapsedTimer);
  fw.elapsedTimer = null;
}

function setFwStep(index) {
  const steps = fw.overlay ? fw.overlay.querySelectorAll('.fw-step') : [];
  steps.forEach((step, i) => {
    step.classList.remove('active', 'done', 'failed');
    if (i < index) step.classList.add('done');
    else if (i === index) step.classList.add('active');
  });
}

function setFwCountdown(seconds, label) {
  fw.countdown = seconds;
  fw.countdownLabel = label;
  fw.countdownExpired = false;
  drawCountdown();
}

function drawCountdown() {
  const line = fwPart('.fw-countdown');
  if (!line || fw.countdownLabel === '') return;
  if (fw.countdown > 0) {
    line.textContent = fw.countdownLabel + ' ~' + fw.countdown + 's';
  } else if (!fw.countdownExpired) {
    fw.countdownExpired = true;
    line.replaceChildren(fw.countdownLabel + ' ', el('span', 'fw-countdown-slow', 'Taking longer than expected'));
  }
}

function clearCountdown() {
  fw.countdownLabel = '';
  fw.countdown = 0;
  const line = fwPart('.fw-countdown');
  if (line) line.replaceChildren();
}

function showFwResult(text, ok) {
  const result = fwPart('.fw-result');
  if (!result) return;
  fw.hasResult = true;
  const button = makeButton('fw-result-btn' + (ok ? '' : ' fw-result-btn-error'), ok ? 'Done' : 'Close');
  button.addEventListener('click', closeFirmwareOverlay);
  result.replaceChildren(el('div', ok ? 'fw-result-ok' : 'fw-result-error', text), button);
}

export function handleFirmwareProgress(progress) {
  if (!fwPart('.fw-timeline')) return;
  const step = progress && progress.step;
  switch (step) {
    case 'uploading':
      setFwStep(0);
      setFwCountdown(10, 'Uploading firmware...');
      break;
    case 'flashing':
      setFwStep(1);
      setFwCountdown(15, 'Writing firmware...');
      break;
    case 'rebooting':
      setFwStep(2);
      setFwCountdown(60, 'Rebooting device...');
      break;
    case 'complete':
      setFwStep(3);
      stopElapsedTimer();
      clearCountdown();
      showFwResult('Firmware updated successfully!', true);
      break;
    case 'error': {
      stopElapsedTimer();
      clearCountdown();
      const active = fw.overlay.querySelector('.fw-step.active');
      if (active) {
        active.classList.remove('active');
        active.classList.add('failed');
      }
      const message = progress && typeof progress.message === 'string' ? progress.message : '';
      showFwResult(message || 'Update failed', false);
      break;
    }
    default:
      break;
  }
}

function closeFirmwareOverlay() {
  fw.overlayActive = false;
  stopElapsedTimer();
  if (fw.overlay) fw.overlay.remove();
  fw.overlay = null;
  fw.hasResult = false;
}

