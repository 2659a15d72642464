// Small helpers for building the page's elements: a query, an element with
// its attributes, text and listeners, and SVG elements.

export const $ = (sel) => document.querySelector(sel);

export const el = (tag, props, ...children) => {
  const node = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child);
  }
  return node;
};

export const SVG_NS = 'http://www.w3.org/2000/svg';

export const svg = (tag, attrs, text) => {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
};

// Empties an <svg> drawing box and sizes its view box to the box as laid
// out (at least 300 x 90, 600 x 150 before layout); gives that size.
export function clearDrawing(box) {
  const width = Math.max(300, Math.round(box.clientWidth || 600));
  const height = Math.max(90, Math.round(box.clientHeight || 150));
  box.setAttribute('viewBox', `0 0 ${width} ${height}`);
  box.replaceChildren();
  return { width, height };
}
