// Reads of the CAN daemon's status and button configuration, and the timers that pace them.
// What a read found goes into the shared state; the page is told through the callbacks given to
// startPolling.
import { api, port, state } from './can-monitor-state.js';

const STATUS_POLL_MS = 500;
const STATUS_POLL_OFFLINE_MS = 3000;
const CONFIG_POLL_MS = 10000;

const polling = {
  statusTimer: null,
  configTimer: null,
  lastReachability: null,
  statusReadRunning: false,
  configReadRunning: false,
  onStatus: () => {},
  onConfig: () => {},
};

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
  if (polling.statusReadRunning) return;
  polling.statusReadRunning = true;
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
    adjustPollRate();
    polling.onStatus(wifi);
  } finally {
    polling.statusReadRunning = false;
  }
}

async function fetchButtonConfig() {
  if (!state.daemonReachable || polling.configReadRunning) return;
  polling.configReadRunning = true;
  try {
    const config = await readDocument('config');
    if (Array.isArray(config.buttons)) {
      state.buttonConfig = config.buttons;
      polling.onConfig();
    }
  } catch {
    // the last configuration stays
  } finally {
    polling.configReadRunning = false;
  }
}

function adjustPollRate() {
  if (state.daemonReachable === polling.lastReachability) return;
  polling.lastReachability = state.daemonReachable;
  clearInterval(polling.statusTimer);
  polling.statusTimer = setInterval(
    fetchConnectionStatus,
    state.daemonReachable ? STATUS_POLL_MS : STATUS_POLL_OFFLINE_MS,
  );
}

// onStatus(wifi) follows every status read, wifi telling whether the Kelvo answers at all;
// onConfig follows a read that brought a button configuration.
export function startPolling({ onStatus, onConfig }) {
  polling.onStatus = onStatus;
  polling.onConfig = onConfig;
  fetchConnectionStatus().then(fetchButtonConfig);
  polling.configTimer = setInterval(fetchButtonConfig, CONFIG_POLL_MS);
}

export function stopPolling() {
  clearInterval(polling.statusTimer);
  clearInterval(polling.configTimer);
  polling.statusTimer = null;
  polling.configTimer = null;
}
