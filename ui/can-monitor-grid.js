// The button grid: a cell per button of the daemon, lit while the last status has it on, and
// labelled with the button's mode from the daemon's configuration.
import { setText } from './dom.js';
import { state } from './can-monitor-state.js';

const gridNode = document.getElementById('btn-grid');
let gridColumnCount = 0;

function configEntry(i) {
  const entry = state.buttonConfig ? state.buttonConfig[i] : undefined;
  return entry !== null && typeof entry === 'object' ? entry : null;
}

// The configured mode of button i ("toggle" when the entry names none), or null.
export function buttonMode(i) {
  const entry = configEntry(i);
  if (!entry) return null;
  return typeof entry.mode === 'string' && entry.mode ? entry.mode : 'toggle';
}

export function getButtonLabel(i) {
  const mode = buttonMode(i);
  return mode ? mode.charAt(0).toUpperCase() + mode.slice(1) : '';
}

function gridColumns(n) {
  if (n > 12) return 5;
  if (n >= 7) return 4;
  if (n >= 5) return 3;
  return 2;
}

export function renderButtonGrid() {
  const n = state.numButtons;
  const buttons = state.status && Array.isArray(state.status.buttons) ? state.status.buttons : [];
  const columns = gridColumns(n);
  if (gridColumnCount !== columns) {
    gridColumnCount = columns;
    gridNode.style.gridTemplateColumns = `repeat(${columns}, minmax(0, 1fr))`;
  }
  while (gridNode.children.length > n) gridNode.lastElementChild.remove();
  while (gridNode.children.length < n) {
    const cell = document.createElement('div');
    cell.className = 'can-btn-cell';
    const number = document.createElement('span');
    number.className = 'can-btn-num';
    number.textContent = String(gridNode.children.length + 1);
    const mode = document.createElement('span');
    mode.className = 'can-btn-mode';
    cell.append(number, mode);
    gridNode.append(cell);
  }
  for (let i = 0; i < n; i++) {
    const cell = gridNode.children[i];
    const lit = Boolean(buttons[i]);
    if (cell.classList.contains('active') !== lit) cell.classList.toggle('active', lit);
    setText(cell.lastElementChild, getButtonLabel(i));
  }
}
