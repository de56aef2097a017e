'use strict';
// Layout and keyboard checks the view tests share: screenshots at the window's sizes with
// nothing spilling out or lying on top of something else, and every control of a view
// reachable by Tab with a visible focus mark.
const assert = require('node:assert/strict');
const { artifact } = require('./support');

const SIZES = [[1280, 800], [1920, 1080], [1100, 720]];

// Problems of the visible view: content wider than its box, boxes that spill out of the
// main area, and text or controls drawn over one another. Given { id, inWindow: true } the
// element is a dialog over the whole window, and the window is its bound instead.
function layoutProblems(view) {
  const { id: viewId, inWindow } = typeof view === 'string' ? { id: view } : view;
  const root = document.getElementById(viewId);
  const main = document.getElementById('main');
  const out = [];
  const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
    ' "' + (el.textContent || '').trim().slice(0, 40) + '"';
  if (main.scrollWidth > main.clientWidth + 1) out.push(`main scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
  const mainBox = inWindow ? { left: 0, right: window.innerWidth } : main.getBoundingClientRect();
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const all = Array.from(root.querySelectorAll('*')).filter((el) => !el.closest('svg') && shown(el));
  for (const el of all) {
    const cs = getComputedStyle(el);
    const scrolls = /(auto|scroll)/.test(cs.overflowX);
    // A line cut short with an ellipsis is cut on purpose.
    const elided = cs.textOverflow === 'ellipsis' && cs.overflowX !== 'visible';
    if (!scrolls && !elided && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 && !/^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName)) {
      out.push(`${name(el)} is wider than its box (${el.scrollWidth} > ${el.clientWidth})`);
    }
    const r = el.getBoundingClientRect();
    if (r.right > mainBox.right + 1 || r.left < mainBox.left - 1) out.push(`${name(el)} sticks out of the main area`);
  }
  // Leaves: controls and the innermost text holders.
  const leaves = all.filter((el) => /^(BUTTON|INPUT|SELECT|TEXTAREA|SUMMARY|IMG)$/.test(el.tagName) ||
    (!el.closest('button, summary') && Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim())));
  // A text holder is measured by its text's line boxes, so words wrapping beside each
  // other on one line never count as lying on top of each other.
  const boxes = leaves.map((el) => {
    if (/^(BUTTON|INPUT|SELECT|TEXTAREA|SUMMARY|IMG)$/.test(el.tagName)) return [el, [el.getBoundingClientRect()]];
    const range = document.createRange();
    range.selectNodeContents(el);
    return [el, Array.from(range.getClientRects()).filter((r) => r.width > 0 && r.height > 0)];
  });
  // What of a box is on screen: scrolling or clipping boxes around it, and its own when it
  // clips its text, cut it down, so a chat line scrolled under its list's head, or the hidden
  // end of an elided line, does not count as lying on something.
  const clip = (el, r) => {
    let box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    for (let p = el; p && p !== document.body; p = p.parentElement) {
      const cs = getComputedStyle(p);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const c = p.getBoundingClientRect();
      box = { left: Math.max(box.left, c.left), right: Math.min(box.right, c.right), top: Math.max(box.top, c.top), bottom: Math.min(box.bottom, c.bottom) };
    }
    return box;
  };
  for (const entry of boxes) entry[1] = entry[1].map((r) => clip(entry[0], r)).filter((r) => r.right - r.left > 0 && r.bottom - r.top > 0);
  const hit = (ra, rb) => {
    const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
    const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
    return w > 2 && h > 2 ? [w, h] : null;
  };
  // A tag or tick box placed over a picture on purpose (a tile's corner marks).
  const badge = (pic, mark) => pic.tagName === 'IMG' && getComputedStyle(mark).position === 'absolute' &&
    !!mark.offsetParent && mark.offsetParent.contains(pic);
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, la] = boxes[i];
      const [b, lb] = boxes[j];
      if (a.contains(b) || b.contains(a) || badge(a, b) || badge(b, a)) continue;
      let found = null;
      for (const ra of la) for (const rb of lb) found = found || hit(ra, rb);
      if (found) out.push(`${name(a)} overlaps ${name(b)} (${Math.round(found[0])}x${Math.round(found[1])})`);
    }
  }
  return out;
}

// Screenshots of the view at each window size, after asserting its layout is sound; with
// `lower` (a selector) a second one with that part scrolled into view.
async function shootSizes(page, view, label, lower) {
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate(() => { document.getElementById('main').scrollTop = 0; });
    await page.waitForTimeout(250);
    const problems = await page.evaluate(layoutProblems, 'view-' + view);
    await page.screenshot({ path: artifact(`${label}-${w}x${h}.png`), fullPage: false });
    if (lower) {
      await page.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'end' }), lower);
      await page.screenshot({ path: artifact(`${label}-${w}x${h}-lower.png`), fullPage: false });
    }
    assert.deepEqual(problems, [], `${label} at ${w}x${h}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

// Tabs through the whole page and checks that every enabled control of the view got the
// focus and showed a focus mark (an outline or a focus shadow). A focus listener notes each
// stop, so the key presses need no question to the page in between.
async function tabReachesAll(page, view) {
  const wanted = await page.evaluate((id) => {
    const root = document.getElementById(id);
    const els = Array.from(root.querySelectorAll('button, input, select, textarea, summary, a[href], [tabindex]'))
      .filter((el) => !el.disabled && el.type !== 'file' && el.tabIndex >= 0 && el.getClientRects().length > 0 &&
        getComputedStyle(el).visibility !== 'hidden');
    els.forEach((el, i) => { el.dataset.tabCheck = String(i); });
    window.tabSeen = {};
    window.tabNoted = (e) => {
      const el = e.target;
      if (!el || !el.dataset || el.dataset.tabCheck === undefined) return;
      const cs = getComputedStyle(el);
      window.tabSeen[el.dataset.tabCheck] = (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0) || cs.boxShadow !== 'none';
    };
    document.addEventListener('focusin', window.tabNoted);
    if (document.activeElement) document.activeElement.blur();
    return els.length;
  }, 'view-' + view);
  assert.ok(wanted > 0, 'the view has controls');
  // Past the sidebar and the job bar, then every control of the view, with some to spare.
  for (let i = 0; i < wanted + 40; i++) await page.keyboard.press('Tab');
  const [missed, unmarked] = await page.evaluate(() => {
    document.removeEventListener('focusin', window.tabNoted);
    const label = (el) => el.textContent.trim().slice(0, 30) || el.id || el.getAttribute('aria-label') || el.tagName;
    const all = Array.from(document.querySelectorAll('[data-tab-check]'));
    return [all.filter((el) => !(el.dataset.tabCheck in window.tabSeen)).map(label),
      all.filter((el) => window.tabSeen[el.dataset.tabCheck] === false).map(label)];
  });
  assert.deepEqual(missed, [], 'every control is reached by Tab');
  assert.deepEqual(unmarked, [], 'every focused control shows where the focus is');
}

module.exports = { SIZES, layoutProblems, shootSizes, tabReachesAll };
