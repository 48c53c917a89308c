// Small line icons drawn with the text colour (styled by the .icon rule of style.css), so the
// page needs no icon or emoji font.

const SVG = 'http://www.w3.org/2000/svg';

// Each icon: its paths on a 24×24 grid.
const ICONS = {
  lock: ['M7 11h10a2 2 0 0 1 2 2v6a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-6a2 2 0 0 1 2-2z', 'M8 11V7a4 4 0 0 1 8 0v4'],
  warning: ['M12 3 2 21h20L12 3z', 'M12 10v5', 'M12 18h.01'],
  undo: ['M9 14 4 9l5-5', 'M4 9h11a5 5 0 0 1 0 10h-3'],
  save: ['M5 13l4 4L19 7'],
  tick: ['M4.5 12.75l4.8 4.8L19.5 6.75'],
  zoom: ['M4 11a7 7 0 1 0 14 0a7 7 0 1 0-14 0', 'M21 21l-5-5', 'M11 8v6', 'M8 11h6'],
  fit: ['M4 9V4h5', 'M20 9V4h-5', 'M4 15v5h5', 'M20 15v5h-5'],
  refresh: ['M19.5 12a7.5 7.5 0 1 1-2.25-5.4', 'M19.5 3.75v4.5H15'],
  folder: ['M2.25 6.75v12h19.5V9h-10.5L9 6.75z'],
  play: ['M6 3.75v16.5l13.5-8.25z'],
  stop: ['M5.25 5.25h13.5v13.5H5.25z'],
};
// Icons drawn filled rather than outlined.
const SOLID = new Set(['play', 'stop']);

/** A decorative icon, hidden from assistive technology. */
export function icon(name) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', `icon icon-${name}${SOLID.has(name) ? ' solid' : ''}`);
  svg.setAttribute('aria-hidden', 'true');
  for (const d of ICONS[name]) {
    const path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}
