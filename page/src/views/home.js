'use strict';
// Home's ways into the common jobs: Quick Access, the photo export and report buttons,
// the Messages & Data tiles and the four big tiles.

const QUICK = ['backup', 'restore', 'bkpassword', 'device'];

function renderQuick() {
  const q = $('quick');
  q.innerHTML = '';
  for (const id of QUICK) {
    const a = state.actions[id];
    if (!a) continue;
    const b = document.createElement('button');
    b.className = 'qitem';
    b.dataset.action = id;
    b.innerHTML = `<span class="qicon" style="background:${actionColor(a)}"><span data-icon="${esc(a.icon)}"></span></span>` +
      `<span class="qtext"><b>${esc(a.label)}</b><small>${esc(a.desc)}</small></span>`;
    b.addEventListener('click', () => startAction(id));
    q.appendChild(b);
  }
  paintIcons(q);
}

function bindHomeButtons() {
  state.homeBound = true;
  for (const el of document.querySelectorAll('#view-home .homestart')) {
    el.addEventListener('click', () => startAction(el.dataset.action));
  }
}

// The big tiles and other plain "go to view" buttons.
document.addEventListener('click', (e) => {
  const go = e.target.closest('[data-go]');
  if (go) showView(go.dataset.go);
});

// ---- The connected phone: picture, heading, health, storage and camera-roll counts ----

// "iPhone 13 Pro (iPhone14,2)" -> "iPhone 13 Pro": the bracketed part is for technicians.
function modelName(model) {
  return String(model || '').replace(/\s*\([^()]*\)\s*$/, '');
}

function deviceSummary() {
  return (state.device && state.device.summary) || {};
}

// The leading whole number of "Battery health" ("87%" -> 87), or null without digits.
function batteryPercent() {
  const m = /^\s*(\d+)/.exec(String(deviceSummary()['Battery health'] || ''));
  return m ? Math.min(100, Number(m[1])) : null;
}

function phoneTime(now) {
  return now.toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

function phoneDate(now) {
  return now.toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long' });
}

function renderScreen() {
  const d = state.device || {};
  const sc = $('screen');
  const head = $('devhead');
  const notch = '<div class="notch"></div>';
  sc.className = 'screen';
  sc.style.backgroundImage = '';
  if (!d.connected && d.recovery) {
    const r = d.recovery;
    sc.classList.add('recovery');
    sc.innerHTML = notch + '<div class="screen-msg"><span data-icon="recovery" class="bigicon rec"></span>' +
      `<div><b>${esc(r.mode)}</b> mode<br><span class="recmodel">${esc(r.model)}</span></div>` +
      (r.mode === 'Recovery' ? '<button class="btn small recexit" data-action="sysexit">Get out of Recovery</button>' : '') +
      '</div>';
    const exit = sc.querySelector('.recexit');
    if (exit) { exit.disabled = state.busy; exit.addEventListener('click', () => startAction('sysexit')); }
    head.innerHTML = `<span class="devname">${esc(r.model)}</span> <small class="muted devsub">· ${esc(r.mode)} mode</small>`;
  } else if (!d.connected) {
    sc.innerHTML = notch + '<div class="screen-msg"><span data-icon="cable" class="bigicon"></span>' +
      '<div>Connect an iPhone</div><small>unlock it and tap <b>Trust</b></small></div>';
    head.textContent = d.error ? "Can't read the iPhone" : 'No iPhone connected';
  } else {
    const s = deviceSummary();
    const wall = d.udid && state.wall[d.udid];
    const now = new Date();
    sc.classList.add('live');
    sc.innerHTML = (wall ? `<div class="wallimg" style="background-image:url('${esc(wall)}')"></div>` : '') +
      notch + '<div class="lock">' +
      `<div class="ltime">${esc(phoneTime(now))}</div><div class="ldate">${esc(phoneDate(now))}</div></div>` +
      `<div class="lpill">${esc(modelName(s.Model) || 'iPhone')}</div>`;
    const ios = String(s.iOS || '').trim().split(/\s+/)[0];
    head.innerHTML = `<span class="devname private">${esc(d.name || 'iPhone')}</span>` +
      (ios ? ` <small class="muted devsub">· iOS ${esc(ios)}</small>` : '');
    head.title = d.name || '';
    loadWallpaper(d.udid);
  }
  const two = $('twoPhones');
  two.hidden = !(d.connected && Number(d.usb_count) > 1);
  if (!two.hidden) {
    two.innerHTML = `<b>${fmtNum(d.usb_count)} iPhones are plugged in.</b> Unplug the ones you are not working on, ` +
      'so a copy or a transfer cannot pick the wrong phone.';
  }
  paintIcons(sc);
}

// Asked once per phone for the life of the page; the service answers the connected
// phone's wallpaper (the address carries the UDID only so that two phones' pictures are
// not mixed up in the browser's cache).
function loadWallpaper(udid) {
  if (!udid || udid in state.wall) return;
  state.wall[udid] = false;
  const url = '/api/device/wallpaper?u=' + encodeURIComponent(udid);
  const img = new Image();
  img.onload = () => {
    if (img.naturalWidth > 50) {
      state.wall[udid] = url;
      renderScreen();
    }
  };
  img.src = url;
}

const BADGE = (text, colour) => `<span class="badge ${colour}">${esc(text)}</span>`;

function renderHealth() {
  const d = state.device || {};
  const el = $('health');
  if (!d.connected && d.recovery) {
    el.className = 'card health muted';
    el.innerHTML = `The iPhone is in ${esc(d.recovery.mode)} mode - open <b>Tools</b> to get it out or repair iOS.`;
    return;
  }
  if (!d.connected) {
    el.className = 'card health muted';
    el.textContent = 'Connect an iPhone to see its health.';
    return;
  }
  const s = deviceSummary();
  const pct = batteryPercent();
  const colour = pct === null ? '#94A3B8' : pct >= 80 ? '#16A34A' : '#DC2626';
  const fill = pct === null ? 0 : pct * 3.6;
  const findMy = String(s['Find My'] || '');
  let badges = findMy.startsWith('ON') ? BADGE('Find My ON', 'amber')
    : findMy === 'OFF' ? BADGE('Find My OFF', 'green') : BADGE('Find My unknown', 'grey');
  badges += s['Passcode set'] === 'Yes' ? BADGE('Passcode set', 'grey') : BADGE('Passcode not set', 'amber');
  if (pct !== null && pct < 80) badges += BADGE('Battery service recommended', 'red');
  const cell = (label, value, priv) =>
    `<div class="hval"><small>${esc(label)}</small><b class="${priv ? 'private' : ''}" title="${esc(value)}">${esc(value === undefined || value === '' ? '--' : value)}</b></div>`;
  el.className = 'card health';
  el.innerHTML =
    `<div class="bring" style="background:conic-gradient(${colour} ${fill}deg, #EEF2F7 0)">` +
    `<div class="bringin"><b>${pct === null ? '--' : pct + '%'}</b><small>Battery health</small></div></div>` +
    `<div class="hinfo"><div class="badges">${badges}</div><div class="hgrid">` +
    cell('Model', s.Model) + cell('Charge cycles', s['Battery cycles']) + cell('Charge', s['Charge level']) +
    cell('Serial', s.Serial, true) + cell('IMEI', s.IMEI, true) + cell('Part number', s['Part number']) +
    '</div></div>';
}

function statsReady(st) {
  return !!(st && st.status === 'ready' && st.data);
}

function renderStorage() {
  const d = state.device || {};
  const disk = d.disk || {};
  const bar = $('sbar');
  const legend = $('legend');
  const total = Number(disk.total) || 0;
  if (!d.connected || !total) {
    bar.innerHTML = '';
    legend.innerHTML = '<span class="muted">No device</span>';
    return;
  }
  const cap = Number(disk.data_capacity) || 0;
  const free = Number(disk.free) || 0;
  const system = Math.max(0, total - cap);
  const used = Math.max(0, cap - free);
  const mediaOk = statsReady(state.media);
  const appsOk = statsReady(state.apps) && Array.isArray(state.apps.data);
  const m = mediaOk ? state.media.data : {};
  const photos = mediaOk ? (Number(m.photo_bytes) || 0) + (Number(m.video_bytes) || 0) + (Number(m.other_bytes) || 0) : 0;
  const apps = appsOk ? state.apps.data.reduce((n, a) => n + (Number(a.total_bytes) || 0), 0) : 0;
  const other = Math.max(0, used - photos - apps);
  const segs = [
    ['System', system, '#5EC7D6'],
    ['Photos & videos', photos, '#F4A582'],
    ['Apps', apps, '#7C9CF5'],
    [mediaOk && appsOk ? 'Other' : 'Used', other, '#86D07F'],
    ['Free', free, '#E8F5F2'],
  ].filter((x) => x[1] > 0);
  bar.innerHTML = segs.map(([name, n, c]) =>
    `<span style="width:${(n / total * 100).toFixed(3)}%;background:${c}" title="${esc(name + ' · ' + fmtBytes(n))}"></span>`).join('');
  legend.innerHTML = segs.map(([name, n, c]) =>
    `<span class="lg"><i style="background:${c}"></i>${esc(name)} · ${fmtBytes(n)}</span>`).join('') +
    `<span class="lgtotal">${fmtBytes(total - free)} used of ${fmtBytes(total)}</span>`;
}

function renderMedia() {
  const el = $('mediaStats');
  const st = state.media;
  if (!statsReady(st)) {
    const v = st && st.status === 'running' ? '…' : '--';
    el.innerHTML = `<div><small>Photos</small><b>${v}</b></div><div><small>Videos</small><b>${v}</b></div>` +
      (st && st.status === 'running' ? '<div class="counting muted small">Counting…</div>' : '');
    return;
  }
  const m = st.data;
  el.innerHTML =
    `<div><small>Photos</small><span class="mnum"><b class="private">${fmtNum(m.photos)}</b><small>${fmtBytes(m.photo_bytes)}</small></span></div>` +
    `<div><small>Videos</small><span class="mnum"><b class="private">${fmtNum(m.videos)}</b><small>${fmtBytes(m.video_bytes)}</small></span></div>`;
  if (Number(m.cloud_only) > 20) {
    const onPhone = (Number(m.photos) || 0) + (Number(m.videos) || 0);
    el.innerHTML += '<div class="cloudnote">☁️ <b>' + fmtNum(m.library_total) + '</b> in the Photos app, but <b>' +
      fmtNum(m.cloud_only) + '</b> are only in iCloud (Optimise iPhone Storage). Only the ' + fmtNum(onPhone) +
      ' on the phone can be copied by cable. Fix: Settings &gt; [name] &gt; iCloud &gt; Photos &gt; <b>Download and Keep Originals</b>, ' +
      'on Wi-Fi and charging, then export again - or download them from the iCloud Photos web site instead.</div>';
  }
}

let mediaTimer = 0;

async function loadMedia(force) {
  let r;
  try {
    r = await api('/api/stats/media' + (force ? '?refresh=1' : ''));
  } catch (e) {
    r = null;
  }
  state.media = r;
  clearTimeout(mediaTimer);
  if (r && r.status === 'running') mediaTimer = setTimeout(() => loadMedia(0), 2000);
  renderMedia();
  renderStorage();
  if (typeof renderCleanup === 'function') renderCleanup();
  if (!state.apps && deviceConnected() && typeof loadApps === 'function') loadApps(0);
}

// Home's Refresh: the phone again, and its statistics when one was connected.
function refreshAll() {
  const had = deviceConnected();
  refreshDevice(1);
  if (had) {
    loadMedia(1);
    if (typeof loadApps === 'function') loadApps(1);
  }
}

function openRecovery() { showView('recovery'); }

hook('device', () => {
  renderScreen();
  renderHealth();
  renderStorage();
  if (typeof renderTools === 'function') renderTools();
  renderMedia();
  if (deviceConnected() && !state.busy) loadMedia(0);
});
hook('clock', renderScreen);
