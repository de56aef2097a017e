'use strict';
// What is ticked across Manage's categories: the selection bar along the bottom, the
// selection sent with the save action, saving, and the send-to-iPhone dialog.

function mgExtrasCount() {
  return Object.values(MG.sel.extras).reduce((n, set) => n + set.size, 0);
}

function mgAnyTicked() {
  const s = MG.sel;
  return s.photos.size + s.contacts.size + s.messages.size + s.whatsapp.size + mgExtrasCount() > 0;
}

// The bar's text: the parts that are not zero.
function mgCounts() {
  const s = MG.sel;
  const parts = [];
  if (s.photos.size) {
    let bytes = 0;
    for (const id of s.photos) bytes += Number((MG.photoIx.get(id) || {}).size) || 0;
    parts.push(`${fmtNum(s.photos.size)} photos/videos (${fmtBytes(bytes)})`);
  }
  if (s.messages.size) parts.push(fmtNum(s.messages.size) + ' chats');
  if (s.contacts.size) parts.push(fmtNum(s.contacts.size) + ' contacts');
  if (s.whatsapp.size) parts.push(fmtNum(s.whatsapp.size) + ' WhatsApp chats');
  const x = mgExtrasCount();
  if (x) parts.push(fmtNum(x) + ' notes/calls/other items');
  return parts.length ? 'Selected: ' + parts.join(' · ') : 'Tick items to download or send them to another iPhone.';
}

function mgBar() {
  const bar = $('selbar');
  if (!mgReady() || visibleView() !== 'manage') { bar.hidden = true; return; }
  const any = mgAnyTicked();
  const keepJpg = $('mgHeicJpg') ? $('mgHeicJpg').checked : false;
  bar.hidden = false;
  bar.innerHTML = '<div class="mgbar">' +
    `<span class="mgbar-text${any ? '' : ' muted'}">${esc(mgCounts())}</span>` +
    '<label class="tick mgbar-jpg" title="Photos are saved as JPG copies that open on any Windows PC or website (originals kept too)">' +
    `<input type="checkbox" id="mgHeicJpg"${keepJpg ? ' checked' : ''}><span>Also save HEIC photos as JPG</span></label>` +
    (any ? '<button class="btn soft small" onclick="mgClearSel()">Clear</button>' : '') +
    `<button class="btn outline" id="mgSave" onclick="mgDownload()"${state.busy || !any ? ' disabled' : ''}>` +
    '<span data-icon="download"></span>Download selected</button>' +
    `<button class="btn" id="mgSendBtn" onclick="mgSendOpen()"${state.busy || !any ? ' disabled' : ''}>` +
    '<span data-icon="send"></span>Send to iPhone…</button></div>';
  paintIcons(bar);
}

function mgClearSel() {
  MG.sel = mgEmptySel();
  mgDraw();
  mgBar();
}

// The selection as the save action takes it.
function mgSelection() {
  const s = MG.sel;
  const extras = {};
  for (const [kind, set] of Object.entries(s.extras)) if (set.size) extras[kind] = Array.from(set);
  return {
    photos: Array.from(s.photos),
    contacts: Array.from(s.contacts),
    messages: Array.from(s.messages),
    whatsapp: Array.from(s.whatsapp),
    extras,
  };
}

PARAM_SOURCES.managedl = () => ({
  selection: mgSelection(),
  heic_jpg: !!($('mgHeicJpg') && $('mgHeicJpg').checked),
});

// `after`: null or "airdrop"; `toPhone`: "contacts" to add the ticked contacts to the phone.
async function mgDownload(after, toPhone) {
  MG.after = after || null;
  const a = state.actions.managedl;
  if (!a) { toast('The save action is not available.'); return; }
  const p = collectParams(a);
  if (toPhone) p.to_phone = toPhone;
  if (!p.job) {
    toast('Enter a job number first.');
    $('job').focus();
    return;
  }
  if (!p.password && !confirm('No backup password entered. Continue without one?')) return;
  mgSendClose();
  await launch(p);
}

function mgSendOpen() {
  const m = mgDialog('mgSend', 'Send to another iPhone', 560);
  const s = MG.sel;
  const chats = s.messages.size + s.whatsapp.size;
  let h = '';
  if (s.photos.size) {
    h += `<div class="mgsend"><b>📷 ${fmtNum(s.photos.size)} photos/videos</b><p class="small">They're saved on this computer, ` +
      'then AirDrop opens - pick the new iPhone and they go straight into its Photos app. (Unlock the iPhone and set ' +
      'AirDrop to Everyone for 10 minutes.)</p><button class="btn small" onclick="mgDownload(\'airdrop\')">Save &amp; AirDrop to iPhone</button></div>';
  }
  if (s.contacts.size) {
    h += `<div class="mgsend"><b>👤 ${fmtNum(s.contacts.size)} contacts</b><p class="small">Add them straight to the iPhone ` +
      'plugged in now (it must have iCloud Contacts turned off), or AirDrop a contact card and tap \'Add all\' on the phone.</p>' +
      '<div class="mgsend-btns"><button class="btn small" onclick="mgDownload(null, \'contacts\')">Add to connected iPhone</button>' +
      '<button class="btn soft small" onclick="mgDownload(\'airdrop\')">AirDrop contact card</button></div></div>';
  }
  if (chats) {
    h += `<div class="mgsend"><b>💬 ${fmtNum(chats)} chats</b><p class="small">Apple and WhatsApp don't let a computer add ` +
      'chats to a phone one by one. To move them onto the new iPhone: <b>Backup &amp; Restore → Restore → \'Data only\'</b> ' +
      'moves ALL messages (and photos, contacts) without the old Apple ID. WhatsApp chats move with WhatsApp\'s own ' +
      '\'Transfer chats\' or its iCloud backup. The ticked chats can be saved as readable pages and AirDropped to the customer.</p>' +
      '<div class="mgsend-btns"><button class="btn soft small" onclick="mgSendClose();showView(\'backup\')">Go to Restore</button>' +
      '<button class="btn soft small" onclick="mgDownload(\'airdrop\')">Save &amp; AirDrop as pages</button></div></div>';
  }
  m.querySelector('.mgdbody').innerHTML = h;
  m.hidden = false;
}

function mgSendClose() {
  const m = $('mgSend');
  if (m) m.hidden = true;
}
