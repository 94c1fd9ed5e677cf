// The main page's shared ground: the page API, the timings, what the page knows about the link
// and its devices, and the small DOM helpers every part of the page uses.

export const api = window.velmorandi;

export const KELVO_HOST = '192.168.8.1';

export const TIMING = {
  refreshMinMs: 600,
  canPollMs: 5000,
  attachSettleMs: 800,
  detachSettleMs: 500,
  releasedKeepMs: 10000,
  toastMs: 4000,
  updateCheckDelayMs: 2000,
  installRetryMs: 3000,
  retryBaseMs: 3000,
  retryMaxMs: 60000,
};

export const state = {
  connection: 'disconnected',
  devices: [],
  ports: [],
  driverInstalled: true,
  expanded: true,
  selected: null,
  // Bus ID to { name, ids: { vid, pid } or null }: the best known name of the device there.
  names: new Map(),
  pending: new Set(),
  canAdapters: [],
  singleCan: null,
  canTimer: null,
  released: new Map(),
  prevState: null,
  prevCount: null,
  refreshing: false,
  // "connection-status" events so far: a refresh's read that an event overtook is older news.
  statusEvents: 0,
  failures: new Map(),
  menuBusid: null,
  // Settles once the start's driver check has answered; auto-connect waits for it.
  driverKnown: Promise.resolve(),
};

// Modules that change what the page shows ask for a drawing here; app.js names the drawing, so
// none of them imports the tree.
let drawing = () => {};

export function setDrawing(fn) {
  drawing = fn;
}

export function redraw() {
  drawing();
}

export const cachedName = (busid) => state.names.get(busid)?.name || null;

export const $ = (id) => document.getElementById(id);
export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const errorText = (e) =>
  typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function makeButton(className, text) {
  const node = el('button', className, text);
  node.type = 'button';
  return node;
}

export function invoke(command, args) {
  return api.invoke(command, args ?? {});
}
