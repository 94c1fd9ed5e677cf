// The CAN monitor's shared ground: the page API, the adapter the page was opened for, and what
// the last reads of its daemon found.

export const api = window.velmorandi;

export const NO_VALUE = '\u2014';
export const DEFAULT_BUTTONS = 15;

const params = new URLSearchParams(window.location.search);
export const port = Number.parseInt(params.get('port'), 10) || 8080;
export const adapterNumber = Math.min(2, Math.max(1, port - 8080 + 1));
// The name the main page knew; the daemon's own name replaces it.
export const addressName = params.get('name') || '';

export const state = {
  status: null,
  daemonReachable: false,
  buttonConfig: null,
  numButtons: DEFAULT_BUTTONS,
  canId: NO_VALUE,
};
