'use strict';
// The Storage view: where backups and exports go (this computer, plugged-in drives), the
// connected cloud accounts with their space, and the backups already in them, each of
// which can be brought back with one button. Everything is redrawn from the service each
// time; `storageRun` drops the answers of a load that a newer one overtook.

let storageRun = 0;

// The usage bar: filled to the used share (a whole percent, at most 100), red above 90%.
function bar(used, total) {
  const t = Number(total) || 0;
  const pct = t > 0 ? Math.min(100, Math.max(0, Math.round((Number(used) || 0) / t * 100))) : 0;
  return `<div class="ubar" role="presentation"><i class="${pct > 90 ? 'full' : ''}" style="width:${pct}%"></i></div>`;
}

// One location row. `title` and `subtitle` are plain text; `extra` is an element (or
// nothing) shown on the right. A bar is drawn only when a total is given.
function locRow(icon, colour, title, subtitle, used, total, extra) {
  const row = document.createElement('div');
  row.className = 'locrow';
  const safe = /^#[0-9a-fA-F]{3,8}$/.test(colour || '') ? colour : '#334155';
  row.innerHTML = `<span class="locicon" style="background:${safe}"><span data-icon="${esc(icon)}"></span></span>` +
    `<div class="loctext"><b class="loctitle">${esc(title)}</b><small class="locsub">${esc(subtitle)}</small>` +
    `<div class="locbar">${total ? bar(used, total) : ''}</div></div>`;
  if (extra) row.appendChild(extra);
  return row;
}

function smallButton(text, kind) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn small ' + (kind || 'soft');
  b.textContent = text;
  return b;
}

function storageFrame() {
  if ($('stDrives')) return;
  $('storageRoot').innerHTML =
    '<div class="sttwo">' +
    '<div class="card stcard"><h3>Save to</h3><p class="sthint">Where backups and exports go - pick one in <b>Save to</b> at the top. ' +
    'USB drives, SSDs and network drives (NAS) show up here when they are plugged in or connected.</p><div id="stDrives"></div></div>' +
    '<div class="card stcard"><h3>Cloud accounts</h3><p class="sthint">A backup can be copied to the cloud after it finishes ' +
    '(tick it on the Full backup card), or any time below. Backups made with a password stay encrypted in the cloud.</p>' +
    '<div id="stClouds"></div></div></div>';
  $('storageRefresh').addEventListener('click', () => loadStorage());
}

function drawDrives(loc) {
  const box = $('stDrives');
  box.innerHTML = '';
  const local = loc.local || {};
  const lt = Number(local.total) || 0;
  box.appendChild(locRow('computer', '#334155', 'This computer', local.folder || '',
    lt - (Number(local.free) || 0), lt));
  const vols = Array.isArray(loc.volumes) ? loc.volumes : [];
  for (const v of vols) {
    const vt = Number(v.total) || 0;
    box.appendChild(locRow('drive', '#0EA5E9', v.name || v.path,
      `${v.path} · ${fmtBytes(v.free)} free of ${fmtBytes(vt)}`, vt - (Number(v.free) || 0), vt));
  }
  if (!vols.length) {
    const p = document.createElement('p');
    p.className = 'stempty';
    p.textContent = 'No external drive found. Plug in a USB drive or SSD, or connect a network drive, then press Refresh.';
    box.appendChild(p);
  }
}

async function loadStorage() {
  const run = ++storageRun;
  storageFrame();
  loadLocations();
  const [loc, cloud] = await Promise.all([
    api('/api/locations').catch(() => null),
    api('/api/cloud').catch(() => ({})),
  ]);
  if (run !== storageRun) return;
  if (loc) drawDrives(loc);
  const accounts = Array.isArray(cloud.accounts) ? cloud.accounts.filter((a) => a && a.name) : [];
  const box = $('stClouds');
  box.innerHTML = '';
  const files = $('cloudFiles');
  if (!accounts.length) {
    box.innerHTML = '<p class="stempty">No cloud account connected. Use <b>Connect a cloud account</b> below - Google Drive, Dropbox or OneDrive.</p>';
    files.innerHTML = '';
    paintIcons($('storageRoot'));
    return;
  }
  // The cloud cards list the accounts the catalogue knew when it was read; keep them in step.
  if (accounts.some((a) => !cardOffers(a.name))) loadActions();
  for (const a of accounts) {
    const off = smallButton('Disconnect');
    off.addEventListener('click', () => disconnectCloud(a.name));
    const row = locRow('cloud', '#0284C7', a.label || a.name, 'Loading…', 0, 0, off);
    row.dataset.remote = a.name;
    box.appendChild(row);
  }
  paintIcons($('storageRoot'));
  await loadCloudFiles(accounts, String(cloud.folder || ''), run);
}

function accountRow(name) {
  for (const r of document.querySelectorAll('#stClouds .locrow')) if (r.dataset.remote === name) return r;
  return null;
}

// A cloud file name carries the job folder's date: "1234_20240105_0930.tar" is job 1234.
function cloudJob(fileName) {
  return String(fileName).replace(/_\d{8}_\d{4}\.tar$/, '');
}

function cardOffers(account) {
  const sel = $('opt_clouddown_remote');
  return !!sel && !sel.disabled && Array.from(sel.options).some((o) => o.value === account);
}

async function downloadCloud(account, fileName) {
  $('job').value = cloudJob(fileName);
  $('job').dispatchEvent(new Event('change'));
  // An account connected since the cards were built (rclone set up outside this page)
  // is not on the card yet.
  if (!cardOffers(account)) await loadActions();
  // Without the account the card would download from another one, or from none.
  if (!cardOffers(account)) {
    toast(`The cloud account ${account} is not connected any more - press Refresh.`, 8000);
    return;
  }
  $('opt_clouddown_remote').value = account;
  startAction('clouddown');
}

// The accounts are asked one after the other: each question runs rclone against the
// account's service, and a slow one should not hold the others' rows in "Loading…".
async function loadCloudFiles(accounts, folder, run) {
  const files = $('cloudFiles');
  files.innerHTML = '<h3>Backups in the cloud</h3><div id="cloudList"></div>';
  const list = $('cloudList');
  let rows = 0;
  for (const a of accounts) {
    let info;
    try { info = await api('/api/cloud/info?remote=' + encodeURIComponent(a.name)); } catch (e) { info = { error: e.message }; }
    if (run !== storageRun) return;
    const row = accountRow(a.name);
    const sub = row && row.querySelector('.locsub');
    if (info.error) {
      if (sub) sub.textContent = "Can't reach it: " + info.error;
      continue;
    }
    const about = info.about || {};
    const free = Number(about.free);
    const total = Number(about.total);
    let text = about.free !== undefined && about.free !== null && Number.isFinite(free)
      ? fmtBytes(free) + ' free' + (total > 0 ? ' of ' + fmtBytes(total) : '') : 'Connected';
    if (folder) text += ' · folder ' + folder;
    if (sub) sub.textContent = text;
    if (row && total > 0) {
      const used = about.used !== undefined ? Number(about.used) : total - (Number.isFinite(free) ? free : 0);
      row.querySelector('.locbar').innerHTML = bar(used, total);
    }
    for (const b of Array.isArray(info.backups) ? info.backups : []) {
      if (!b || !b.name) continue;
      const item = document.createElement('div');
      item.className = 'cloudrow';
      item.innerHTML = '<span class="cricon" data-icon="cloud"></span>' +
        `<div class="crtext"><small>${esc(a.label || a.name)}</small><div class="crname">${esc(b.name)} · ${esc(fmtBytes(b.size))}</div></div>`;
      const dl = smallButton('Download');
      dl.dataset.action = 'clouddown';
      dl.disabled = state.busy;
      dl.addEventListener('click', () => downloadCloud(a.name, b.name));
      item.appendChild(dl);
      list.appendChild(item);
      rows++;
    }
  }
  if (!rows) list.innerHTML = '<p class="stempty">No backups uploaded yet.</p>';
  paintIcons(files);
}

async function disconnectCloud(name) {
  if (!confirm('Disconnect this cloud account from the tool? Backups already in it are NOT deleted.')) return;
  try {
    await api('/api/cloud/disconnect', { remote: name });
    toast('Disconnected.', 6000);
  } catch (e) {
    toast(e.message, 6000);
  }
  await loadActions();
  loadStorage();
}

VIEW_LOADERS.storage = loadStorage;
hook('afterTask', (r) => { if (String(r.action || '').startsWith('cloud')) loadStorage(); });
