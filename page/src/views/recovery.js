'use strict';
// Data Recovery: a deep scan (a fresh data-only copy of the phone, then opening it as the
// Manage session, which runs the deleted-data search) or an analysis of the newest copy
// that already exists. Only what was found is listed; ticked items are saved or sent.

const REC_STAGES = ['Connect', 'Secure copy', 'Photos', 'Messages', 'Contacts', 'WhatsApp', 'Results'];

// The session's loading steps, searched in this order. It reads contacts before messages,
// so the stage may move back; the percent only rises.
const REC_STEPMAP = [
  ['Opening', 2, 72],
  ['Reading photos', 2, 76],
  ['recently deleted photos', 2, 80],
  ['Reading contacts', 4, 84],
  ['Reading messages', 3, 88],
  ['deleted messages', 3, 92],
  ['WhatsApp', 5, 96],
];

const REC = {
  phase: 'idle',
  pct: 0,
  step: '',
  stage: 0,
  tab: 'photos',
  sel: recEmptySel(),
  data: null,
};

function recEmptySel() {
  return { photos: new Set(), messages: new Set(), whatsapp: new Set(), contacts: new Set() };
}

function recJob() { return $('job').value.trim(); }

function recScanning() { return REC.phase === 'backup' || REC.phase === 'analyse'; }

function openRecovery() { showView('recovery'); }

function recIdle() {
  REC.phase = 'idle';
  REC.pct = 0;
  recRender();
}

function recDeviceLine() {
  if (!deviceConnected()) return 'No iPhone connected';
  const ios = String((state.device.summary || {}).iOS || '').split(/\s+/)[0];
  return (deviceModel() || 'iPhone') + ' · iOS ' + ios;
}

function recCard() {
  const scanning = recScanning();
  const done = REC.phase === 'done';
  const job = recJob();
  let head;
  let sub;
  if (scanning) {
    head = 'Scanning…';
    sub = esc(REC.step);
  } else if (done) {
    head = 'Scan complete';
    sub = 'Found items are listed below - tick them to save or send to an iPhone.';
  } else {
    head = 'Deep scan for deleted data';
    sub = 'Photos &amp; videos, messages, contacts and WhatsApp (and WhatsApp Business). ' + esc(recDeviceLine());
  }
  const buttons = scanning
    ? '<button class="btn danger small" id="recStop">Stop</button>'
    : '<button class="btn soft" id="recLatest">Scan latest backup</button>' +
      `<button class="btn" id="recDeep"${deviceConnected() && !state.busy ? '' : ' disabled'}>${done ? 'Scan again' : 'Start deep scan'}</button>`;
  const stages = REC_STAGES.map((name, i) => {
    const past = i < REC.stage;
    const cur = i === REC.stage && REC.phase !== 'idle';
    return `<li class="${past ? 'past' : ''}${cur ? ' cur' : ''}"><span class="rdot">${past ? '✓' : i + 1}</span><span>${esc(name)}</span></li>`;
  }).join('');
  let note = '';
  if (REC.phase === 'idle') {
    note = '<p class="rnote">Deep scan makes a fresh secure copy of the recoverable areas of the iPhone (job ' + esc(job || '?') +
      '), then searches the photo library, message database, contacts and WhatsApp for deleted items. Takes about 5-20 minutes. Enter the job number' +
      (deviceConnected() ? '' : ', connect the iPhone') + ' and its backup password (if it has one) at the top.</p>';
  }
  return `<div class="card reccard${scanning ? ' scanning' : ''}">
    <div class="rtop">
      <div class="radar"><span data-icon="recover"></span></div>
      <div class="rhead"><h2>${head}</h2><p class="rsub">${sub}</p></div>
      <div class="rbtns">${buttons}</div>
    </div>
    <div class="rbar"><i style="width:${Math.max(0, Math.min(100, REC.pct))}%"></i></div>
    <div class="rpct">${REC.phase === 'idle' ? '' : Math.round(REC.pct) + '%'}</div>
    <ol class="rstages">${stages}</ol>
    ${note}
  </div>`;
}

function recRender() {
  const root = $('recRoot');
  if (!root) return;
  let h = recCard();
  if (REC.phase === 'done' && REC.data) h += recResults();
  root.innerHTML = h;
  paintIcons(root);
  recBind(root);
}

async function recStart(deep) {
  const job = recJob();
  if (!job) {
    toast('Enter the job number first.');
    $('job').focus();
    return;
  }
  REC.sel = recEmptySel();
  REC.data = null;
  REC.stage = 0;
  REC.pct = 1;
  REC.step = 'Connecting…';
  if (!deep) {
    recAnalyse(null);
    return;
  }
  if (!deviceConnected()) {
    recIdle();
    toast('Connect and unlock the iPhone first.');
    return;
  }
  REC.phase = 'backup';
  REC.stage = 1;
  REC.pct = 3;
  REC.step = 'Making a secure copy of the iPhone\'s data areas…';
  recRender();
  const a = state.actions.recoveryscan || { id: 'recoveryscan', label: 'Data Recovery - deep scan' };
  let r;
  try {
    r = await api('/api/run', collectParams(a));
  } catch (e) {
    recIdle();
    toast(e.message, 8000);
    return;
  }
  // As a launch, but the drawer stays closed: the card shows the progress.
  state.task = r.task;
  state.next = 0;
  $('dlog').textContent = '';
  $('dtitle').textContent = a.label;
  $('dinput').hidden = true;
  setStatus('Running ' + fmtElapsed(0), 'run');
  setBusy(true);
  pollTask();
}

// The copy's own output drives the bar from 3% to 70%.
function recOnLines(lines) {
  if (REC.phase !== 'backup') return;
  for (const line of lines) {
    const v = linePercent(line);
    if (v !== null) {
      REC.pct = 3 + v * 0.67;
      REC.step = 'Secure copy ' + Math.round(v) + '% - keep the iPhone unlocked and connected';
    } else if (/passcode/i.test(line)) {
      REC.step = 'Enter the passcode on the iPhone to allow the copy';
    }
  }
  recRender();
}

async function recLatest(job) {
  try {
    return await api('/api/recovery/latest?job=' + encodeURIComponent(job));
  } catch (e) {
    return {};
  }
}

async function recAfterTask(r) {
  if (r.action !== 'recoveryscan' || REC.phase !== 'backup') return;
  if (r.rc !== 0) {
    recIdle();
    toast('The secure copy didn\'t finish - see Activity.', 8000);
    return;
  }
  const latest = await recLatest(recJob());
  recAnalyse(latest.scan || null);
}

async function recAnalyse(path) {
  const job = recJob();
  REC.phase = 'analyse';
  REC.stage = 2;
  REC.pct = Math.max(REC.pct, 70);
  REC.step = 'Opening the copy…';
  recRender();
  if (!path) {
    const latest = await recLatest(job);
    path = latest.scan || latest.job || null;
    if (!path) {
      recIdle();
      toast('No backup for job ' + job + ' yet - use Start deep scan.', 8000);
      return;
    }
  }
  mgReset();
  try {
    await api('/api/manage/open', { job, password: $('password').value, backup: path });
  } catch (e) {
    recIdle();
    toast(e.message, 8000);
    return;
  }
  recPoll();
}

function recStepMap(step) {
  for (const [fragment, stage, pct] of REC_STEPMAP) {
    if (step.includes(fragment)) {
      REC.stage = stage;
      REC.pct = Math.max(REC.pct, pct);
      return;
    }
  }
}

async function recPoll() {
  if (REC.phase !== 'analyse') return;
  let s;
  try {
    s = await api('/api/manage/status');
  } catch (e) {
    s = null;
  }
  MG.s = s && s.status !== 'closed' ? s : null;
  if (REC.phase !== 'analyse') return;
  if (!s || s.status === 'closed' || s.status === 'error') {
    recIdle();
    toast((s && s.error) || 'Couldn\'t open the copy.', 9000);
    return;
  }
  if (s.status === 'loading') {
    REC.step = String(s.step || '');
    recStepMap(REC.step);
    recRender();
    setTimeout(recPoll, 500);
    return;
  }
  const [rec, photos] = await Promise.all([
    api('/api/manage/recovered').catch(() => null),
    api('/api/manage/photos').catch(() => []),
  ]);
  const list = Array.isArray(photos) ? photos : [];
  MG.photos = list;
  MG.photoIx = new Map(list.map((p) => [p.id, p]));
  const record = rec && typeof rec === 'object' ? rec : {};
  const frag = record.fragments || {};
  REC.data = {
    rec: {
      messages: Array.isArray(record.messages) ? record.messages : [],
      fragments: {
        messages: Array.isArray(frag.messages) ? frag.messages : [],
        whatsapp: Array.isArray(frag.whatsapp) ? frag.whatsapp : [],
        contacts: Array.isArray(frag.contacts) ? frag.contacts : [],
      },
    },
    photos: list.filter((p) => p.deleted),
    hidden: list.filter((p) => p.hidden && !p.deleted),
  };
  REC.phase = 'done';
  REC.stage = 7;
  REC.pct = 100;
  REC.step = '';
  recRender();
  // The copy stays open as Manage's session, so Manage shows it from now on.
  mgTab(MG.tab);
}

function recCancel() {
  if (state.task) api('/api/cancel', {}).catch(() => {});
  recIdle();
}

function recDeletedCount() {
  return REC.data.rec.messages.reduce((n, c) => n + (Array.isArray(c.messages) ? c.messages.length : 0), 0);
}

function recResults() {
  const d = REC.data;
  const f = d.rec.fragments;
  const tiles = [
    ['photos', '📷', fmtNum(d.photos.length) + (d.hidden.length ? ` (+${fmtNum(d.hidden.length)} hidden)` : ''), 'Deleted photos & videos'],
    ['messages', '💬', fmtNum(recDeletedCount()) + ' + ' + fmtNum(f.messages.length) + ' fragments', 'Deleted messages'],
    ['whatsapp', '🟢', fmtNum(f.whatsapp.length), 'WhatsApp fragments'],
    ['contacts', '👤', fmtNum(f.contacts.length), 'Deleted contact details'],
  ].map(([tab, emoji, value, caption]) =>
    `<button class="rtile${REC.tab === tab ? ' on' : ''}" data-rectab="${tab}"><span class="remoji">${emoji}</span>` +
    `<b>${esc(value)}</b><small>${esc(caption)}</small></button>`).join('');
  const noPhoto = !REC.sel.photos.size || state.busy;
  return `<div class="rtiles">${tiles}</div>
    <div class="card rresults">
      <div class="rtools">
        <span class="rselinfo">${esc(recSelInfo())}</span>
        <span class="grow"></span>
        <button class="btn soft small" id="recAll">Select all</button>
        <button class="btn soft small" id="recNone">Select none</button>
        <button class="btn outline small" id="recSave"><span data-icon="download"></span>Save selected</button>
        <button class="btn small" id="recSend"${noPhoto ? ' disabled' : ''}><span data-icon="device"></span>Send photos to iPhone</button>
      </div>
      <div class="rlist">${recTabList()}</div>
    </div>`;
}

function recPhotoTile(p, label) {
  const ext = String(p.ext || '').replace(/^\./, '').toUpperCase();
  const on = REC.sel.photos.has(p.id);
  return `<div class="rph${on ? ' on' : ''}" data-recphoto="${esc(p.id)}" tabindex="0" role="button" aria-label="Preview ${esc(p.name || ext)}">
    <img loading="lazy" alt="" src="/api/manage/thumb/${encodeURIComponent(p.id)}" onerror="this.replaceWith(Object.assign(document.createElement('span'),{className:'rnothumb',textContent:'No preview'}))">
    <span class="rext">${esc(ext)}</span>
    <span class="rflag ${label === 'DELETED' ? 'del' : 'hid'}">${label}</span>
    <input type="checkbox" class="rtick" data-recsel="photos" data-key="${esc(p.id)}"${on ? ' checked' : ''} aria-label="Tick ${esc(p.name || ext)}">
  </div>`;
}

function recBubble(m) {
  const when = ukDate(m.t);
  const gone = m.deleted ? ` <span class="bad"> · deleted ${esc(ukDate(m.deleted))}</span>` : '';
  return `<div class="rbub${m.me ? ' me' : ''}"><small class="rwho private">${esc(m.who || (m.me ? 'Me' : ''))}</small>` +
    `<div class="rtext private">${esc(m.text)}</div><small class="muted">${esc(when)}${gone}</small></div>`;
}

function recTabList() {
  const d = REC.data;
  const f = d.rec.fragments;
  if (REC.tab === 'photos') {
    if (!d.photos.length && !d.hidden.length) {
      return '<p class="rempty">No deleted photos - the Recently Deleted album is empty (or was emptied more than 30 days ago).</p>';
    }
    return '<div class="rgrid">' + d.photos.map((p) => recPhotoTile(p, 'DELETED')).join('') +
      d.hidden.map((p) => recPhotoTile(p, 'HIDDEN')).join('') + '</div>';
  }
  if (REC.tab === 'messages') {
    const chats = d.rec.messages;
    if (!chats.length && !f.messages.length) return '<p class="rempty">No deleted messages found.</p>';
    let h = chats.map((c, i) => {
      const msgs = Array.isArray(c.messages) ? c.messages : [];
      return `<div class="rchat"><label class="rchathead"><input type="checkbox" data-recsel="messages" data-key="${i}"${REC.sel.messages.has(i) ? ' checked' : ''}>` +
        `<b class="private">${esc(c.title)}</b><span class="muted">${fmtNum(msgs.length)} deleted message(s)</span></label>` +
        `<div class="rbubs">${msgs.map(recBubble).join('')}</div></div>`;
    }).join('');
    if (f.messages.length) {
      h += '<div class="rfraghead"><b>Fragments of older deleted messages</b> <span class="muted">(partial text, no dates)</span></div>' +
        recFragList('messages', f.messages.map((t) => String(t)), (i) => 'f' + i);
    }
    return h;
  }
  if (REC.tab === 'whatsapp') {
    if (!f.whatsapp.length) return '<p class="rempty">No deleted WhatsApp text left in the database.</p>';
    return recFragList('whatsapp', f.whatsapp.map((t) => String(t)));
  }
  if (!f.contacts.length) return '<p class="rempty">No leftover numbers or emails from deleted contacts.</p>';
  return recFragList('contacts', f.contacts.map(contactFragText));
}

// Every row, however long the list: each is a tick box and its text.
function recFragList(set, texts, keyOf) {
  const key = keyOf || ((i) => i);
  return '<ul class="rfrags">' + texts.map((t, i) => {
    const k = key(i);
    return `<li><label><input type="checkbox" data-recsel="${set}" data-key="${k}"${REC.sel[set].has(k) ? ' checked' : ''}>` +
      `<span class="private">${esc(t)}</span></label></li>`;
  }).join('') + '</ul>';
}

function recKey(set, raw) {
  if (set === 'photos') return raw;
  if (set === 'messages' && raw[0] === 'f') return raw;
  return Number(raw);
}

function recBind(root) {
  const on = (id, fn) => { const el = root.querySelector('#' + id); if (el) el.addEventListener('click', fn); };
  on('recStop', recCancel);
  on('recLatest', () => recStart(0));
  on('recDeep', () => recStart(1));
  on('recAll', () => recSelectAll(true));
  on('recNone', () => recSelectAll(false));
  on('recSave', () => recSave(false));
  on('recSend', () => recSave(true));
  for (const t of root.querySelectorAll('[data-rectab]')) {
    t.addEventListener('click', () => { REC.tab = t.dataset.rectab; recRender(); });
  }
  for (const box of root.querySelectorAll('input[data-recsel]')) {
    box.addEventListener('click', (e) => e.stopPropagation());
    box.addEventListener('change', () => {
      const set = REC.sel[box.dataset.recsel];
      const k = recKey(box.dataset.recsel, box.dataset.key);
      if (box.checked) set.add(k); else set.delete(k);
      const tile = box.closest('.rph');
      if (tile) tile.classList.toggle('on', box.checked);
      recToolbar(root);
    });
  }
  for (const tile of root.querySelectorAll('.rph')) {
    const open = () => {
      const list = REC.data.photos.concat(REC.data.hidden);
      const index = list.findIndex((x) => x.id === tile.dataset.recphoto);
      if (index >= 0) mgPreview(list[index], { list, index });
    };
    tile.addEventListener('click', open);
    tile.addEventListener('keydown', (e) => {
      if (e.target === tile && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); open(); }
    });
  }
}

// Ticking redraws only the toolbar, so a long list keeps its scroll place.
function recToolbar(root) {
  const info = root.querySelector('.rselinfo');
  if (info) info.textContent = recSelInfo();
  const send = root.querySelector('#recSend');
  if (send) send.disabled = !REC.sel.photos.size || state.busy;
}

function recSelectAll(all) {
  const d = REC.data;
  if (!d) return;
  const tab = REC.tab;
  const set = REC.sel[tab];
  set.clear();
  if (all) {
    if (tab === 'photos') d.photos.concat(d.hidden).forEach((p) => set.add(p.id));
    else if (tab === 'messages') {
      d.rec.messages.forEach((c, i) => set.add(i));
      d.rec.fragments.messages.forEach((t, i) => set.add('f' + i));
    } else d.rec.fragments[tab].forEach((x, i) => set.add(i));
  }
  recRender();
}

function recSelInfo() {
  const s = REC.sel;
  const n = s.photos.size + s.messages.size + s.whatsapp.size + s.contacts.size;
  if (!n) return 'Tick items to save them.';
  return fmtNum(n) + ' item(s) ticked' + (s.photos.size ? ' · ' + fmtNum(s.photos.size) + ' photos/videos' : '');
}

async function recSave(send) {
  const s = REC.sel;
  const d = REC.data;
  if (!d || !(s.photos.size + s.messages.size + s.whatsapp.size + s.contacts.size)) {
    toast('Tick some items first.');
    return;
  }
  const f = d.rec.fragments;
  const pick = {
    messages: d.rec.messages.filter((c, i) => s.messages.has(i)),
    message_fragments: f.messages.filter((t, i) => s.messages.has('f' + i)),
    whatsapp: f.whatsapp.filter((t, i) => s.whatsapp.has(i)),
    contacts: f.contacts.filter((c, i) => s.contacts.has(i)),
  };
  if (pick.messages.length || pick.message_fragments.length || pick.whatsapp.length || pick.contacts.length) {
    try {
      const r = await api('/api/manage/save_recovered', pick);
      toast('Recovered texts saved: ' + r.folder, 8000);
    } catch (e) {
      toast(e.message, 8000);
    }
  }
  if (s.photos.size) recSavePhotos(Array.from(s.photos), send);
}

// The ticked photos are saved as Manage's selection of exactly those photos (the drawer
// opens for the save task; "airdrop" sends them on once it has finished).
function recSavePhotos(ids, send) {
  MG.sel.photos = new Set(ids);
  MG.sel.contacts = new Set();
  MG.sel.messages = new Set();
  MG.sel.whatsapp = new Set();
  mgDownload(send ? 'airdrop' : null);
}

VIEW_LOADERS.recovery = recRender;
hook('lines', recOnLines);
hook('afterTask', recAfterTask);
hook('device', () => { if (REC.phase === 'idle' && visibleView() === 'recovery') recRender(); });
hook('busy', () => { if (visibleView() === 'recovery') recRender(); });
