// Button changes between two status reads, turned into rows of the activity log. The first
// status after the start, a failed read or "Clear" is only the base of the next comparison.
import { buttonMode, getButtonLabel } from './can-monitor-grid.js';
import { addActivityRow } from './can-monitor-log.js';
import { state } from './can-monitor-state.js';

const base = { buttons: null, leds: null };

function formatTime(d) {
  const two = (n) => String(n).padStart(2, '0');
  const tenths = Math.floor(d.getMilliseconds() / 100);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${tenths}`;
}

// Buttons 1 to 24 as three bytes, button 1 the lowest bit of the first.
function buttonBitmap(buttons) {
  const bytes = [0, 0, 0];
  for (let k = 0; k < Math.min(buttons.length, 24); k++) {
    if (buttons[k]) bytes[k >> 3] |= 1 << (k & 7);
  }
  return bytes.map((b) => '0x' + b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

function ledPosition(led) {
  if (led.r) return 'POS 3';
  if (led.a) return 'POS 2';
  if (led.g) return 'POS 1';
  return 'OFF';
}

const isLed = (led) => led !== null && typeof led === 'object';

export function forgetButtons() {
  base.buttons = null;
  base.leds = null;
}

export function detectButtonChanges(buttons, leds) {
  if (!base.buttons) {
    base.buttons = buttons.slice();
    base.leds = leds.slice();
    return;
  }
  const time = formatTime(new Date());
  const bitmap = buttonBitmap(buttons);
  const canId = state.canId;
  for (let i = 0; i < buttons.length; i++) {
    const now = leds[i];
    const before = base.leds[i];
    if (buttonMode(i) === 'rotary' && isLed(now) && isLed(before)) {
      if (!!now.g !== !!before.g || !!now.a !== !!before.a || !!now.r !== !!before.r) {
        addActivityRow({ time, button: i + 1, action: ledPosition(now), label: 'Rotary', canId, bitmap });
      }
    } else if (Boolean(buttons[i]) !== Boolean(base.buttons[i])) {
      const label = getButtonLabel(i);
      addActivityRow({
        time,
        button: i + 1,
        action: buttons[i] ? 'ON' : 'OFF',
        label,
        canId,
        bitmap,
      });
    }
  }
  base.buttons = buttons.slice();
  base.leds = leds.slice();
}
