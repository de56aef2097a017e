'use strict';
// The current job's results: one last-result line per action card, Home's Messages & Data
// card, the Backup & Restore dot and the file lists of Backup & Restore and Report.

function openPath(path) {
  api('/api/open', { path }).catch((e) => toast(e.message));
}

function openButton(path) {
  const b = document.createElement('button');
  b.className = 'btn soft small';
  b.textContent = 'Open';
  b.addEventListener('click', () => openPath(path));
  return b;
}

// `html` is already escaped by the caller.
function lastLine(id, html, path) {
  const el = $('last_' + id);
  if (!el) return;
  if (!html) {
    el.className = 'last muted';
    el.textContent = 'Nothing yet for this job.';
    return;
  }
  el.className = 'last';
  el.innerHTML = `<span class="lasttext">${html}</span>`;
  if (path) el.appendChild(openButton(path));
}

function mark(ok) { return ok ? '✔' : '✘'; }

function entry(s, key) { return (s[key] && s[key].data) || null; }

// The cloud copy belongs to the backup only when both records sit in the same job folder.
function sameBackupCloud(s) {
  return s.cloud && s.backup && s.cloud.data && s.cloud.folder === s.backup.folder ? s.cloud.data : null;
}

function summaryLines(s) {
  const lines = {};
  const cloud = sameBackupCloud(s);
  if (cloud) {
    lines.cloudup = [`✔ ${esc(cloud.label)} · ${fmtBytes(cloud.bytes)} · ${esc(ukDate(cloud.uploaded))}` +
      (cloud.local_removed ? ' · removed from computer' : '')];
  }
  const b = entry(s, 'backup');
  if (b) {
    let t = `${mark(b.success)} ${esc(ukDate(b.date))} · ${fmtBytes(b.size_bytes)}`;
    if (b.encrypted) t += ' · encrypted';
    if (b.data_only) t += ' · data only';
    if (cloud) t += ` · in ${esc(cloud.label)}${cloud.local_removed ? ' only' : ''}`;
    if (b.password_verified === false) t += ' · <b class="bad">password mismatch</b>';
    lines.backup = [t, s.backup.folder];
  }
  const r = entry(s, 'restore');
  if (r) {
    lines.restore = [`${mark(r.success)} ${esc(ukDate(r.date))} → ${esc((r.target || {}).model)} (${esc(r.mode || 'full')})`];
  }
  const c = entry(s, 'contacts');
  if (c) lines.contacts = [`✔ ${fmtNum(c.contacts)} contacts · ${esc(ukDate(c.date))}`, s.contacts.folder];
  const m = entry(s, 'messages');
  if (m) lines.messages = [`✔ ${fmtNum(m.conversations)} chats · ${fmtNum(m.messages)} messages`, s.messages.open];
  const w = entry(s, 'whatsapp');
  if (w) {
    const apps = Array.isArray(w.apps) ? w.apps : Object.values(w.apps || {});
    lines.whatsapp = ['✔ ' + apps.map((x) => `${fmtNum(x.chats)} chats · ${fmtNum(x.messages)} messages`).join(' + '), s.whatsapp.open];
  }
  const ic = entry(s, 'icloud');
  if (ic) lines.icloudphotos = [`${mark(ic.success)} ${fmtNum(ic.files)} files · ${fmtBytes(ic.bytes)} · ${esc(ukDate(ic.date))}`, s.icloud.folder];
  const pn = entry(s, 'panics');
  if (pn) {
    const head = pn.count ? `⚠ ${fmtNum(pn.count)} panic(s) · most likely: ${esc(pn.top_cause)}` : '✔ No panic logs';
    lines.panics = [`${head} · ${esc(ukDate(pn.date))}`, s.panics.open];
  }
  const ph = entry(s, 'photos');
  if (ph) lines.photos = [`✔ ${fmtNum(ph.files_copied)} of ${fmtNum(ph.files_on_phone)} files · ${fmtBytes(ph.total_bytes)}`, s.photos.folder];
  const reports = Array.isArray(s.reports) ? s.reports : [];
  if (reports.length) lines.report = [`✔ ${reports.length} report(s) - latest ${esc(reports[0].name)}`, reports[0].path];
  return lines;
}

function renderHomeSummary(s) {
  const b = entry(s, 'backup');
  const cloud = sameBackupCloud(s);
  $('homeLastBackup').textContent = 'Last backup: ' +
    (b ? ukDate(b.date) + (cloud ? ` (${cloud.label || 'cloud'})` : '') : 'none yet');
  const m = entry(s, 'messages');
  const c = entry(s, 'contacts');
  const w = entry(s, 'whatsapp');
  const waApps = w ? (Array.isArray(w.apps) ? w.apps : Object.values(w.apps || {})) : [];
  $('homeMessages').textContent = m ? fmtNum(m.conversations) + ' chats' : 'Not exported';
  $('homeContacts').textContent = c ? fmtNum(c.contacts) + ' contacts' : 'Not exported';
  $('homeWhatsapp').textContent = w ? fmtNum(waApps.reduce((n, x) => n + (Number(x.chats) || 0), 0)) + ' chats' : 'Not exported';
}

async function loadSummary() {
  const job = $('job').value.trim();
  let s = {};
  if (job) {
    try { s = await api('/api/jobsummary?job=' + encodeURIComponent(job)); } catch (e) { s = {}; }
  }
  if ($('job').value.trim() !== job) return;
  if (!s || typeof s !== 'object' || Array.isArray(s)) s = {};
  state.summary = s;
  const lines = summaryLines(s);
  for (const id of Object.keys(state.actions)) {
    const l = lines[id];
    lastLine(id, l ? l[0] : '', l ? l[1] : '');
  }
  runHooks('summary', s);
  renderHomeSummary(s);
  $('dotBackup').hidden = !(job && !s.backup);
  renderFileList('files-backup', [
    { kind: 'Backup', folder: s.backup && s.backup.folder },
    { kind: 'Restore', folder: s.restore && s.restore.folder },
  ]);
  renderFileList('files-report', (Array.isArray(s.reports) ? s.reports : []).map((x) => ({ kind: 'Report', label: x.name, folder: x.path })));
}

function renderFileList(elId, rows) {
  const el = $(elId);
  if (!el) return;
  const job = $('job').value.trim();
  const have = rows.filter((r) => r.folder);
  if (!job) {
    el.innerHTML = '<div class="empty">Enter a job number to see its files.</div>';
    return;
  }
  if (!have.length) {
    el.innerHTML = `<div class="empty">Nothing saved for job ${esc(job)} yet.</div>`;
    return;
  }
  el.innerHTML = `<h3>Files for job ${esc(job)}</h3>`;
  for (const r of have) {
    const row = document.createElement('div');
    row.className = 'filerow';
    row.innerHTML = '<span class="ficon" data-icon="folder"></span>' +
      `<div class="ftext"><small>${esc(r.kind)}</small><div class="fpath">${esc(r.label || r.folder)}</div></div>`;
    row.appendChild(openButton(r.folder));
    el.appendChild(row);
  }
  paintIcons(el);
}
