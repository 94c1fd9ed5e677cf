// Small DOM helpers of the pages: writes that leave the document alone unless they change what
// is shown (the pages redraw from frequent reads that mostly repeat the last one), and the
// element that holds a text from outside.

// Writes only a changed text, and into the node's own text node where it has one.
export function setText(node, text) {
  if (node.textContent === text) return;
  const only = node.firstChild;
  if (only !== null && only === node.lastChild && only.nodeType === Node.TEXT_NODE) only.data = text;
  else node.textContent = text;
}

// Text from outside the program in an element of its own, which styles.css isolates from its
// neighbours.
export function outsideText(text) {
  const node = document.createElement('span');
  node.className = 'outside-text';
  node.textContent = text;
  return node;
}

export function setClass(node, className) {
  if (node.className !== className) node.className = className;
}
