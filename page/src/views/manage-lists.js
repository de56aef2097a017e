'use strict';
// Manage's table categories: contacts, the further data types (notes, calls, voicemail,
// memos, calendar, reminders, Safari), the live phone's apps and what is still
// recoverable after deletion.

const MG_CONTACT_ROWS = 1500;
const MG_EXTRA_ROWS = 2000;

function mgTickAll(set, ids, on) {
  for (const id of ids) { if (on) set.add(id); else set.delete(id); }
  mgDraw();
  mgBar();
}

// ---- contacts ----

function mgContactMatch(c) {
  return mgMatchQ([c.name, c.org].concat(c.phones || [], c.emails || []).join(' '));
}

async function mgContacts() {
  if (MG.contacts === null) {
    const gen = MG.gen;
    mgSetBody(mgSpinner('Loading contacts…'));
    let list;
    try { list = await api('/api/manage/contacts'); } catch (e) { list = []; }
    if (gen !== MG.gen) return;
    MG.contacts = Array.isArray(list) ? list : [];
    if (MG.tab !== 'contacts') return;
  }
  const match = MG.contacts.filter(mgContactMatch);
  const set = MG.sel.contacts;
  const rows = match.slice(0, MG_CONTACT_ROWS).map((c) =>
    `<tr class="${set.has(c.id) ? 'on' : ''}" data-id="${c.id}"><td class="tk"><input type="checkbox" class="mgrtick"${set.has(c.id) ? ' checked' : ''}></td>` +
    `<td><b class="private">${esc(c.name)}</b>${c.org ? `<div class="small muted private">${esc(c.org)}</div>` : ''}</td>` +
    `<td class="private">${(c.phones || []).map(esc).join('<br>')}</td>` +
    `<td class="private">${(c.emails || []).map(esc).join('<br>')}</td></tr>`).join('');
  mgSetBody('<div class="mgtool">' + mgSearchBox('Search contacts') + `<b>${fmtNum(match.length)} contacts</b>` +
    '<span class="grow"></span><button class="btn soft small" onclick="mgSelContacts(true)">Select shown</button>' +
    '<button class="btn soft small" onclick="mgSelContacts(false)">Select none</button></div>' +
    '<div class="card mgtable-card"><table class="mgtable" data-set="contacts"><thead><tr><th class="tk"></th><th>Name</th><th>Phone</th><th>Email</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div>` +
    (match.length > MG_CONTACT_ROWS ? '<p class="muted small">Showing 1,500 - search to find others.</p>' : ''));
}

function mgSelContacts(on) {
  if (on) mgTickAll(MG.sel.contacts, MG.contacts.filter(mgContactMatch).map((c) => c.id), true);
  else mgTickAll(MG.sel.contacts, Array.from(MG.sel.contacts), false);
}

// ---- other data types ----

function mgXLabel(kind) { return (XK.find((x) => x[0] === kind) || [kind, kind])[1]; }

// "2 min 5 s", "45 s"; an absent duration counts as 0.
function xDur(sec) {
  const s = Math.max(0, Math.round(Number(sec) || 0));
  return s >= 60 ? Math.floor(s / 60) + ' min ' + (s % 60) + ' s' : s + ' s';
}

function xDate(r) {
  return ukDate(r.date || r.modified || r.start || r.due || '');
}

const X_HEADS = {
  notes: ['Note', 'Folder', 'Modified'],
  calls: ['Who', 'Call', 'When'],
  voicemail: ['From', 'Length', 'When'],
  memos: ['Recording', 'Length', 'When'],
  calendar: ['Event', 'Calendar', 'When'],
  reminders: ['Reminder', 'List', 'Due'],
  bookmarks: ['Page', 'Folder', ''],
  history: ['Page', '', 'Visited'],
};

function mgTag(text, cls) { return ` <span class="mgtag ${cls || ''}">${esc(text)}</span>`; }

// The three cells of one row, by type.
function xRow(kind, r) {
  const date = esc(xDate(r));
  if (kind === 'notes') {
    return [`<b class="private">${esc(r.title)}</b>${r.locked ? ' 🔒' : ''}${r.deleted ? mgTag('recently deleted', 'yellow') : ''}` +
      `<div class="small muted private mgclip">${esc(String(r.text || r.snippet || '').slice(0, 220))}</div>`, esc(r.folder), date];
  }
  if (kind === 'calls') {
    const dir = String(r.direction || '');
    const cls = /missed/i.test(dir) ? 'bad' : /outgoing/i.test(dir) ? 'blue' : 'good';
    return [`<b class="private">${esc(r.name || r.number)}</b>` +
      (r.name && r.number && r.number !== r.name ? `<div class="small muted private">${esc(r.number)}</div>` : ''),
    `<span class="${cls}">${esc(dir)}</span> · ${esc(r.type)}`, `${date}<div class="small muted">${esc(xDur(r.duration))}</div>`];
  }
  if (kind === 'voicemail' || kind === 'memos') {
    return [`<b class="private">${esc(r.name || r.title)}</b>${r.deleted ? mgTag('deleted', 'yellow') : ''}`,
      esc(xDur(r.duration)) + (r.audio ? ` <button class="btn soft small mgplay" onclick="xPlay(this, '${kind}', ${Number(r.id)})">▶ Play</button>` : ''),
      date];
  }
  if (kind === 'calendar') {
    return [`<b class="private">${esc(r.title)}</b>${r.location ? `<div class="small muted private">${esc(r.location)}</div>` : ''}`,
      esc(r.calendar), date + (r.all_day ? '<div class="small muted">All day</div>' : '')];
  }
  if (kind === 'reminders') {
    return [`${r.done ? '✓ ' : '○ '}<b class="private">${esc(r.title)}</b>${r.deleted ? mgTag('deleted', 'yellow') : ''}`,
      esc(r.list), r.due ? 'Due ' + date : ''];
  }
  // bookmarks and history
  return [`<b class="private">${esc(r.title)}</b><div class="small muted private mgurl">${esc(r.url)}</div>`,
    r.folder ? esc(r.folder) : (r.visits !== undefined && r.visits !== null ? fmtNum(r.visits) + ' visits' : ''), date];
}

async function mgExtras() {
  const kind = MG.xkind;
  const label = mgXLabel(kind);
  const count = (mgCounts0().extras || {})[kind] || 0;
  if (!MG.xdata[kind] && count > 0) {
    const gen = MG.gen;
    mgSetBody(mgSpinner('Loading…'));
    let list;
    try { list = await api('/api/manage/extras?kind=' + encodeURIComponent(kind)); } catch (e) { list = []; }
    if (gen !== MG.gen) return;
    MG.xdata[kind] = Array.isArray(list) ? list : [];
    if (MG.tab !== 'more' || MG.xkind !== kind) return;
  }
  const rows = MG.xdata[kind] || [];
  let h = `<h2 class="mgh">${esc(label)}</h2>`;
  if (!rows.length) {
    h += `<div class="mgempty">No ${esc(label.toLowerCase())} in this backup.` +
      (kind === 'calls' || kind === 'notes'
        ? ' Call history, Health and some Notes are only saved in <b>encrypted</b> backups - make the backup with a password.' : '') +
      '</div>';
    mgSetBody(h);
    return;
  }
  const match = rows.filter((r) => mgMatchQ(JSON.stringify(r)));
  const set = MG.sel.extras[kind] || new Set();
  const heads = X_HEADS[kind] || ['', '', ''];
  const body = match.slice(0, MG_EXTRA_ROWS).map((r) => {
    const cells = xRow(kind, r);
    const on = set.has(r.id);
    return `<tr class="${on ? 'on' : ''}" data-id="${Number(r.id)}"><td class="tk"><input type="checkbox" class="mgrtick"${on ? ' checked' : ''}></td>` +
      `<td>${cells[0]}</td><td>${cells[1]}</td><td>${cells[2]}</td></tr>`;
  }).join('');
  h += '<div class="mgtool">' + mgSearchBox('Search ' + label.toLowerCase()) + `<b>${fmtNum(match.length)} shown</b>` +
    '<span class="grow"></span><button class="btn soft small" onclick="mgSelExtras(true)">Select shown</button>' +
    '<button class="btn soft small" onclick="mgSelExtras(false)">Select none</button></div>' +
    `<div class="card mgtable-card"><table class="mgtable" data-set="x:${kind}"><thead><tr><th class="tk"></th>` +
    heads.map((t, i) => `<th${i === 2 ? ' class="mgwhen"' : ''}>${esc(t)}</th>`).join('') + `</tr></thead><tbody>${body}</tbody></table></div>` +
    (match.length > MG_EXTRA_ROWS ? '<p class="muted small">Showing 2,000 - search to find others.</p>' : '');
  mgSetBody(h);
}

function mgExtraSet(kind) {
  if (!MG.sel.extras[kind]) MG.sel.extras[kind] = new Set();
  return MG.sel.extras[kind];
}

function mgSelExtras(on) {
  const kind = MG.xkind;
  const set = mgExtraSet(kind);
  if (on) mgTickAll(set, (MG.xdata[kind] || []).filter((r) => mgMatchQ(JSON.stringify(r))).map((r) => Number(r.id)), true);
  else mgTickAll(set, Array.from(set), false);
}

function xPlay(btn, kind, id) {
  for (const old of document.querySelectorAll('audio.mgaudio')) old.remove();
  const a = document.createElement('audio');
  a.className = 'mgaudio';
  a.controls = true;
  a.autoplay = true;
  a.addEventListener('error', () => toast("This recording couldn't be played - it may not be in the backup."));
  a.src = `/api/manage/audio?kind=${encodeURIComponent(kind)}&id=${encodeURIComponent(id)}`;
  btn.after(a);
}

// Ticks in the contact and data-type tables.
document.addEventListener('click', (e) => {
  const tick = e.target.closest('#mgBody .mgtable .mgrtick');
  if (!tick) return;
  const table = tick.closest('.mgtable');
  const row = tick.closest('tr');
  const id = Number(row.dataset.id);
  const which = table.dataset.set;
  const set = which === 'contacts' ? MG.sel.contacts : mgExtraSet(which.slice(2));
  mgToggle(set, id);
  tick.checked = set.has(id);
  row.classList.toggle('on', set.has(id));
});

// ---- apps of the live phone ----

let mgAppsTimer = 0;

async function mgApps() {
  if (!state.apps || state.apps.status !== 'ready') {
    mgSetBody(mgSpinner('Reading apps from the iPhone…'));
    let r;
    try { r = await api('/api/stats/apps'); } catch (e) { r = { status: 'error', error: e.message }; }
    state.apps = r;
    if (MG.tab !== 'apps' || visibleView() !== 'manage') return;
    if (r.status === 'running') {
      clearTimeout(mgAppsTimer);
      mgAppsTimer = setTimeout(() => { if (MG.tab === 'apps' && visibleView() === 'manage') mgApps(); }, 1500);
      return;
    }
    if (r.status !== 'ready') {
      mgSetBody('<div class="mgempty">' + (r.status === 'nodevice' ? 'Connect the iPhone to list its apps.'
        : r.status === 'busy' ? 'The iPhone is busy - the app list appears when the scan finishes.'
          : 'Could not read the apps: ' + esc(r.error || r.status)) + '</div>');
      return;
    }
    mgSideRender();
  }
  const a = state.apps;
  const apps = Array.isArray(a.data) ? a.data : [];
  const shown = apps.filter((x) => mgMatchQ(x.name + ' ' + x.bundle));
  const total = apps.reduce((n, x) => n + (Number(x.total_bytes) || 0), 0);
  const rows = shown.map((x) =>
    `<tr><td class="mgappic"><img loading="lazy" alt="" src="/api/device/icon/${encodeURIComponent(x.bundle)}" onerror="this.style.visibility='hidden'"></td>` +
    `<td><b>${esc(x.name || x.bundle)}</b><div class="small muted">${esc(x.bundle)}</div></td><td>${esc(x.version)}</td>` +
    `<td>${fmtBytes(x.app_bytes)}</td><td>${fmtBytes(x.data_bytes)}</td><td><b>${fmtBytes(x.total_bytes)}</b></td></tr>`).join('');
  mgSetBody('<h2 class="mgh">Apps</h2><div class="mgtool">' + mgSearchBox('Search apps') +
    `<span class="muted mgtool-text">${fmtNum(apps.length)} apps installed from the App Store and elsewhere · ${fmtBytes(total)} (app + its data)</span>` +
    '<span class="grow"></span><button class="btn soft small" onclick="showView(\'apps\')">Remove apps…</button></div>' +
    '<div class="card mgtable-card"><table class="mgtable apps"><thead><tr><th></th><th>App</th><th>Version</th><th>App</th><th>Data</th><th>Total</th></tr></thead>' +
    `<tbody>${rows}</tbody></table></div>` +
    '<p class="muted small">App data such as chats inside other apps is only readable for apps that keep it in the iPhone backup (WhatsApp is shown above).</p>');
}

// ---- recovered ----

// The record holds every fragment of the backup, so it is fetched once per session.
async function mgRecovered() {
  const gen = MG.gen;
  let r = MG.recovered;
  if (!r) {
    mgSetBody(mgSpinner('Loading…'));
    try { r = await api('/api/manage/recovered'); } catch (e) {
      if (gen === MG.gen && MG.tab === 'recovered') mgSetBody(`<div class="mgempty bad">${esc(e.message)}</div>`);
      return;
    }
    if (gen !== MG.gen) return;
    MG.recovered = r;
  }
  if (MG.tab !== 'recovered') return;
  const c = mgCounts0();
  const frag = r.fragments || {};
  const convs = Array.isArray(r.messages) ? r.messages : [];
  let h = '<div class="mgtool"><span class="muted small mgrec-note">Items still present in this backup. Fragment counts are readable text ' +
    'candidates from database pages; they may be partial or include leftover metadata, and do not represent complete recovered ' +
    'conversations.</span><button class="btn soft small" onclick="mgSaveRecovered()">Save recovered texts</button></div><div class="mgrec">';
  h += '<div class="card"><h3>📷 Recently deleted photos &amp; videos</h3>' + (c.deleted_photos
    ? `<p>${fmtNum(c.deleted_photos)} item(s) still in the phone's Recently Deleted album (kept for 30 days).</p>` +
      '<div class="mgbtns"><button class="btn soft small" onclick="mgShowPhotos(\'deleted\')">Show them</button>' +
      '<button class="btn soft small" onclick="mgSelDeleted()">Tick all of them</button></div>'
    : '<p class="muted">None in this backup.</p>') +
    (c.hidden_photos ? `<p>${fmtNum(c.hidden_photos)} photo(s) are in the Hidden album.</p>` +
      '<button class="btn soft small" onclick="mgShowPhotos(\'hidden\')">Show hidden</button>' : '') + '</div>';
  h += '<div class="card"><h3>🗒️ Deleted notes, voicemail, memos &amp; reminders</h3>' + (c.deleted_extras
    ? `<p>${fmtNum(c.deleted_extras)} item(s) marked <i>deleted</i> but still in the backup (shown with a yellow deleted tag).</p>` +
      '<button class="btn soft small" onclick="mgCat(\'x:notes\')">Show them</button>'
    : '<p class="muted">None in this backup.</p>') + '</div>';
  h += '<div class="card"><h3>💬 Recently deleted messages</h3>' + (convs.length
    ? '<div class="mgrec-list">' + convs.map((cv) => `<div class="mgrec-chat"><b class="private" dir="auto">${esc(cv.title)}</b> ` +
      `<span class="muted small">${fmtNum((cv.messages || []).length)} message(s)</span>` +
      (cv.messages || []).map((m) => `<div class="mgrec-msg"><small class="who private">${esc(m.who)}</small>` +
        `<div class="private">${esc(m.text)}</div><small class="muted">${esc(ukDate(m.t))}` +
        (m.deleted ? ` · <span class="bad">deleted ${esc(ukDate(m.deleted))}</span>` : '') + '</small></div>').join('') + '</div>').join('') + '</div>'
    : '<p class="muted">None - either nothing was deleted in the last 30-40 days, or the phone is older than iOS 16.</p>') + '</div>';
  const fragCard = (title, items, fmt) => `<div class="card"><h3>${title}</h3>` + (items.length
    ? `<p>${fmtNum(items.length)} readable candidates found in SQLite pages or its write-ahead log. These pieces can be incomplete and have no reliable date or sender.</p>` +
      `<div class="mgfrags private">${items.map((x) => `<div>${fmt(x)}</div>`).join('')}</div>`
    : '<p class="muted">Nothing left over - iOS has already cleaned these up.</p>') + '</div>';
  h += fragCard('🧩 Deleted message fragments', frag.messages || [], esc);
  h += fragCard('🧩 Deleted WhatsApp fragments', frag.whatsapp || [], esc);
  h += fragCard('👤 Numbers &amp; emails from deleted contacts', frag.contacts || [], (x) => esc(contactFragText(x)));
  h += '<div class="card muted-card"><h3>What can\'t be recovered</h3><p class="small">Since iOS 11 every file has its own encryption key ' +
    'and deleting it destroys the key - no tool (UltFone, Dr.Fone…) can bring those back. Older data is often still in an ' +
    '<b>older backup</b>: use <b>Older backups…</b> above. Instagram, Facebook, Snapchat and TikTok messages are kept on ' +
    'their servers: the customer can get them with the app\'s own \'Download your information\'.</p></div></div>';
  mgSetBody(h);
}

function mgShowPhotos(filter) {
  MG.filter = filter;
  MG.limit = 240;
  mgCat('photos');
}

function mgSelDeleted() {
  for (const p of MG.photos) if (p.deleted) MG.sel.photos.add(p.id);
  mgBar();
  toast('All recently deleted photos & videos are ticked - use Download selected or Send to iPhone.', 6000);
}

async function mgSaveRecovered() {
  try {
    const r = await api('/api/manage/save_recovered', {});
    toast('Saved: ' + r.folder, 7000);
    api('/api/open', { path: r.folder }).catch(() => {});
  } catch (e) {
    toast(e.message, 7000);
  }
}

MG_DRAW.contacts = mgContacts;
MG_DRAW.more = mgExtras;
MG_DRAW.apps = mgApps;
MG_DRAW.recovered = mgRecovered;
