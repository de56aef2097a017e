'use strict';
// Manage: a job's backup opened as a session on the service and browsed like the phone
// itself. This module holds the record, the head card, the category list, opening and
// closing, and the older-backups dialog; the categories live in manage-*.js.

const MG_CATS = [
  ['photos', 'Photos & Videos', 'photo', '#F97316'],
  ['messages', 'Messages', 'message', '#16A34A'],
  ['whatsapp', 'WhatsApp', 'whatsapp', '#15803D'],
  ['contacts', 'Contacts', 'contacts', '#64748B'],
  ['x:notes', 'Notes', 'note', '#CA8A04'],
  ['x:calls', 'Call history', 'phone', '#22C55E'],
  ['x:voicemail', 'Voicemail', 'voicemail', '#0EA5E9'],
  ['x:memos', 'Voice Memos', 'mic', '#DC2626'],
  ['x:calendar', 'Calendar', 'calendar', '#EF4444'],
  ['x:reminders', 'Reminders', 'check', '#2563EB'],
  ['x:bookmarks', 'Safari bookmarks', 'globe', '#0284C7'],
  ['x:history', 'Safari history', 'globe', '#0369A1'],
  ['apps', 'Apps', 'apps', '#7C3AED'],
  ['recovered', 'Recovered (deleted)', 'recover', '#DB2777'],
];

const XK = [
  ['notes', 'Notes'], ['calls', 'Call history'], ['voicemail', 'Voicemail'], ['memos', 'Voice Memos'],
  ['calendar', 'Calendar'], ['reminders', 'Reminders'], ['bookmarks', 'Safari bookmarks'], ['history', 'Safari history'],
];

function mgEmptySel() {
  return { photos: new Set(), contacts: new Set(), messages: new Set(), whatsapp: new Set(), extras: {} };
}

const MG = {
  s: null,              // the session summary, or null
  tab: 'photos',        // photos, messages, contacts, whatsapp, more, recovered, apps
  photos: [],
  photoIx: new Map(),   // file id -> photo record
  contacts: null,
  chats: null,
  wa: null,
  recovered: null,      // the recovered record, fetched when first shown
  limit: 240,
  filter: 'all',        // all, photo, video, deleted, hidden
  sel: mgEmptySel(),
  xkind: 'notes',
  xdata: {},
  open: { messages: null, whatsapp: null },
  after: null,          // null or "airdrop"
  wantOpen: false,
  q: '',
  scan: null,           // the Scan iPhone banner's state; the scan flow (scan.js) keeps and draws it
  gen: 0,               // bumped by every reset, so answers for an older session are dropped
  waiters: [],          // openManage callers waiting for the session to leave "loading"
  pollTimer: 0,
};

function mgReady() { return !!(MG.s && MG.s.status === 'ready'); }
function mgCounts0() { return (MG.s && MG.s.counts) || {}; }

function mgReset() {
  MG.gen += 1;
  clearTimeout(MG.pollTimer);
  MG.s = null;
  MG.photos = [];
  MG.photoIx = new Map();
  MG.contacts = null;
  MG.chats = null;
  MG.wa = null;
  MG.recovered = null;
  MG.limit = 240;
  MG.xdata = {};
  MG.sel = mgEmptySel();
  MG.open = { messages: null, whatsapp: null };
  if (typeof mgPreviewClose === 'function') mgPreviewClose();
}

// ---- layout ----

function mgRoot() {
  const root = $('mgRoot');
  if (!root.dataset.built) {
    root.dataset.built = '1';
    root.innerHTML = '<div class="mg"><aside id="mgSide" class="mgside"></aside>' +
      '<div class="mgmain"><div id="mgHead" class="card mghead"></div><div id="mgBody" class="mgbody"></div></div></div>';
  }
  return root;
}

function mgBody() { mgRoot(); return $('mgBody'); }

function mgSetBody(html) {
  const b = mgBody();
  b.innerHTML = html;
  paintIcons(b);
  return b;
}

function mgSpinner(text) {
  return `<div class="mgwait"><span class="ring"></span><span>${esc(text)}</span></div>`;
}

// While a scan runs its banner stands in for the head (the scan flow marks the view) and
// the category counts still to come show a spinner.
function mgScanRunning() { return !!(MG.scan && MG.scan.state === 'running'); }

// ---- head card ----

function mgOpenLabel() {
  const job = $('job').value.trim();
  return 'Open backup' + (job ? ' for job ' + job : '');
}

function mgHead(error) {
  mgRoot();
  const h = $('mgHead');
  if (error) {
    const noBackup = String(error).includes('No backup');
    const backupId = state.actions.backup ? 'backup' : '';
    h.className = 'card mghead err';
    h.innerHTML = `<div class="mghead-text"><b class="mgerr">${esc(error)}</b><div class="muted small">` +
      (noBackup
        ? 'Manage reads the job\'s full backup. Make one first - it opens here automatically when it finishes.'
        : 'Check the job number and backup password at the top.') + '</div></div>' +
      (noBackup
        ? `<button class="btn" data-action="${backupId}" onclick="mgBackupFirst()">Make full backup</button>`
        : '<button class="btn soft" onclick="mgStart()">Try again</button>');
    mgSetBody('');
  } else if (!mgReady()) {
    h.className = 'card mghead';
    h.innerHTML = '<div class="mghead-text"><b>Preview a job\'s backup</b><div class="muted small">Enter the job number and ' +
      'backup password at the top, then open it. Photos, messages, contacts and WhatsApp appear like on the phone - tick ' +
      'what the customer wants, then download it or send it to the new iPhone.</div></div>' +
      '<div class="mghead-btns"><button class="btn soft" onclick="mgBackupsOpen()">Older backups…</button>' +
      `<button class="btn" onclick="mgStart()">${esc(mgOpenLabel())}</button></div>`;
    if (!MG.s && !mgScanRunning() && MG.tab !== 'apps') mgSetBody('');
  } else {
    const s = MG.s;
    const info = s.info || {};
    const c = s.counts || {};
    h.className = 'card mghead ready';
    h.innerHTML = '<span class="mgdev"><span data-icon="device"></span></span><div class="mghead-text">' +
      `<b class="mgtitle">Job ${esc(s.job)}${s.custom_backup ? ' (older backup)' : ''} · ` +
      `<span class="private">${esc(info.device || 'iPhone')}</span> · iOS ${esc(info.ios || '?')}</b>` +
      `<div class="muted small">Backup ${esc(ukDate(info.date))}${info.encrypted ? ' · encrypted' : ''} · ` +
      `${fmtNum(c.photos)} photos, ${fmtNum(c.videos)} videos (${fmtBytes(c.media_bytes)})` +
      (s.heif === false ? ' · <span class="warn">HEIC photos show no preview here: the HEIF decoder is not installed on this computer.</span>' : '') +
      '</div></div><div class="mghead-btns"><button class="btn soft small" onclick="mgBackupsOpen()">Older backups…</button>' +
      '<button class="btn soft small" onclick="mgClose()">Close</button></div>';
  }
  paintIcons(h);
  updateButtons();
  mgSideRender();
  mgBar();
}

// ---- opening and polling ----

function mgSettle() {
  const w = MG.waiters;
  MG.waiters = [];
  for (const fn of w) fn(MG.s);
}

function mgWait() {
  return new Promise((resolve) => MG.waiters.push(resolve));
}

async function mgOpenWith(body) {
  mgReset();
  const gen = MG.gen;
  mgHead();
  mgSetBody(mgSpinner('Opening the backup…'));
  const waiting = mgWait();
  try {
    MG.s = await api('/api/manage/open', body);
  } catch (e) {
    if (gen !== MG.gen) return waiting;
    MG.s = null;
    mgHead(e.message);
    runHooks('manage', { status: 'error', error: e.message });
    mgSettle();
    return waiting;
  }
  if (gen === MG.gen) mgPoll();
  return waiting;
}

// The "Open backup" and "Try again" buttons. Resolves to the summary once loading ends.
async function mgStart() {
  const job = $('job').value.trim();
  if (!job) {
    toast('Enter a job number first.');
    $('job').focus();
    return null;
  }
  return mgOpenWith({ job, password: $('password').value });
}

async function mgPoll() {
  const gen = MG.gen;
  clearTimeout(MG.pollTimer);
  let s;
  try {
    s = await api('/api/manage/status');
  } catch (e) {
    s = null;
  }
  if (gen !== MG.gen) return;
  if (!s || s.status === 'closed') {
    MG.s = null;
    mgHead();
    runHooks('manage', { status: 'closed' });
    mgSettle();
    return;
  }
  MG.s = s;
  if (s.status === 'loading') {
    mgHead();
    // While a scan runs its banner shows the step instead.
    if (!mgScanRunning()) mgSetBody(mgSpinner(s.step || 'Opening the backup…'));
    runHooks('manage', s);
    MG.pollTimer = setTimeout(mgPoll, 800);
    return;
  }
  mgHead(s.status === 'error' ? (s.error || 'The backup could not be opened.') : null);
  if (s.status === 'ready') {
    let list = [];
    try { list = await api('/api/manage/photos'); } catch (e) { list = []; }
    if (gen !== MG.gen) return;
    MG.photos = Array.isArray(list) ? list : [];
    MG.photoIx = new Map(MG.photos.map((p) => [p.id, p]));
    mgTab(MG.tab);
  }
  runHooks('manage', s);
  mgSettle();
}

async function mgClose() {
  try { await api('/api/manage/close', {}); } catch (e) { /* closing is best effort */ }
  mgReset();
  mgHead();
}

// Make the backup first, then open it here when it finishes.
function mgBackupFirst() {
  MG.wantOpen = true;
  startAction('backup');
}

// ---- the category list ----

function mgCatCount(key) {
  if (key === 'apps') {
    const a = state.apps;
    return a && a.status === 'ready' && Array.isArray(a.data) ? a.data.length : null;
  }
  if (!mgReady()) {
    const m = state.media;
    if (key === 'photos' && m && m.status === 'ready' && m.data) return (Number(m.data.photos) || 0) + (Number(m.data.videos) || 0);
    return null;
  }
  const c = mgCounts0();
  if (key === 'photos') return (c.photos || 0) + (c.videos || 0);
  if (key === 'messages') return c.chats || 0;
  if (key === 'whatsapp') return c.whatsapp || 0;
  if (key === 'contacts') return c.contacts || 0;
  if (key === 'recovered') {
    return (c.deleted_photos || 0) + (c.deleted_messages || 0) + (c.fragments || 0) + (c.deleted_extras || 0);
  }
  if (key.startsWith('x:')) return (c.extras || {})[key.slice(2)] || 0;
  return null;
}

function mgCurrentKey() {
  return MG.tab === 'more' ? 'x:' + MG.xkind : MG.tab;
}

function mgSideRender() {
  mgRoot();
  const side = $('mgSide');
  const cur = mgCurrentKey();
  side.innerHTML = MG_CATS.map(([key, caption, icon, colour]) => {
    const n = mgCatCount(key);
    const count = n === null ? (mgScanRunning() ? '<span class="ring small"></span>' : '–') : fmtNum(n);
    return `<button class="mgcat${key === cur ? ' on' : ''}" data-cat="${key}">` +
      `<span class="mgcat-ic" style="background:${colour}"><span data-icon="${icon}"></span></span>` +
      `<span class="mgcat-name">${esc(caption)}</span><span class="mgcat-n">${count}</span></button>`;
  }).join('');
  paintIcons(side);
}

function mgCat(key) {
  MG.q = '';
  if (key.startsWith('x:')) { MG.xkind = key.slice(2); MG.tab = 'more'; } else MG.tab = key;
  if (MG.tab === 'apps' || mgReady()) { mgTab(MG.tab); return; }
  mgSideRender();
  mgSetBody(mgScanRunning()
    ? '<div class="mgempty">Still scanning - this fills in as soon as the scan finishes.</div>'
    : '<div class="mgempty">Press <b>Scan iPhone</b> on Home (or open a backup above) to see this.</div>');
}

const MG_DRAW = {};   // category -> its drawing function (the manage-*.js modules register here)

function mgTab(tab) {
  MG.tab = tab;
  if (mgReady()) mgHead();
  mgDraw();
  mgSideRender();
  mgBar();
}

// Draws the current category without resetting its search text.
function mgDraw() {
  const fn = MG_DRAW[MG.tab];
  if (fn && (MG.tab === 'apps' || mgReady())) fn();
}

// ---- search boxes: stored at every keystroke, drawn 250 ms after the last one ----

let mgSearchTimer = 0;

function mgSearchBox(placeholder) {
  return `<input class="field mgsearch" type="search" placeholder="${esc(placeholder)}" value="${esc(MG.q)}" ` +
    'autocomplete="off" spellcheck="false" oninput="mgSearchInput(this.value)">';
}

function mgSearchInput(value) {
  MG.q = value;
  clearTimeout(mgSearchTimer);
  mgSearchTimer = setTimeout(() => {
    // The chat list filters its rows only, so an open conversation keeps its pages.
    const rows = document.querySelector('#mgBody .mgcrows');
    if (rows && (MG.tab === 'messages' || MG.tab === 'whatsapp')) mgChatRows(MG.tab, rows); else mgDraw();
    const box = document.querySelector('#mgBody .mgsearch');
    if (box) { box.focus(); const n = box.value.length; box.setSelectionRange(n, n); }
  }, 250);
}

function mgMatchQ(...texts) {
  const q = MG.q.trim().toLowerCase();
  if (!q) return true;
  return texts.some((t) => String(t === undefined || t === null ? '' : t).toLowerCase().includes(q));
}

// ---- older backups ----

function mgDialog(id, title, width) {
  let m = $(id);
  if (!m) {
    m = document.createElement('div');
    m.id = id;
    m.className = 'modal';
    m.hidden = true;
    m.innerHTML = `<div class="dialog mgdialog" role="dialog" aria-modal="true" style="width:${width}px">` +
      `<h3 class="mgdtitle">${esc(title)}</h3><div class="mgdbody"></div>` +
      `<div class="cbuttons"><button class="btn outline" data-close>Close</button></div></div>`;
    m.addEventListener('click', (e) => { if (e.target === m || e.target.closest('[data-close]')) m.hidden = true; });
    document.body.appendChild(m);
  }
  return m;
}

async function mgBackupsOpen() {
  const m = mgDialog('mgBackups', 'Open an older backup', 600);
  const body = m.querySelector('.mgdbody');
  const intro = '<p class="muted small">Backups made by Finder/iTunes on this computer and every earlier job backup. ' +
    'Older backups often still hold photos and messages that were deleted from the phone since.</p>';
  body.innerHTML = intro + '<div class="mgblist">' + mgSpinner('Looking for backups…') + '</div>';
  m.hidden = false;
  let r;
  try { r = await api('/api/manage/backups'); } catch (e) { r = {}; }
  const list = Array.isArray(r.backups) ? r.backups : [];
  MG.backups = list;
  let h = intro;
  if (r.finder_blocked) {
    h += '<div class="mgblocked"><b>Finder backups are locked</b><div class="small">macOS needs permission to read them: ' +
      'System Settings → Privacy &amp; Security → Full Disk Access → turn on Kelvarn (or Terminal while testing), then try again.</div></div>';
  }
  h += '<div class="mgblist">' + (list.length ? list.map((b, i) =>
    `<div class="mgbrow"><div class="mgbtext"><b class="private">${esc(b.device || 'iPhone')} · iOS ${esc(b.ios || '?')}</b>` +
    `<div class="muted small">${esc(b.source)} · ${esc(ukDate(b.date))}${b.encrypted ? ' · encrypted' : ''}</div></div>` +
    `<button class="btn small" onclick="mgOpenBackup(MG.backups[${i}])">Open</button></div>`).join('')
    : '<div class="muted">No other backups found on this computer.</div>') + '</div>';
  body.innerHTML = h;
}

function mgBackupsClose() {
  const m = $('mgBackups');
  if (m) m.hidden = true;
}

async function mgOpenBackup(b) {
  const job = $('job').value.trim();
  if (!job) {
    toast('Enter the job number first - saved items are filed under it.');
    return null;
  }
  mgBackupsClose();
  return mgOpenWith({ job, password: $('password').value, backup: b.path });
}

// ---- the entry point other views use ----

// Shows Manage and opens `job`'s newest backup (or the given backup folder, one of the
// older-backups list) as the session. A job given here becomes the job bar's job, since
// everything saved from the session is filed under it. Resolves to the summary once the
// session has loaded (or failed), null when nothing was opened.
function openManage(opts) {
  const o = opts || {};
  const field = $('job');
  if (o.job && field.value.trim() !== String(o.job)) {
    field.value = String(o.job);
    field.dispatchEvent(new Event('change'));
  }
  showView('manage');
  if (o.backup) return mgOpenBackup({ path: o.backup });
  return mgStart();
}

// ---- wiring into the frame ----

function mgAfterTask(r) {
  if (r.action === 'backup' && MG.wantOpen) {
    MG.wantOpen = false;
    if (r.rc === 0) { showView('manage'); mgStart(); }
  }
  if (r.action === 'managedl') {
    if (r.rc === 0) { MG.sel = mgEmptySel(); mgDraw(); mgBar(); }
    if (MG.after === 'airdrop') {
      MG.after = null;
      api('/api/manage/airdrop', {}).then((a) => toast(a.message || '', 9000), (e) => toast(e.message, 8000));
    }
  }
}

VIEW_LOADERS.manage = () => {
  mgRoot();
  if (!MG.s) {
    mgHead();
    if (MG.tab === 'apps') mgDraw();
  }
  mgSideRender();
  mgBar();
};

hook('afterTask', mgAfterTask);
hook('busy', () => { if (visibleView() === 'manage') mgBar(); });
hook('device', () => { if (visibleView() === 'manage') mgSideRender(); });

document.addEventListener('click', (e) => {
  const cat = e.target.closest('#mgSide .mgcat');
  if (cat) mgCat(cat.dataset.cat);
});
$('job').addEventListener('input', () => {
  // The head's button names the job; a new job number also clears an old error.
  if (!mgReady() && !(MG.s && MG.s.status === 'loading') && visibleView() === 'manage') mgHead();
});
