'use strict';
// Scan iPhone: one button from a connected phone to its whole backup in Manage. It starts
// the full backup quietly with fixed options, follows the backup's own output lines in a
// banner on the Manage view, fills in the apps and the photo count straight from the phone
// meanwhile, and opens the new backup in Manage when the copy is done.

// banner: null (hidden) | {on, pct, step, problem} | {done, at} | {error}
// wantOpen: open the job's backup when the backup task ends; also gates the line reader.
const SCAN = { banner: null, wantOpen: false, liveTimer: 0, followTimer: 0 };

const SCAN_PASSWORD_PROBLEM = 'This iPhone has a backup password set by its owner. Type it in BACKUP PASSWORD at the top, then press Scan again.';
const SCAN_SPACE_PROBLEM = 'Not enough free space on this computer for the scan - choose a drive in SAVE TO, or free some space.';
const SCAN_FAILED = "The iPhone copy didn't finish - keep it unlocked and connected, then press Scan again. Details are in Activity.";
const SCAN_STOPPED = 'Scan stopped. Press Scan again to continue - it picks up from what was already copied.';

function scanRunning() { return !!(SCAN.banner && SCAN.banner.on); }

// The Manage view's own pieces, when that module is on the page.
function scanManageSide() { if (typeof mgSideRender === 'function') mgSideRender(); }
function scanManageHead() { if (typeof mgHead === 'function') mgHead(); }

async function scanStart() {
  if (!deviceConnected()) { toast('Connect the iPhone, unlock it and tap Trust - then press Scan.'); return; }
  if (state.busy || state.task) { toast('Wait for the running task to finish first.'); return; }
  const job = $('job').value.trim();
  if (!job) { toast('Enter a job number first.'); $('job').focus(); return; }
  const action = state.actions.backup;
  if (!action) { toast('The backup job is not available - restart Brevane.'); return; }

  if (typeof mgReset === 'function') mgReset();
  if (typeof MG === 'object' && MG) MG.tab = 'photos';
  clearTimeout(SCAN.followTimer);
  SCAN.banner = { on: true, pct: 1, step: 'Connecting to the iPhone…' };
  SCAN.wantOpen = true;
  showView('manage');
  mgScanRender();
  scanManageHead();
  scanManageSide();
  scanBodyNote();

  // The statistics workers start before the copy does: once a task runs the service no
  // longer starts phone work for them.
  state.apps = null;
  const asks = [api('/api/stats/apps?refresh=1').then((r) => { if (r.status !== 'busy') state.apps = r; }).catch(() => {})];
  if (!statsReady(state.media)) asks.push(api('/api/stats/media').then((r) => { if (r.status !== 'busy') state.media = r; }).catch(() => {}));
  await Promise.all(asks);
  clearTimeout(SCAN.liveTimer);
  SCAN.liveTimer = setTimeout(scanLive, 1500);

  const p = collectParams(action);
  p.upload = '';
  p.remove_local = false;
  p.data_only = false;
  if (!scanRunning()) return;  // stopped while the statistics were asked for
  SCAN.banner.step = 'Starting the secure copy - if the iPhone asks, enter its passcode';
  mgScanRender();
  const id = await launch(p, true);
  if (!id) {
    SCAN.wantOpen = false;
    SCAN.banner = { error: "The scan couldn't start - the reason is shown at the top of the window." };
    mgScanRender();
  }
}

// What Manage's body says while nothing is open yet.
function scanBodyNote() {
  const html = '<div class="scanbody">Scanning - categories fill in on the left as they\'re found.<br>' +
    'Apps and the photo count are ready first.</div>';
  const body = $('mgBody');
  if (body) body.innerHTML = html;
  else $('mgScanNote').innerHTML = html;
}

async function scanLive() {
  if (!scanRunning()) return;
  const ask = (path) => api(path).catch(() => null);
  const [apps, media] = await Promise.all([ask('/api/stats/apps'), ask('/api/stats/media')]);
  if (!scanRunning()) return;
  if (apps && apps.status !== 'busy') state.apps = apps;
  if (media && media.status !== 'busy') state.media = media;
  scanManageSide();
  if (typeof MG === 'object' && MG && MG.tab === 'apps' && statsReady(state.apps) && typeof mgApps === 'function') mgApps();
  if (!(statsReady(state.apps) && statsReady(state.media))) SCAN.liveTimer = setTimeout(scanLive, 2500);
}

// A percentage not glued to a longer number; a bar redrawn in place can carry several in
// one line, and the last is the current one.
const SCAN_PCT = /(?<![\d.])(\d{1,3}(?:\.\d+)?)%/g;

function scanOnLines(lines) {
  const b = SCAN.banner;
  if (!b || !b.on || !SCAN.wantOpen) return;
  for (const line of lines) {
    const all = Array.from(String(line).matchAll(SCAN_PCT));
    if (all.length) {
      const v = Math.min(100, parseFloat(all[all.length - 1][1]));
      b.pct = Math.max(b.pct, 3 + v * 0.87);
      b.step = "Copying the iPhone's data securely - " + Math.round(v) + '%';
    } else if (/passcode/i.test(line)) {
      b.step = 'Enter the passcode on the iPhone to allow the scan';
    } else if (/already has a backup password/i.test(line)) {
      b.problem = SCAN_PASSWORD_PROBLEM;
    } else if (/space/i.test(line) && /not enough|no space|needs/i.test(line)) {
      b.problem = SCAN_SPACE_PROBLEM;
    }
  }
  mgScanRender();
}

function scanAfterTask(r) {
  if (r.action !== 'backup' || !SCAN.wantOpen) return;
  SCAN.wantOpen = false;
  const b = SCAN.banner;
  if (r.rc === 0) {
    if (b && b.on) {
      b.pct = Math.max(b.pct, 92);
      b.step = 'Reading photos, messages, WhatsApp, notes and more…';
    }
    mgScanRender();
    scanOpen();
  } else if (b && b.on) {
    SCAN.banner = { error: b.problem || SCAN_FAILED };
    mgScanRender();
    scanManageSide();
  }
}

function scanFail(text) {
  clearTimeout(SCAN.followTimer);
  SCAN.banner = { error: text };
  mgScanRender();
  scanManageSide();
}

// Opens the job's newest backup. The open request is made here so that a refusal lands in
// the banner; Manage's own opening then finds the same session and shows it.
async function scanOpen() {
  const job = $('job').value.trim();
  try {
    await api('/api/manage/open', { job, password: $('password').value });
  } catch (e) {
    if (scanRunning()) scanFail(e.message);
    return;
  }
  if (typeof openManage === 'function') openManage({ job });
  else showView('manage');
  scanFollow(job);
}

// Follows the session's loading steps in the banner until it is ready or failed.
async function scanFollow(job) {
  clearTimeout(SCAN.followTimer);
  if (!scanRunning()) return;
  let s;
  try { s = await api('/api/manage/status'); } catch (e) { s = null; }
  if (!scanRunning()) return;
  if (s && s.job === job && s.status === 'loading') {
    if (s.step) SCAN.banner.step = s.step;
    SCAN.banner.pct = Math.max(SCAN.banner.pct, 92);
    mgScanRender();
  } else if (s && s.job === job && s.status === 'error') {
    scanFail(s.error || 'The backup could not be opened.');
    return;
  } else if (s && s.job === job && s.status === 'ready') {
    const done = { done: true, at: Date.now() };
    SCAN.banner = done;
    mgScanRender();
    scanManageSide();
    setTimeout(() => { if (SCAN.banner === done) { SCAN.banner = null; mgScanRender(); } }, 8000);
    return;
  } else if (!s || s.status === 'closed') {
    scanFail('The backup could not be opened - open it again from Manage.');
    return;
  }
  SCAN.followTimer = setTimeout(() => scanFollow(job), 800);
}

async function scanStop() {
  if (!confirm('Stop the scan?')) return;
  SCAN.wantOpen = false;
  if (state.task) { try { await api('/api/cancel', {}); } catch (e) { /* the poll shows the end */ } }
  scanFail(SCAN_STOPPED);
}

function scanClose() {
  SCAN.banner = null;
  mgScanRender();
  scanManageHead();
}

function mgScanRender() {
  const el = $('mgScan');
  const note = $('mgScanNote');
  const b = SCAN.banner;
  $('view-manage').classList.toggle('scanning', scanRunning());
  if (!scanRunning() && note) note.innerHTML = '';
  if (!b) {
    el.hidden = true;
    el.innerHTML = '';
    return;
  }
  el.hidden = false;
  const radar = `<div class="radar${b.on ? ' on' : ''}"><span data-icon="scan"></span></div>`;
  let main;
  if (b.error) {
    main = `<div class="stitle">Scan stopped</div><div class="sstep">${esc(b.error)}</div>` +
      '<div class="sbtns"><button class="btn soft small" id="scanCloseBtn">Close</button>' +
      '<button class="btn small" id="scanAgainBtn">Scan again</button></div>';
  } else if (b.done) {
    main = '<div class="stitle">Scan complete ✓</div><div class="sstep">Everything found is listed on the left - click a ' +
      'category to see it. Tick items to download or send them to another iPhone.</div>' +
      '<div class="sbtns"><button class="btn soft small" id="scanOkBtn">OK</button></div>';
  } else {
    const device = modelName(deviceModel()) || 'the iPhone';
    main = `<div class="shead"><div class="stitle">Scanning ${esc(device)}… ${Math.round(b.pct)}%</div>` +
      '<button class="btn danger small" id="scanStopBtn">Stop</button></div>' +
      `<div class="sstep">${esc(b.step)}</div>` +
      `<div class="sprog"><span style="width:${Math.max(2, Math.min(100, b.pct)).toFixed(1)}%"></span></div>` +
      '<div class="snote">Keep the iPhone unlocked and connected. The first scan copies the whole phone, so it takes about ' +
      'as long as a backup - scans after that only copy what changed. Apps and the photo count appear straight away.</div>';
  }
  el.innerHTML = `<div class="scanban">${radar}<div class="smain">${main}</div></div>`;
  const on = (id, fn) => { const x = $(id); if (x) x.addEventListener('click', fn); };
  on('scanCloseBtn', scanClose);
  on('scanOkBtn', scanClose);
  on('scanAgainBtn', scanStart);
  on('scanStopBtn', scanStop);
  paintIcons(el);
}

hook('lines', scanOnLines);
hook('afterTask', scanAfterTask);
hook('startup', () => $('scanBtn').addEventListener('click', scanStart));
