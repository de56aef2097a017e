'use strict';
// Photos & Videos: the camera roll by month in a grid of square tiles. A phone can hold
// tens of thousands of pictures, so the grid is laid out in full but only the rows near
// the visible part of the scrolling main area are in the document; rows are added and
// dropped as it scrolls.

const MG_TILE_MIN = 124;
const MG_GAP = 6;
const MG_HEAD_H = 46;
const MG_BUFFER = 700;   // px drawn above and below the visible part

const G = {
  el: null,        // the grid element while it is in the document
  items: [],       // the matching photos, in list order (newest first)
  groups: [],      // { label, start, end } per month, in order
  rows: [],        // { top, h, g, start, end } (start < 0: a month heading)
  cols: 1,
  size: MG_TILE_MIN,
  width: 0,
  drawn: new Map(), // key -> element
  frame: 0,
};

function mgPhotoMatch(p) {
  const f = MG.filter;
  return f === 'all' || p.kind === f || (f === 'deleted' && !!p.deleted) || (f === 'hidden' && !!p.hidden);
}

const MG_MONTHS = new Map();

// "June 2024" from the local date text the service gives, or "Unknown date".
function mgMonth(date) {
  const m = /^(\d{4})-(\d{2})/.exec(String(date || ''));
  const key = m ? m[1] + '-' + m[2] : '';
  if (!MG_MONTHS.has(key)) {
    const d = m ? new Date(Number(m[1]), Number(m[2]) - 1, 1) : null;
    MG_MONTHS.set(key, d && !Number.isNaN(d.getTime()) && Number(m[2]) >= 1 && Number(m[2]) <= 12
      ? d.toLocaleDateString('en-GB', { month: 'long', year: 'numeric' }) : 'Unknown date');
  }
  return MG_MONTHS.get(key);
}

function mgFilterChips() {
  const c = mgCounts0();
  const chip = (f, label, extra) =>
    `<button class="chip${MG.filter === f ? ' on' : ''}${extra || ''}" onclick="mgSetFilter('${f}')">${label}</button>`;
  let h = chip('all', 'All') + chip('photo', 'Photos') + chip('video', 'Videos');
  if (c.deleted_photos) h += chip('deleted', 'Recently deleted ' + fmtNum(c.deleted_photos), ' red');
  if (c.hidden_photos) h += chip('hidden', 'Hidden ' + fmtNum(c.hidden_photos));
  return `<span class="chips">${h}</span>`;
}

function mgSetFilter(f) {
  MG.filter = f;
  MG.limit = 240;
  mgPhotos();
}

function mgPhotos() {
  let items = MG.photos.filter(mgPhotoMatch);
  if (!items.length && MG.filter !== 'all') { MG.filter = 'all'; items = MG.photos; }
  if (!MG.photos.length) {
    G.el = null;
    mgSetBody('<div class="mgempty"><b>No photos or videos in this backup.</b><div class="small muted">If iCloud Photos is on, ' +
      'the phone keeps them in iCloud and leaves them out of backups - use Export Photos on Home (straight from the phone).</div></div>');
    return;
  }
  G.items = items;
  G.groups = [];
  let last = null;
  items.forEach((p, i) => {
    const label = mgMonth(p.date);
    if (label !== last) { G.groups.push({ label, start: i, end: i + 1 }); last = label; } else G.groups[G.groups.length - 1].end = i + 1;
  });
  const b = mgSetBody('<div class="mgtool"><b>' + fmtNum(items.length) + ' items</b>' + mgFilterChips() +
    '<span class="grow"></span><button class="btn soft small" onclick="mgSelPhotos(true)">Select all</button>' +
    '<button class="btn soft small" onclick="mgSelPhotos(false)">Select none</button></div>' +
    '<div id="mgGrid" class="mggrid"></div>');
  G.el = b.querySelector('#mgGrid');
  G.drawn = new Map();
  G.width = 0;
  mgGridLayout();
  if (window.ResizeObserver) new ResizeObserver(() => { if (G.el && G.el.clientWidth !== G.width) mgGridLayout(); }).observe(G.el);
}

function mgGridLayout() {
  const el = G.el;
  if (!el) return;
  const w = el.clientWidth || 800;
  G.width = w;
  G.cols = Math.max(1, Math.floor((w + MG_GAP) / (MG_TILE_MIN + MG_GAP)));
  G.size = (w - (G.cols - 1) * MG_GAP) / G.cols;
  G.rows = [];
  let top = 0;
  G.groups.forEach((grp, g) => {
    G.rows.push({ top, h: MG_HEAD_H, g, start: -1, end: -1 });
    top += MG_HEAD_H;
    for (let i = grp.start; i < grp.end; i += G.cols) {
      G.rows.push({ top, h: G.size + MG_GAP, g, start: i, end: Math.min(grp.end, i + G.cols) });
      top += G.size + MG_GAP;
    }
    top += 10;
  });
  el.style.height = Math.max(0, top) + 'px';
  for (const node of G.drawn.values()) node.remove();
  G.drawn = new Map();
  mgGridDraw();
}

function mgGridSchedule() {
  if (G.frame || !G.el) return;
  G.frame = requestAnimationFrame(() => { G.frame = 0; mgGridDraw(); });
}

function mgTile(i) {
  const p = G.items[i];
  const d = document.createElement('div');
  d.className = 'mgtile' + (MG.sel.photos.has(p.id) ? ' on' : '');
  d.dataset.i = i;
  const ext = String(p.ext || '').replace(/^\./, '').toUpperCase();
  d.innerHTML = `<img loading="lazy" decoding="async" alt="" src="/api/manage/thumb/${esc(p.id)}" onerror="mgNoThumb(this)">` +
    `<span class="mgext">${esc(ext)}</span>` +
    (p.kind === 'video' ? '<span class="mgvid">▶ VIDEO</span>' : '') +
    (p.deleted ? '<span class="mgflag del">DELETED</span>' : p.hidden ? '<span class="mgflag hid">HIDDEN</span>' : '') +
    '<button class="mgtick" title="Tick" aria-label="Tick"></button>';
  return d;
}

function mgGridDraw() {
  const el = G.el;
  if (!el || !el.isConnected) { G.el = null; return; }
  const main = $('main');
  const gridTop = el.getBoundingClientRect().top - main.getBoundingClientRect().top;
  const from = -gridTop - MG_BUFFER;
  const to = -gridTop + main.clientHeight + MG_BUFFER;
  const rows = G.rows;
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (rows[mid].top + rows[mid].h < from) lo = mid + 1; else hi = mid; }
  const want = new Map();
  for (let r = lo; r < rows.length && rows[r].top <= to; r++) {
    const row = rows[r];
    if (row.start < 0) {
      const key = 'h' + row.g;
      let node = G.drawn.get(key);
      if (!node) {
        node = document.createElement('div');
        node.className = 'mgmonth';
        node.dataset.g = row.g;
        node.innerHTML = `<b>${esc(G.groups[row.g].label)}</b><button class="mglink">Select month</button>`;
        node.style.top = row.top + 'px';
        node.style.height = MG_HEAD_H + 'px';
      }
      want.set(key, node);
      continue;
    }
    for (let i = row.start; i < row.end; i++) {
      const key = i;
      let node = G.drawn.get(key);
      if (!node) {
        node = mgTile(i);
        const col = (i - G.groups[row.g].start) % G.cols;
        node.style.cssText = `left:${col * (G.size + MG_GAP)}px;top:${row.top}px;width:${G.size}px;height:${G.size}px`;
      }
      want.set(key, node);
    }
  }
  for (const [key, node] of G.drawn) if (!want.has(key)) node.remove();
  const add = document.createDocumentFragment();
  for (const [key, node] of want) if (!G.drawn.has(key)) add.appendChild(node);
  el.appendChild(add);
  G.drawn = want;
}

// Ticks (or unticks) what changed on the tiles that are drawn.
function mgGridTicks() {
  for (const [key, node] of G.drawn) {
    if (typeof key !== 'number') continue;
    node.classList.toggle('on', MG.sel.photos.has(G.items[key].id));
  }
}

function mgToggle(set, id) {
  if (set.has(id)) set.delete(id); else set.add(id);
  mgBar();
}

function mgSelPhotos(on) {
  for (const p of MG.photos) if (mgPhotoMatch(p)) { if (on) MG.sel.photos.add(p.id); else MG.sel.photos.delete(p.id); }
  mgGridTicks();
  mgBar();
}

function mgSelMonth(g) {
  const grp = G.groups[g];
  if (!grp) return;
  const ids = G.items.slice(grp.start, grp.end).map((p) => p.id);
  const all = ids.every((id) => MG.sel.photos.has(id));
  for (const id of ids) { if (all) MG.sel.photos.delete(id); else MG.sel.photos.add(id); }
  mgGridTicks();
  mgBar();
}

function mgNoThumb(img) {
  const box = document.createElement('div');
  box.className = 'mgnothumb';
  box.textContent = 'No preview';
  img.replaceWith(box);
}

MG_DRAW.photos = mgPhotos;

$('main').addEventListener('scroll', mgGridSchedule, { passive: true });
window.addEventListener('resize', mgGridSchedule);

document.addEventListener('click', (e) => {
  if (!G.el || !G.el.contains(e.target)) return;
  const month = e.target.closest('.mgmonth .mglink');
  if (month) { mgSelMonth(Number(month.parentElement.dataset.g)); return; }
  const tile = e.target.closest('.mgtile');
  if (!tile) return;
  const i = Number(tile.dataset.i);
  const p = G.items[i];
  if (e.target.closest('.mgtick')) {
    mgToggle(MG.sel.photos, p.id);
    tile.classList.toggle('on', MG.sel.photos.has(p.id));
    return;
  }
  mgPreview(p, { list: G.items, index: i });
});
