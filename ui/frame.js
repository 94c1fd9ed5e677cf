// The frame every page shares: the browser shortcuts that would reload, save, print, search or
// inspect the page do nothing, and a pointer press hides the focus ring until the keyboard
// moves focus again.

const BLOCKED_CTRL_KEYS = new Set(['r', 'u', 's', 'p', 'g', 'f', 'j']);
const BLOCKED_CTRL_SHIFT_KEYS = new Set(['i', 'j', 'c']);

// For the shell's answers nobody waits on.
export function ignore(result) {
  Promise.resolve(result).catch(() => {});
}

// `onEscape`: what Escape does on the page, if anything.
export function installFrame({ onEscape = null } = {}) {
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      if (onEscape) onEscape();
      return;
    }
    const key = (e.key || '').toLowerCase();
    if (
      e.key === 'F5' ||
      (e.ctrlKey && BLOCKED_CTRL_KEYS.has(key)) ||
      (e.ctrlKey && e.shiftKey && BLOCKED_CTRL_SHIFT_KEYS.has(key))
    ) {
      e.preventDefault();
    }
  });
  const root = document.documentElement;
  document.addEventListener('mousedown', () => root.classList.add('pointer-focus'), true);
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key === 'Tab') root.classList.remove('pointer-focus');
    },
    true,
  );
}

// The small windows' title bar: no browser menu, and only the marked elements themselves start
// a drag, so the bar's buttons stay clickable.
export function installPlainTitleBar(api) {
  document.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) ignore(api.window.toggleMaximize());
    else ignore(api.window.startDragging());
  });
}
