'use strict';
// Clean Up: free space on the phone, its biggest photos and videos (listed, never deleted
// from here), and the installed apps with their sizes, ticked for removal.

const APP_COLOURS = ['#2563EB', '#F97316', '#16A34A', '#7C3AED', '#DB2777', '#0EA5E9', '#CA8A04'];

function cleanupDisk() {
  const d = state.device || {};
  const disk = d.disk || {};
  return d.connected && Number(disk.total) ? { total: Number(disk.total), free: Number(disk.free) || 0 } : null;
}

function renderCleanup() {
  const sum = $('cleanSummary');
  const big = $('bigFiles');
  if (!sum || !big) return;
  const disk = cleanupDisk();
  if (!disk) {
    sum.innerHTML = '<div class="muted">Connect a working iPhone.</div>';
    big.innerHTML = '';
    return;
  }
  const usedPct = Math.min(100, Math.max(0, (disk.total - disk.free) / disk.total * 100));
  const low = disk.free < disk.total * 0.1;
  let h = `<div class="cfree"><b>${fmtBytes(disk.free)} free of ${fmtBytes(disk.total)}</b></div>` +
    `<div class="${low ? 'bad' : 'good'} small">${low
      ? 'Very low - iOS slows down and updates/backups can fail below about 10% free.'
      : 'Healthy amount of free space.'}</div>` +
    `<div class="cbar"><span style="width:${usedPct.toFixed(2)}%;background:${usedPct > 90 ? 'var(--bad)' : 'var(--blue)'}"></span></div>`;
  const rec = (state.summary || {}).cleanup;
  const c = rec && (rec.data || rec);
  if (c && (c.runs !== undefined || c.apps !== undefined)) {
    h += `<div class="muted small cjob">This job: ${fmtNum(c.runs)} clean-up(s), ${fmtNum(c.apps)} app(s) removed, ${fmtBytes(c.freed)} freed.</div>`;
  }
  sum.innerHTML = h;
  renderBigFiles(big);
}

function fileKindTag(kind) {
  if (kind === 'video') return '<span class="ftag video">VIDEO</span>';
  return `<span class="ftag other">${kind === 'photo' ? 'PHOTO' : 'FILE'}</span>`;
}

function parentFolder(path) {
  const parts = String(path || '').split('/').filter(Boolean);
  return parts.length > 1 ? parts[parts.length - 2] : '';
}

function renderBigFiles(big) {
  const st = state.media;
  if (!statsReady(st)) {
    big.innerHTML = `<div class="muted">${st && st.status === 'running'
      ? 'Measuring photos &amp; videos…' : 'Press Refresh to measure photos &amp; videos.'}</div>`;
    return;
  }
  const m = st.data;
  const largest = Array.isArray(m.largest) ? m.largest : [];
  if (!largest.length) {
    big.innerHTML = '<div class="muted">No photos or videos.</div>';
    return;
  }
  const rows = largest.slice(0, 12).map((f) =>
    `<div class="brow">${fileKindTag(f.kind)}<span class="bname"><span class="private" title="${esc(f.name)}">${esc(f.name)}</span>` +
    `<small class="muted">${esc(parentFolder(f.path))}</small></span><b class="bsize">${fmtBytes(f.size)}</b></div>`).join('');
  const count = (Number(m.photos) || 0) + (Number(m.videos) || 0);
  const bytes = (Number(m.photo_bytes) || 0) + (Number(m.video_bytes) || 0);
  big.innerHTML = rows + `<div class="bfoot"><span class="muted small">Top ${Math.min(12, largest.length)} of ${fmtNum(count)} files · ` +
    `${fmtBytes(bytes)} in total</span><button class="btn soft small" data-action="photos">Export photos</button></div>`;
  const b = big.querySelector('.bfoot .btn');
  b.disabled = state.busy;
  b.addEventListener('click', () => startAction('photos'));
}

let appsTimer = 0;

async function loadApps(force) {
  let r;
  try {
    r = await api('/api/stats/apps' + (force ? '?refresh=1' : ''));
  } catch (e) {
    r = { status: 'error', error: e.message };
  }
  state.apps = r;
  clearTimeout(appsTimer);
  const box = $('appsBox');
  const say = (text) => { if (box) box.innerHTML = `<div class="card appmsg muted">${text}</div>`; };
  if (r.status === 'running') {
    say('Reading apps from the iPhone…');
    appsTimer = setTimeout(() => loadApps(0), 2000);
  } else if (r.status === 'nodevice') say('Connect an iPhone to list its apps.');
  else if (r.status === 'busy') say('Busy with a task - try again when it finishes.');
  else if (r.status === 'ready') renderApps(Array.isArray(r.data) ? r.data : []);
  else say('Could not read apps: ' + esc(r.error || r.status || 'no answer'));
  renderStorage();
}

function renderApps(list) {
  const box = $('appsBox');
  if (!box) return;
  const present = new Set(list.map((a) => a.bundle));
  for (const b of Object.keys(state.selectedApps)) if (!present.has(b)) delete state.selectedApps[b];
  const total = list.reduce((n, a) => n + (Number(a.total_bytes) || 0), 0);
  const rows = list.map((a, i) => {
    const ticked = !!state.selectedApps[a.bundle];
    const letter = String(a.name || '').trim().charAt(0).toUpperCase() || '?';
    return `<tr class="${ticked ? 'ticked' : ''}" data-i="${i}">` +
      `<td class="tk"><input type="checkbox" aria-label="${esc(a.name || a.bundle)}"${ticked ? ' checked' : ''}></td>` +
      `<td class="aname"><span class="aletter" style="background:${APP_COLOURS[i % APP_COLOURS.length]}">${esc(letter)}</span>` +
      `<span class="atext"><b title="${esc(a.name)}">${esc(a.name || a.bundle)}</b><small class="muted" title="${esc(a.bundle)}">${esc(a.bundle)}</small></span></td>` +
      `<td class="aver">${esc(a.version)}</td><td class="num">${fmtBytes(a.app_bytes)}</td>` +
      `<td class="num">${fmtBytes(a.data_bytes)}</td><td class="num"><b>${fmtBytes(a.total_bytes)}</b></td></tr>`;
  }).join('');
  box.innerHTML = '<div class="card appcard"><div class="appbar">' +
    `<span class="apptext"><b>${fmtNum(list.length)} apps · ${fmtBytes(total)}</b> (app + data), biggest first. ` +
    'Tick apps the customer agreed to remove.</span><span id="selInfo" class="selinfo"></span>' +
    '<button class="btn danger small" data-action="uninstall" id="removeApps">Remove selected…</button></div>' +
    '<div class="apptable"><table><thead><tr><th></th><th>App</th><th>Version</th><th class="num">App</th>' +
    `<th class="num">Data</th><th class="num">Total</th></tr></thead><tbody>${rows}</tbody></table></div></div>`;
  $('removeApps').addEventListener('click', () => startAction('uninstall'));
  for (const tr of box.querySelectorAll('tbody tr')) {
    const a = list[Number(tr.dataset.i)];
    tr.querySelector('input').addEventListener('change', (e) => {
      if (e.target.checked) state.selectedApps[a.bundle] = a; else delete state.selectedApps[a.bundle];
      tr.classList.toggle('ticked', e.target.checked);
      updateSelInfo();
    });
  }
  updateSelInfo();
  updateButtons();
}

function updateSelInfo() {
  const el = $('selInfo');
  if (!el) return;
  const apps = Object.values(state.selectedApps);
  const bytes = apps.reduce((n, a) => n + (Number(a.total_bytes) || 0), 0);
  el.textContent = apps.length ? `${apps.length} selected · frees about ${fmtBytes(bytes)}` : '';
}

VIEW_LOADERS.apps = () => {
  loadApps(0);
  if (!state.media) loadMedia(0);
  renderCleanup();
};

hook('device', renderCleanup);
hook('summary', renderCleanup);
hook('busy', renderCleanup);
hook('afterTask', (r) => { if (r.action === 'uninstall') loadApps(1); });
hook('startup', () => {
  const b = $('cleanRefresh');
  if (b) b.addEventListener('click', () => { loadMedia(1); loadApps(1); });
});
