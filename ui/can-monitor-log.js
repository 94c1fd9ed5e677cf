// The activity log: rows of button changes, at most 100, the newest last; "Pause" drops new rows
// and "Clear" empties the log.
const MAX_ACTIVITY_ROWS = 100;

const logNode = document.getElementById('activity-log');
let paused = false;

function span(className, text) {
  const s = document.createElement('span');
  s.className = className;
  s.textContent = text;
  return s;
}

// row: { time, button (from 1), action ("ON", "OFF", "POS n"), label (the button's mode label, or
// ""), canId, bitmap }; the row reads "Btn 2 (Toggle) ON → 1280". The label and the CAN ID come
// from the daemon and are isolated from their neighbours (styles.css). While paused the row is
// dropped for good.
export function addActivityRow(row) {
  if (paused) return;
  const on = row.action === 'ON';
  const line = document.createElement('div');
  line.className = 'can-activity-row';
  const event = span('act-event', `Btn ${row.button}`);
  if (row.label) event.append(' (', span('act-mode', row.label), ')');
  event.append(
    ' ',
    span(on ? 'act-on' : 'act-off', row.action),
    ' ',
    span('act-arrow', on ? '\u2192' : '\u2190'),
    ' ',
    span('act-id', row.canId),
  );
  line.append(span('act-time', row.time), event, span('act-hex', `[${row.bitmap}]`));
  logNode.append(line);
  while (logNode.children.length > MAX_ACTIVITY_ROWS) logNode.firstElementChild.remove();
  // Every new row takes the log to its end, wherever the reader had scrolled and
  // whatever a resize of the window did to the log's height.
  logNode.scrollTop = logNode.scrollHeight;
}

// Answers whether the log is now paused.
export function togglePause() {
  paused = !paused;
  return paused;
}

export function clearLog() {
  logNode.replaceChildren();
}
