'use strict';
// The duplicate finder on the Tools view: contacts, photos and videos read live from the
// connected phone, reviewed here, and removed only after a typed phrase. The service
// accepts only what its latest scan offered for removal, so the page never decides alone.

const DUP_IDS = {
  contacts: { button: 'scanDupContacts', box: 'dupContacts' },
  photos: { button: 'scanDupPhotos', box: 'dupPhotos' },
  videos: { button: 'scanDupVideos', box: 'dupVideos' },
};

const DUP_CARDS = [
  ['contacts', 'Duplicate contacts', 'contacts', '#64748B',
    'Scan contacts directly on the connected iPhone. No backup or export is made. Matching is based on the same phone number or email address.',
    'Scan duplicate contacts'],
  ['photos', 'Duplicate photos', 'photo', '#F97316',
    'Find exact byte-for-byte duplicate photos on the connected iPhone. The scan reads one image at a time and keeps no local copy. Similar photos and edited copies are not included.',
    'Scan duplicate photos'],
  ['videos', 'Duplicate videos', 'camera', '#7C3AED',
    'Find exact byte-for-byte duplicate videos in the camera roll. The scan reads one file at a time and keeps no local copy. Re-encoded or trimmed copies are not matched.',
    'Scan duplicate videos'],
];

function dupIds(kind) { return DUP_IDS[kind] || DUP_IDS.photos; }

function renderDupCards() {
  const root = $('dupCards');
  if (!root || root.childElementCount) return;
  root.innerHTML = DUP_CARDS.map(([kind, title, icon, colour, hint, button]) =>
    `<div class="card dupcard"><div class="ahead"><span class="aicon" style="background:${colour}"><span data-icon="${icon}"></span></span>` +
    `<b class="alabel">${esc(title)}</b></div><p class="adesc">${esc(hint)}</p>` +
    `<button class="btn soft wide" id="${dupIds(kind).button}" data-kind="${kind}">${esc(button)}</button>` +
    `<div class="dupbox" id="${dupIds(kind).box}"></div></div>`).join('');
  for (const b of root.querySelectorAll('button[data-kind]')) b.addEventListener('click', () => scanDuplicates(b.dataset.kind));
  paintIcons(root);
}

function contactLine(c) {
  const phones = (c.phones || []).join(' · ');
  const mails = (c.emails || []).join(' · ');
  return esc(phones) + (phones && mails ? ' · ' : '') + esc(mails);
}

function renderDupContacts(box, r) {
  const groups = Array.isArray(r.groups) ? r.groups : [];
  if (!groups.length) {
    box.innerHTML = '<div class="muted dupmsg">No duplicate contacts found.</div>';
    return;
  }
  let h = `<div class="duphint"><b>${fmtNum(r.duplicates)} possible duplicate contact(s)</b> in ${fmtNum(groups.length)} group(s). ` +
    'The first contact in each group is kept. Tick any records you want removed.</div>';
  h += '<div class="dupgroups">';
  groups.forEach((g, gi) => {
    h += `<div class="dupgroup"><div class="dupghead">Group ${gi + 1}</div>`;
    (g.contacts || []).forEach((c, i) => {
      const keep = i === 0;
      h += `<label class="duprow${keep ? ' keep' : ''}"><input type="checkbox" data-cid="${esc(c.id)}"${keep ? ' disabled' : ' checked'}>` +
        `<span class="duptext"><span class="dupname"><b class="private" dir="auto">${esc(c.name || '(no name)')}</b>${keep ? ' <span class="muted">· keep</span>' : ''}</span>` +
        `<small class="muted private" dir="auto">${contactLine(c)}</small></span></label>`;
    });
    h += '</div>';
  });
  h += '</div><button class="btn danger small dupremove">Remove selected duplicates…</button>' +
    '<p class="dupnote muted small">iCloud-synced contacts may be protected by iOS. If removal succeeds, iCloud may sync it to your other devices.</p>';
  box.innerHTML = h;
  box.querySelector('.dupremove').addEventListener('click', removeDuplicateContacts);
}

function renderDupMedia(box, r, kind) {
  const word = kind === 'videos' ? 'videos' : 'photos';
  const groups = Array.isArray(r.groups) ? r.groups : [];
  if (!groups.length) {
    box.innerHTML = `<div class="muted dupmsg">Scanned ${fmtNum(r.scanned)} ${word}. No exact duplicates found.</div>`;
    return;
  }
  let h = `<div class="duphint"><b>${fmtNum(r.duplicates)} exact duplicate ${word}</b> in ${fmtNum(groups.length)} group(s) · about ` +
    `<b>${fmtBytes(r.reclaim)}</b> can be freed. The first file in each group is kept; the duplicates are ticked.</div>`;
  h += '<div class="dupgroups">';
  groups.forEach((g, gi) => {
    h += `<div class="dupgroup"><div class="dupghead">Group ${gi + 1}</div>`;
    (g || []).forEach((f, i) => {
      const line = `${esc(f.name)} · ${fmtBytes(f.size)} · ${i === 0 ? 'keep' : 'duplicate'}`;
      h += i === 0 ? `<div class="duprow keep muted" title="${esc(f.path)}">${line}</div>`
        : `<label class="duprow" title="${esc(f.path)}"><input type="checkbox" checked data-path="${esc(f.path)}" data-name="${esc(f.name)}"><span class="duptext">${line}</span></label>`;
    });
    h += '</div>';
  });
  h += '</div><div class="dupbtns"><button class="btn soft small duplist">Show list to delete in Photos</button>' +
    '<button class="btn danger small dupdelete">Delete selected now…</button></div><div class="duplisthold"></div>' +
    '<p class="dupnote muted small"><b>Delete now</b> removes the files over USB immediately - they skip Recently Deleted, ' +
    "can't be undone, and the Photos app may show blank thumbnails until it re-indexes, so <b>back up first</b>. " +
    'The safe alternative is to delete them in the Photos app using the list above (those go to Recently Deleted for 30 days).</p>';
  box.innerHTML = h;
  box.querySelector('.duplist').addEventListener('click', listForPhotos);
  box.querySelector('.dupdelete').addEventListener('click', removeDuplicateMedia);
}

async function scanDuplicates(kind) {
  const ids = dupIds(kind);
  const btn = $(ids.button);
  const box = $(ids.box);
  if (!btn || !box) return;
  btn.disabled = true;
  box.innerHTML = '<div class="muted dupmsg"><span class="ring-spin"></span>Scanning the connected iPhone…</div>';
  try {
    const r = await api('/api/duplicates/' + encodeURIComponent(kind));
    if (kind === 'contacts') {
      state.duplicateContactsScan = r.scan_id;
      renderDupContacts(box, r);
    } else {
      state.duplicateMediaScan = { id: r.scan_id, kind, box: ids.box };
      renderDupMedia(box, r, kind);
    }
  } catch (e) {
    box.innerHTML = `<div class="bad dupmsg">${esc(e.message)}</div>`;
  }
  btn.disabled = false;
  box.closest('.dupcard').classList.toggle('open', !!box.querySelector('.dupgroup'));
}

// Only the latest media scan's card counts: its id is the one the service checks, so
// ticks left on an older card would only make the whole removal refused.
function tickedMedia() {
  const scan = state.duplicateMediaScan;
  const box = scan && $(scan.box);
  return box ? Array.from(box.querySelectorAll('input[data-path]:checked')) : [];
}

function listForPhotos() {
  const scan = state.duplicateMediaScan;
  if (!scan) return;
  const hold = $(scan.box).querySelector('.duplisthold');
  const names = tickedMedia().map((el) => el.dataset.name);
  if (!names.length) {
    hold.innerHTML = '<div class="muted small">Tick the duplicates you want to remove first.</div>';
    return;
  }
  hold.innerHTML = '<div class="small">Open <b>Photos</b> on the iPhone, find each file below (Albums → Recents, or search), ' +
    'and delete it there - it goes to <b>Recently Deleted</b> so it can be recovered for 30 days:</div>' +
    `<pre class="duppre">${names.map((n, i) => esc(`${i + 1}. ${n}`)).join('\n')}</pre>`;
}

async function removeDuplicateMedia() {
  const scan = state.duplicateMediaScan;
  if (!scan) { toast('Scan again first.'); return; }
  const paths = Array.from(new Set(tickedMedia().map((el) => el.dataset.path)));
  if (!paths.length) { toast('Tick the duplicate files you want to delete.'); return; }
  const n = paths.length;
  if (!confirm(`Permanently delete ${n} duplicate file(s) from the iPhone now?\n\n` +
    'They will NOT go to Recently Deleted and cannot be undone. Make sure the phone is backed up first.')) return;
  const phrase = `DELETE ${n} FILES`;
  if (prompt('Type exactly: ' + phrase) !== phrase) { toast('Deletion cancelled.'); return; }
  try {
    const r = await api('/api/duplicates/media/remove', { paths, confirm: phrase, scan_id: scan.id });
    let t = `${fmtNum(r.removed)} file(s) deleted`;
    if (Number(r.freed)) t += ` · ${fmtBytes(r.freed)} freed`;
    if (Number(r.failed)) t += ` · ${fmtNum(r.failed)} could not be removed`;
    toast(t, 6000);
    scanDuplicates(scan.kind);
    refreshDevice(1);
  } catch (e) {
    toast(e.message, 6000);
  }
}

async function removeDuplicateContacts() {
  const box = $(DUP_IDS.contacts.box);
  const ids = Array.from(new Set(Array.from(box.querySelectorAll('input[data-cid]:checked')).map((el) => el.dataset.cid)));
  if (!ids.length) { toast('Select duplicate contacts to remove.'); return; }
  const n = ids.length;
  if (!confirm(`Permanently remove ${n} selected duplicate contact(s) from the connected iPhone? The first contact in each group stays.`)) return;
  const phrase = `REMOVE ${n} CONTACTS`;
  if (prompt('Type exactly: ' + phrase) !== phrase) { toast('Removal cancelled.'); return; }
  try {
    const r = await api('/api/duplicates/contacts/remove', { ids, confirm: phrase, scan_id: state.duplicateContactsScan });
    toast(`${fmtNum(r.removed)} duplicate contact(s) removed.`);
    scanDuplicates('contacts');
    refreshDevice(1);
  } catch (e) {
    toast(e.message, 6000);
  }
}

hook('startup', renderDupCards);
