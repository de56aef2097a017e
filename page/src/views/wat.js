'use strict';
// WhatsApp Transfer: a guided move from an old iPhone to a new iPhone or an Android phone.
// The chats are counted on the old phone before and on the new one after (or checked by
// hand on Android); the service keeps the job's record and decides the verdict.

const WAT_STEPS = {
  ios: [
    'Charge both iPhones and connect them to the same Wi-Fi. Turn on Bluetooth on both.',
    'OLD iPhone: update WhatsApp from the App Store.',
    'NEW iPhone: install WhatsApp (or WhatsApp Business) from the App Store and open it. Register the SAME phone number.',
    'When the new phone asks, choose \'Transfer from iPhone\' - it shows a QR code.',
    'OLD iPhone: WhatsApp > Settings > Chats > Transfer Chats > Start, then scan the QR code on the new phone.',
    'Keep both phones unlocked and close together until it says the transfer is complete. Don\'t open WhatsApp on the old phone during it.',
    'No QR option? Use iCloud instead: OLD phone WhatsApp > Settings > Chats > Chat Backup > Back Up Now (Include Videos ON). NEW phone: same Apple ID, install WhatsApp, verify number, tap Restore Chat History.',
  ],
  android: [
    'The Android phone must be NEW or factory reset (WhatsApp is copied during its first setup). Charge both phones.',
    'OLD iPhone: update WhatsApp. If the SIM/number is moving to Android too, turn off iMessage (Settings > Apps > Messages) before taking the SIM out.',
    'Start setting up the Android phone. When it offers to copy data, connect the iPhone with a USB-C to Lightning (or USB-C) cable. Samsung uses Smart Switch; Pixel uses \'Copy apps & data\'.',
    'When the Android screen shows a QR code, scan it with the iPhone\'s Camera. WhatsApp opens on the iPhone: tap Start, and wait until it\'s ready.',
    'Finish the Android setup and let the copy complete. Unplug.',
    'On Android: install WhatsApp (or WhatsApp Business) from the Play Store, open it, register the SAME number, and tap Import when it offers the chats.',
    'Newer WhatsApp versions also offer Settings > Chats > Transfer Chats > Android (QR code, no cable) - that\'s fine to use if it appears.',
  ],
};

// Buttons the phone checks keep disabled whatever the busy state says.
let watBlocked = [];

function watJob() { return $('job').value.trim(); }

function watDevKey() {
  const d = state.device || {};
  return (d.connected ? d.udid || '' : '') + '|' + (d.usb_count === undefined ? '' : d.usb_count);
}

// Is the phone a count was made on the one plugged in now?
function watSame(dev) {
  const d = state.device;
  if (!dev || !d || !d.connected) return false;
  const udid = String(d.udid || '').toUpperCase();
  const serial = (d.summary || {}).Serial || '';
  return (!!dev.udid && dev.udid === udid) || (!!dev.serial && dev.serial === serial);
}

function watAppCount(count, app) {
  return count && count.apps && count.apps[app] ? count.apps[app] : null;
}

function watCountsBox(count) {
  const apps = Object.entries((count && count.apps) || {});
  const lines = apps.length
    ? apps.map(([name, c]) => `<div><b>${esc(name)}:</b> ${fmtNum(c.chats)} chats · ${fmtNum(c.messages)} messages · ${fmtNum(c.media)} media</div>`).join('')
    : '<div>No WhatsApp found on that iPhone.</div>';
  return `<div class="wcounts">${lines}<small class="muted">Counted ${esc(ukDate(count.date))}</small></div>`;
}

// role "src" or "tgt"; count: the before/after count (or none); android: the hand check.
function watPhone(role, dev, count, android, now, app, check) {
  const src = role === 'src';
  const c = watAppCount(count, app);
  let screen;
  if (c) {
    screen = `<b class="wbig">${fmtNum(c.chats)}</b><span>chats</span><small>${fmtNum(c.messages)} messages</small><small>${fmtNum(c.media)} media</small>`;
  } else if (android && check && check.android_chats !== undefined) {
    screen = `<b class="wbig">${fmtNum(check.android_chats)}</b><span>chats</span><small>entered by hand</small>`;
  } else {
    screen = `<span class="wwait" data-icon="whatsapp"></span><small>${src ? 'not counted' : 'waiting'}</small>`;
  }
  let who;
  if (!android && dev && dev.name) {
    const sn = dev.serial ? ' · SN ••' + String(dev.serial).slice(-4) : '';
    who = `<b class="private">${esc(dev.name)}</b><small>${esc(dev.model || '')} · iOS ${esc(dev.ios || '?')}${esc(sn)}</small>`;
  } else if (android) {
    who = '<b>Android phone</b><small>checked by hand on its screen</small>';
  } else {
    who = `<b>Not identified yet</b><small>${src ? 'plug in the OLD iPhone and count it' : 'plug in the NEW iPhone after the transfer'}</small>`;
  }
  return `<div class="wphone${now ? ' now' : ''}">
    <span class="wtag ${src ? 'src' : 'tgt'}">${src ? 'SOURCE · OLD PHONE' : 'TARGET · NEW PHONE'}</span>
    <div class="wdraw${android ? ' android' : ''}"><div class="wscreen">${screen}</div></div>
    <div class="wwho">${who}</div>
    ${now ? '<span class="wnow">● Connected now</span>' : ''}
  </div>`;
}

function watSteps(dir, app) {
  const ticks = state.watTicks[dir] || {};
  return '<ol class="wsteps">' + WAT_STEPS[dir].map((text, i) => {
    const t = text.replace('WhatsApp (or WhatsApp Business)', app);
    const on = !!ticks[i];
    return `<li class="${on ? 'done' : ''}"><label><input type="checkbox" data-watstep="${i}"${on ? ' checked' : ''}><span>${esc(t)}</span></label></li>`;
  }).join('') + '</ol>';
}

async function watLoad() {
  const root = $('watRoot');
  if (!root) return;
  state.watDevKey = watDevKey();
  const job = watJob();
  if (!job) {
    watBlocked = [];
    root.innerHTML = '<div class="card wempty">Enter the job number at the top first.</div>';
    return;
  }
  let rec;
  try {
    rec = await api('/api/wat?job=' + encodeURIComponent(job));
  } catch (e) {
    rec = {};
  }
  if (watJob() !== job) return;
  state.wat = rec && typeof rec === 'object' ? rec : {};
  watDraw(root, state.wat);
}

function watDraw(root, rec) {
  const dir = rec.direction === 'android' ? 'android' : 'ios';
  const app = rec.app === 'WhatsApp Business' ? 'WhatsApp Business' : 'WhatsApp';
  const before = rec.before || null;
  const after = rec.after || null;
  const check = rec.check || null;
  const d = state.device || {};
  const srcIn = !!before && watSame(before.device);
  const tgtIn = dir === 'ios' && !!after && watSame(after.device) && !srcIn;
  const done = [true, !!before, !!(after || check), !!check];
  const current = done.indexOf(false);
  const verdict = check ? !!check.ok : null;

  let h = '';
  if (d.connected && Number(d.usb_count) > 1) {
    h += `<div class="wwarn">⚠ <b>${fmtNum(d.usb_count)} iPhones are plugged in.</b> Unplug one - only ONE phone at a time, so the source and target can't be mixed up.</div>`;
  }
  const seg = (key, value, caption, on) =>
    `<button class="wseg${on ? ' on' : ''}" data-watset="${key}" data-value="${esc(value)}">${esc(caption)}</button>`;
  h += `<div class="card whero">
    <div class="wsegs">
      <div class="wsegrow">${seg('direction', 'ios', '📱 iPhone → iPhone', dir === 'ios')}${seg('direction', 'android', '🤖 iPhone → Android', dir === 'android')}</div>
      <div class="wsegrow">${seg('app', 'WhatsApp', 'WhatsApp', app === 'WhatsApp')}${seg('app', 'WhatsApp Business', 'WhatsApp Business', app === 'WhatsApp Business')}</div>
    </div>
    <div class="wstage">
      ${watPhone('src', before && before.device, before, false, srcIn, app, null)}
      <div class="wflow${verdict ? ' ok' : ''}">
        <div class="wdots"><i></i><i></i><i></i><i></i><i></i></div>
        <span class="wbadge" data-icon="whatsapp"></span>
        <b>${esc(app)}</b>
        ${check ? `<span class="wpill ${verdict ? 'ok' : 'bad'}">${verdict ? '✔ All moved' : '⚠ Incomplete'}</span>` : ''}
      </div>
      ${dir === 'android'
    ? watPhone('tgt', null, null, true, false, app, check)
    : watPhone('tgt', after && after.device, after, false, tgtIn, app, null)}
    </div>
  </div>`;

  if (d.connected && !srcIn && !tgtIn) {
    const end = !before ? 'this will be counted as the <b>SOURCE</b>.'
      : dir === 'ios' ? 'this will be counted as the <b>TARGET</b>.' : 'this isn\'t the source phone.';
    h += `<div class="wconn">Connected now: <b class="private">${esc(d.name || 'iPhone')}</b> (${esc(deviceModel())}) - ${end}</div>`;
  }

  const names = ['Choose', 'Count source', 'Transfer', 'Verify target'];
  h += '<ol class="wprog">' + names.map((n, i) =>
    `<li class="${done[i] ? 'done' : ''}${i === current ? ' cur' : ''}"><span class="wpdot">${done[i] ? '✓' : i + 1}</span><span>${n}</span></li>`).join('<li class="wline" aria-hidden="true"></li>') + '</ol>';

  // Card 2: count the source.
  const countLabel = before ? 'Count again' : 'Count source phone';
  let c2 = `<p>Plug in only the <b>OLD</b> iPhone. Uses today's backup if there is one, otherwise a quick WhatsApp-only copy.</p>`;
  if (before) c2 += watCountsBox(before);
  c2 += `<button class="btn wide" id="watBefore" data-action="watbefore">${countLabel}</button>`;
  if (tgtIn) c2 += '<p class="wnote bad">The TARGET is plugged in - swap phones first.</p>';

  // Card 4: verify the target.
  let c4;
  if (dir === 'ios') {
    c4 = '<p>Unplug the old phone, plug in the <b>NEW</b> iPhone (unlocked, WhatsApp opened once). It is counted and compared with the source.</p>';
    if (after) c4 += watCountsBox(after);
    c4 += '<button class="btn wide" id="watAfter" data-action="watafter">Verify target phone</button>';
    if (srcIn) c4 += '<p class="wnote bad">The SOURCE phone is plugged in - swap to the new iPhone.</p>';
    else if (!before) c4 += '<p class="wnote muted">Count the source first.</p>';
  } else {
    const b = watAppCount(before, app);
    let text = 'A computer can\'t read WhatsApp on Android - check it on its screen';
    if (b) {
      const top = (b.top || []).slice(0, 5).map((t) => `${esc(t.title)} (${fmtNum(t.messages)})`).join(', ');
      text += `: the source had <b>${fmtNum(b.chats)}</b> chats. Open a few of the biggest: <span class="private">${top}</span>`;
    }
    text += '.';
    const chats = check && check.android_chats !== undefined ? Number(check.android_chats) : '';
    c4 = `<p>${text}</p>
      <div class="wform">
        <label class="flabel" for="watChats">Chats on Android</label>
        <input class="field" id="watChats" type="number" min="0" value="${esc(chats)}">
        <label class="tick"><input type="checkbox" id="watMedia"${check && check.media_ok ? ' checked' : ''}><span>Photos, videos &amp; voice notes open</span></label>
        <button class="btn wide" id="watSave">Save check</button>
      </div>`;
  }

  h += `<div class="wcards">
    <div class="card wcard"><div class="wchead"><span class="wnum">2</span><h3>Count the SOURCE</h3></div>${c2}</div>
    <div class="card wcard"><div class="wchead"><span class="wnum">3</span><h3>Transfer</h3></div>${watSteps(dir, app)}</div>
    <div class="card wcard"><div class="wchead"><span class="wnum">4</span><h3>Verify the TARGET</h3></div>${c4}</div>
  </div>`;
  if (check) {
    h += verdict
      ? '<div class="wverdict ok">✔ Everything moved - it goes on the customer report.</div>'
      : '<div class="wverdict bad">⚠ Not everything moved. Run the transfer again before the customer uses the old phone.</div>';
  }
  root.innerHTML = h;
  paintIcons(root);

  for (const b of root.querySelectorAll('[data-watset]')) b.addEventListener('click', () => watSet(b.dataset.watset, b.dataset.value));
  for (const box of root.querySelectorAll('[data-watstep]')) {
    box.addEventListener('change', () => {
      const t = state.watTicks[dir] = state.watTicks[dir] || {};
      t[box.dataset.watstep] = box.checked;
      box.closest('li').classList.toggle('done', box.checked);
    });
  }
  root.querySelector('#watBefore').addEventListener('click', () => startAction('watbefore'));
  const afterBtn = root.querySelector('#watAfter');
  if (afterBtn) afterBtn.addEventListener('click', () => startAction('watafter'));
  const save = root.querySelector('#watSave');
  if (save) save.addEventListener('click', watAndroid);

  watBlocked = [];
  if (tgtIn) watBlocked.push('watBefore');
  if (afterBtn && (srcIn || !before)) watBlocked.push('watAfter');
  updateButtons();
  watApplyBlocks();
}

function watApplyBlocks() {
  for (const id of watBlocked) { const b = $(id); if (b) b.disabled = true; }
}

async function watSet(key, value) {
  const job = watJob();
  if (!job) {
    toast('Enter the job number first.');
    return;
  }
  try {
    await api('/api/wat/settings', { job, [key]: value });
  } catch (e) {
    toast(e.message);
  }
  watLoad();
}

async function watAndroid() {
  const job = watJob();
  const n = Number($('watChats').value);
  try {
    await api('/api/wat/android', { job, chats: Number.isFinite(n) ? n : 0, media_ok: $('watMedia').checked });
    toast('Check saved - it goes on the customer report.', 6000);
  } catch (e) {
    toast(e.message, 6000);
  }
  watLoad();
}

VIEW_LOADERS.wat = watLoad;
hook('afterTask', (r) => { if (r.action === 'watbefore' || r.action === 'watafter') watLoad(); });
hook('device', () => {
  if (visibleView() === 'wat' && !state.busy && watDevKey() !== state.watDevKey) watLoad();
});
// The busy state re-enables every action button once it has run; keep the blocked ones off.
hook('busy', () => setTimeout(watApplyBlocks, 0));
