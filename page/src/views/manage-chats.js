'use strict';
// Messages and WhatsApp: the chat list beside the open conversation, drawn as bubbles.
// A conversation opens on its newest 150 messages; earlier pages are added above as the
// technician scrolls up (or presses "Load earlier"), keeping the place being read.

const MG_CHAT_ROWS = 800;
// stalled: an earlier page failed; scrolling asks again only after Load earlier is pressed.
const MGC = { kind: '', id: null, start: 0, total: 0, loading: false, stalled: false, firstDay: '', seq: 0 };

function mgChatSet(kind) { return kind === 'messages' ? MG.sel.messages : MG.sel.whatsapp; }
function mgChatList(kind) { return kind === 'messages' ? MG.chats : MG.wa; }

async function mgChats(kind) {
  const key = kind === 'messages' ? 'chats' : 'wa';
  if (MG[key] === null) {
    const gen = MG.gen;
    mgSetBody(mgSpinner('Loading…'));
    let list;
    try { list = await api(kind === 'messages' ? '/api/manage/chats' : '/api/manage/wa'); } catch (e) { list = []; }
    if (gen !== MG.gen) return;
    MG[key] = Array.isArray(list) ? list : [];
    if (MG.tab !== kind) return;
  }
  const all = MG[key];
  if (!all.length) {
    mgSetBody(`<div class="mgempty">${kind === 'messages' ? 'No messages in this backup.' : 'No WhatsApp chats in this backup.'}</div>`);
    return;
  }
  const b = mgSetBody('<div class="mgchats">' +
    '<div class="mgclist"><div class="mgtool">' + mgSearchBox('Search chats') +
    `<button class="btn soft small" onclick="mgSelChats('${kind}', true)">All</button>` +
    `<button class="btn soft small" onclick="mgSelChats('${kind}', false)">None</button></div>` +
    '<div class="mgcrows"></div></div>' +
    '<div class="mgconv" id="mgConv"><div class="mgempty muted">Pick a chat on the left to preview it.</div></div></div>');
  mgChatRows(kind, b.querySelector('.mgcrows'));
  const open = MG.open[kind];
  if (open !== null && open !== undefined && all.some((c) => c.id === open)) mgConvo(kind, open);
}

function mgChatRows(kind, box) {
  const set = mgChatSet(kind);
  const shown = mgChatList(kind).filter((c) => mgMatchQ(c.title)).slice(0, MG_CHAT_ROWS);
  box.innerHTML = shown.map((c) => {
    const when = ukDate(c.last).split(',')[0];
    return `<div class="mgcrow${c.id === MG.open[kind] ? ' open' : ''}" data-id="${esc(String(c.id))}">` +
      `<input type="checkbox" class="mgctick"${set.has(c.id) ? ' checked' : ''}>` +
      `<div class="mgctext"><b class="private">${esc(c.title)}${c.group ? ' 👥' : ''}</b>` +
      `<small class="private">${esc(c.snippet)}</small></div>` +
      `<div class="mgcmeta"><small>${esc(when)}</small><small>${fmtNum(c.count)}</small></div></div>`;
  }).join('');
  box.dataset.kind = kind;
}

function mgChatById(kind, raw) {
  return mgChatList(kind).find((c) => String(c.id) === raw);
}

function mgSelChats(kind, on) {
  const set = mgChatSet(kind);
  for (const c of mgChatList(kind) || []) {
    if (!on) set.delete(c.id); else if (mgMatchQ(c.title)) set.add(c.id);
  }
  const box = document.querySelector('#mgBody .mgcrows');
  if (box) mgChatRows(kind, box);
  mgBar();
}

function mgDayKey(d) { return d.getFullYear() + '-' + d.getMonth() + '-' + d.getDate(); }

function mgNoAtt(img) {
  const s = document.createElement('span');
  s.className = 'mgatt-file';
  s.textContent = '📎 ' + (img.dataset.name || 'Attachment');
  img.replaceWith(s);
}

// One page of messages as HTML, with a day line wherever the day changes.
function mgBubbles(kind, messages) {
  let day = '';
  let h = '';
  for (const m of messages) {
    const d = new Date(m.t);
    const ok = m.t && !Number.isNaN(d.getTime());
    const key = ok ? mgDayKey(d) : '';
    if (ok && key !== day) {
      h += `<div class="mgday" data-day="${key}"><span>${esc(d.toLocaleDateString('en-GB', { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' }))}</span></div>`;
      day = key;
    }
    let atts = '';
    for (const a of m.atts || []) {
      if (a.kind === 'photo' || a.kind === 'video') {
        atts += `<img class="mgatt" loading="lazy" alt="" src="/api/manage/thumb/${esc(a.id)}" data-id="${esc(a.id)}" ` +
          `data-kind="${esc(a.kind)}" data-name="${esc(a.name || '')}" onerror="mgNoAtt(this)">`;
      } else {
        atts += `<span class="mgatt-file">📎 ${esc(a.name || 'Attachment')}</span>`;
      }
    }
    const time = ok ? d.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }) : '';
    h += `<div class="mgmsg ${m.me ? 'me' : 'them'}"><div class="bub">` +
      (m.me ? '' : `<div class="who private">${esc(m.who)}</div>`) +
      (m.text ? `<div class="txt private">${esc(m.text)}</div>` : '') + atts +
      `<div class="tm">${esc(time)}</div></div></div>`;
  }
  return { html: h, firstDay: (/data-day="([^"]+)"/.exec(h) || [])[1] || '' };
}

// `before`: undefined for the newest page, else the index the page ends before.
async function mgConvo(kind, id, before) {
  const pane = $('mgConv');
  if (!pane) return;
  const fresh = before === undefined || before === null;
  if (!fresh && (MGC.loading || MGC.kind !== kind || MGC.id !== id)) return;
  const seq = fresh ? ++MGC.seq : MGC.seq;
  MG.open[kind] = id;
  if (fresh) {
    Object.assign(MGC, { kind, id, start: 0, total: 0, loading: true, stalled: false, firstDay: '' });
    for (const row of document.querySelectorAll('#mgBody .mgcrow')) row.classList.toggle('open', row.dataset.id === String(id));
    const chat = mgChatById(kind, String(id)) || {};
    pane.innerHTML = `<div class="mgconv-head"><b class="private">${esc(chat.title || '')}</b>` +
      `<small class="muted">${fmtNum(chat.count)} messages</small></div>` +
      '<div class="mgconv-scroll" id="mgConvScroll"><div class="mgconv-more"></div><div class="mgconv-msgs"></div></div>';
    $('mgConvScroll').addEventListener('scroll', mgConvScrolled, { passive: true });
  }
  MGC.loading = true;
  const url = (kind === 'messages' ? '/api/manage/chat?id=' : '/api/manage/wachat?id=') + encodeURIComponent(id) +
    (fresh ? '' : '&before=' + encodeURIComponent(before));
  let r;
  try {
    r = await api(url);
  } catch (e) {
    r = { error: e.message };
  }
  if (seq !== MGC.seq || !$('mgConvScroll')) return;
  MGC.loading = false;
  const scroll = $('mgConvScroll');
  const msgs = scroll.querySelector('.mgconv-msgs');
  const shownError = msgs.querySelector(':scope > .mgconv-err');
  if (shownError) shownError.remove();
  if (r.error) {
    MGC.stalled = !fresh;
    msgs.insertAdjacentHTML(fresh ? 'beforeend' : 'afterbegin', `<div class="mgempty bad mgconv-err">${esc(r.error)}</div>`);
    return;
  }
  const page = mgBubbles(kind, Array.isArray(r.messages) ? r.messages : []);
  MGC.start = Number(r.start) || 0;
  MGC.total = Number(r.total) || 0;
  pane.classList.toggle('wa', kind === 'whatsapp');
  if (fresh) {
    msgs.innerHTML = page.html;
    MGC.firstDay = page.firstDay;
    mgConvMore();
    paintIcons(msgs);
    scroll.scrollTop = scroll.scrollHeight;
  } else {
    const oldHeight = scroll.scrollHeight;
    const oldTop = scroll.scrollTop;
    // The first day line shown already is dropped when the new page ends on that day.
    const first = msgs.querySelector('.mgday');
    const tmp = document.createElement('div');
    tmp.innerHTML = page.html;
    const lastLine = Array.from(tmp.querySelectorAll('.mgday')).pop();
    if (first && lastLine && first.dataset.day === lastLine.dataset.day && msgs.firstElementChild === first) first.remove();
    const frag = document.createDocumentFragment();
    while (tmp.firstChild) frag.appendChild(tmp.firstChild);
    msgs.insertBefore(frag, msgs.firstChild);
    mgConvMore();
    scroll.scrollTop = oldTop + (scroll.scrollHeight - oldHeight);
  }
}

function mgConvMore() {
  const more = document.querySelector('#mgConvScroll .mgconv-more');
  if (!more) return;
  more.innerHTML = MGC.start > 0
    ? `<button class="btn soft small" onclick="mgConvEarlier()">Load earlier (${fmtNum(MGC.start)})</button>` : '';
}

function mgConvEarlier() {
  MGC.stalled = false;
  if (MGC.start > 0) mgConvo(MGC.kind, MGC.id, MGC.start);
}

function mgConvScrolled(e) {
  if (e.target.scrollTop < 400 && MGC.start > 0 && !MGC.loading && !MGC.stalled) mgConvEarlier();
}

MG_DRAW.messages = () => mgChats('messages');
MG_DRAW.whatsapp = () => mgChats('whatsapp');

document.addEventListener('click', (e) => {
  const att = e.target.closest('#mgConv .mgatt');
  if (att) { mgPreview({ id: att.dataset.id, kind: att.dataset.kind, name: att.dataset.name }); return; }
  const row = e.target.closest('#mgBody .mgcrow');
  if (!row) return;
  const kind = row.parentElement.dataset.kind;
  const chat = mgChatById(kind, row.dataset.id);
  if (!chat) return;
  if (e.target.classList.contains('mgctick')) {
    mgToggle(mgChatSet(kind), chat.id);
    e.target.checked = mgChatSet(kind).has(chat.id);
    return;
  }
  mgConvo(kind, chat.id);
});
