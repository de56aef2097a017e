'use strict';
// The page's line icons, drawn on a 24 x 24 grid and stroked in the current text colour,
// so the page needs no image files. `P` keeps each entry readable: paths, circles, rects.

function P(...parts) {
  return parts.map((p) => {
    if (p[0] === 'c') { const [x, y, r] = p.slice(1).split(' '); return `<circle cx="${x}" cy="${y}" r="${r}"/>`; }
    if (p[0] === 'r') { const [x, y, w, h, rx] = p.slice(1).split(' '); return `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="${rx}"/>`; }
    return `<path d="${p}"/>`;
  }).join('');
}

const ICONS = {
  scan: P('M4 8.5V6.5A2.5 2.5 0 0 1 6.5 4h2', 'M15.5 4h2A2.5 2.5 0 0 1 20 6.5v2', 'M20 15.5v2a2.5 2.5 0 0 1-2.5 2.5h-2', 'M8.5 20h-2A2.5 2.5 0 0 1 4 17.5v-2', 'M7.5 12h9'),
  note: P('r5 3 14 18 2.5', 'M8.5 8h7', 'M8.5 12h7', 'M8.5 16h4'),
  phone: P('r7 2.5 10 19 2.5', 'M10.8 18.5h2.4'),
  voicemail: P('c6.5 12 3.5', 'c17.5 12 3.5', 'M6.5 15.5h11'),
  mic: P('r9 3 6 11 3', 'M5.5 11a6.5 6.5 0 0 0 13 0', 'M12 17.5V21', 'M9 21h6'),
  calendar: P('r3.5 5 17 15.5 2.5', 'M3.5 10h17', 'M8 3v4', 'M16 3v4', 'M7.5 14h2', 'M11 14h2', 'M7.5 17h2'),
  check: P('M5 12.5l4.5 4.5L19 7.5'),
  globe: P('c12 12 9', 'M3 12h18', 'M12 3c2.4 2.5 3.6 5.5 3.6 9s-1.2 6.5-3.6 9c-2.4-2.5-3.6-5.5-3.6-9S9.6 5.5 12 3z'),
  home: P('M4 10.5 12 4l8 6.5V19a1.5 1.5 0 0 1-1.5 1.5H15v-5.5H9v5.5H5.5A1.5 1.5 0 0 1 4 19z'),
  backup: P('M12 14.5V4', 'M8 8l4-4 4 4', 'M4 13.5v4A2.5 2.5 0 0 0 6.5 20h11a2.5 2.5 0 0 0 2.5-2.5v-4'),
  restore: P('M4.5 12a7.5 7.5 0 1 0 2.2-5.3', 'M4.5 4v4.5H9', 'M12 8.5V12l2.8 1.8'),
  message: P('M20 11.5c0 4-3.6 7-8 7-1.2 0-2.3-.2-3.3-.6L4 19.5l1.3-3.7C4.5 14.6 4 13.1 4 11.5c0-3.9 3.6-7 8-7s8 3.1 8 7z'),
  apps: P('r4 4 6.5 6.5 1.8', 'r13.5 4 6.5 6.5 1.8', 'r4 13.5 6.5 6.5 1.8', 'r13.5 13.5 6.5 6.5 1.8'),
  report: P('M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z', 'M14 3v5h5', 'M9 17v-2.5', 'M12 17v-5', 'M15 17v-3.5'),
  activity: P('M3 12h4l2.5-6.5 5 13L17 12h4'),
  photo: P('r3.5 5 17 14 2.5', 'c9 10 1.7', 'M20.5 15.5l-4.5-4.5-8 8'),
  device: P('r6 2.5 12 19 2.5', 'M9.5 11.8l1.8 1.8 3.3-3.6', 'M11 18.5h2'),
  unlock: P('r5 11 14 9.5 2', 'M8 11V7.5a4 4 0 0 1 7.6-1.8', 'M12 14.8v2'),
  contacts: P('r4.5 3 15 18 2.5', 'c12 10 2.8', 'M8 17.2c.7-1.9 2.2-3 4-3s3.3 1.1 4 3'),
  whatsapp: P('M4.5 19.5l1.1-3.8A8 8 0 1 1 8.4 18.5z', 'M9.3 8.6c-.3 2.9 3 6.3 6 6.1l.8-1.4-1.9-1-.9.8c-.9-.4-1.6-1.1-2-2l.8-.9-1-1.9z'),
  eye: P('M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z', 'c12 12 3'),
  refresh: P('M19.5 12a7.5 7.5 0 1 1-2.2-5.3', 'M19.5 4v4.5H15'),
  download: P('M12 4v10.5', 'M7.5 10 12 14.5 16.5 10', 'M5 19.5h14'),
  folder: P('M3.5 7A1.5 1.5 0 0 1 5 5.5h4.2l2 2.5H19a1.5 1.5 0 0 1 1.5 1.5V18a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 18z'),
  cable: P('M9 3v4', 'M15 3v4', 'M7 7h10v3.5a5 5 0 0 1-10 0z', 'M12 15.5V21'),
  minus: P('M5 12h14'),
  music: P('M9 17.5V5.5l11-2v12', 'c6.5 17.5 2.5', 'c17.5 15.5 2.5'),
  recover: P('M4.5 7h15', 'M9.5 7V4.5h5V7', 'M6.5 7l1 13h9l1-13', 'M12 17.5v-6', 'M9.5 14 12 11.5 14.5 14'),
  cloud: P('M7 18.5a4.5 4.5 0 0 1-.5-9A6 6 0 0 1 18 9.2a4.7 4.7 0 0 1-.5 9.3z'),
  link: P('M10 14a4 4 0 0 0 5.7 0l3-3A4 4 0 0 0 13 5.3l-1.2 1.2', 'M14 10a4 4 0 0 0-5.7 0l-3 3A4 4 0 0 0 11 18.7l1.2-1.2'),
  drive: P('r3 13 18 7 2', 'M5.5 13 8 5h8l2.5 8', 'M6.5 16.5h5', 'c16.5 16.5 .6'),
  computer: P('r3 4 18 12 2', 'M8 20h8', 'M12 16v4'),
  wrench: P('M15.5 3.5a5 5 0 0 0-4.7 6.8L4 17.1A2 2 0 0 0 6.9 20l6.8-6.8a5 5 0 0 0 6.8-4.7l-3.1 3.1-2.9-.4-.4-2.9z'),
  exit: P('M14 4h4a1.5 1.5 0 0 1 1.5 1.5v13A1.5 1.5 0 0 1 18 20h-4', 'M9.5 8l-4 4 4 4', 'M5.5 12H15'),
  erase: P('M9 20h11', 'M4.7 14.3l8.6-8.6a2 2 0 0 1 2.8 0l2.2 2.2a2 2 0 0 1 0 2.8L10.6 18.4 9 20H7.4l-2.7-2.7a2.1 2.1 0 0 1 0-3z', 'M9.2 9.8l5 5'),
  trash: P('M4.5 7h15', 'M9.5 7V4.5h5V7', 'M6.5 7l1 13h9l1-13', 'M10 11v5.5', 'M14 11v5.5'),
  recovery: P('c12 12 8.5', 'c12 12 3.5', 'M6 6l3.5 3.5', 'M14.5 14.5 18 18', 'M18 6l-3.5 3.5', 'M9.5 14.5 6 18'),
  power: P('M12 3.5v8', 'M7.2 6.7a7 7 0 1 0 9.6 0'),
  close: P('M6.5 6.5l11 11', 'M17.5 6.5l-11 11'),
  shield: P('M12 3l7.5 3v5.5c0 4.6-3.2 8.2-7.5 9.5-4.3-1.3-7.5-4.9-7.5-9.5V6z', 'M9 12l2 2 4-4'),
  help: P('c12 12 9', 'M9.6 9.3a2.5 2.5 0 0 1 4.9.8c0 1.7-2.5 2.2-2.5 3.9', 'M12 17.2v.1'),
  bot: P('r4.5 8 15 11 3', 'M12 8V5', 'c12 4 1', 'M9.2 13v1.5', 'M14.8 13v1.5', 'M2.5 12.5v3', 'M21.5 12.5v3'),
  send: P('M20.5 3.5 10.5 13.5', 'M20.5 3.5 14 20.5l-3.5-7-7-3.5z'),
  clip: P('M19.5 11.5l-7.6 7.6a4.9 4.9 0 0 1-7-7l8.2-8.2a3.3 3.3 0 0 1 4.6 4.6l-8.2 8.3a1.6 1.6 0 0 1-2.3-2.3l7.6-7.6'),
  camera: P('M4 8.5A1.5 1.5 0 0 1 5.5 7h2.7l1.6-2.5h4.4L15.8 7h2.7A1.5 1.5 0 0 1 20 8.5v9.5a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 18z', 'c12 13 3.5'),
};

// One icon as inline SVG; an unknown name gives an empty drawing of the same size.
function svg(name) {
  const body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  return '<svg viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.8" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + body + '</svg>';
}

// Draws the icon of every element with a data-icon attribute in `root` (and root itself).
function paintIcons(root) {
  const top = root || document;
  const all = Array.from(top.querySelectorAll('[data-icon]'));
  if (top.nodeType === 1 && top.hasAttribute('data-icon')) all.push(top);
  for (const el of all) {
    el.innerHTML = svg(el.getAttribute('data-icon'));
    el.style.display = 'inline-flex';
  }
}
