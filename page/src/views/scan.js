'use strict';
// Scan iPhone: one button from a connected phone to its whole backup in Manage. It starts
// the full backup quietly with fixed options, follows the backup's own output lines in a
// banner on the Manage view, fills in the apps and the photo count straight from the phone
// meanwhile, and opens the new backup in Manage when the copy is done.

// The banner state lives in Manage's record, MG.scan: null (hidden), or
//   { state: 'running', percent, text (the step), problem (kept for a failure) },
//   { state: 'done' }, { state: 'error', text }.
// The banner's element is this flow's own, above Manage's layout. MG.wantOpen opens the
// job's backup in Manage when the backup task ends (Manage's after-task hook does that);
// it also gates the line reader here. The opening steps come from Manage's session
// reads, through its "manage" hook.
let scanLiveTimer = 0;

// How long "Scan complete" stays before the banner goes by itself.
const SCAN_DONE_MS = 8000;

const SCAN_PASSWORD_PROBLEM = 'This iPhone has a backup password set by its owner. Type it in BACKUP PASSWORD at the top, then press Scan again.';
const SCAN_SPACE_PROBLEM = 'Not enough free space on this computer for the scan - choose a drive in SAVE TO, or free some space.';
const SCAN_FAILED = "The iPhone copy didn't finish - keep it unlocked and connected, then press Scan again. Details are in Activity.";
const SCAN_STOPPED = 'Scan stopped. Press Scan again to continue - it picks up from what was already copied.';

// The scan ends with `text` in its banner. Manage's head is drawn again, which also takes
// the scan's waiting text out of the body, unless Manage's head already tells why the
// backup could not be opened (`headSaid`).
function scanError(text, headSaid) {
  MG.scan = { state: 'error', text };
  mgScanRender();
  if (!headSaid) mgHead();
  mgSideRender();
}

async function scanStart() {
  if (!deviceConnected()) { toast('Connect the iPhone, unlock it and tap Trust - then press Scan.'); return; }
  if (state.busy || state.task) { toast('Wait for the running task to finish first.'); return; }
  const job = $('job').value.trim();
  if (!job) { toast('Enter a job number first.'); $('job').focus(); return; }
  const action = state.actions.backup;
  if (!action) { toast('The backup job is not available - restart Brevane.'); return; }

  mgReset();
  MG.tab = 'photos';
  MG.scan = { state: 'running', percent: 1, text: 'Connecting to the iPhone…' };
  MG.wantOpen = true;
  showView('manage');
  mgScanRender();
  mgHead();
  mgSideRender();
  mgSetBody('<div class="scanbody">Scanning - categories fill in on the left as they\'re found.<br>' +
    'Apps and the photo count are ready first.</div>');

  // The statistics workers start before the copy does: once a task runs the service no
  // longer starts phone work for them.
  state.apps = null;
  const asks = [api('/api/stats/apps?refresh=1').then((r) => { if (r.status !== 'busy') state.apps = r; }).catch(() => {})];
  if (!statsReady(state.media)) asks.push(api('/api/stats/media').then((r) => { if (r.status !== 'busy') state.media = r; }).catch(() => {}));
  await Promise.all(asks);
  clearTimeout(scanLiveTimer);
  scanLiveTimer = setTimeout(scanLive, 1500);

  if (!mgScanRunning()) return;  // stopped while the statistics were asked for
  const p = collectParams(action);
  p.upload = '';
  p.remove_local = false;
  p.data_only = false;
  MG.scan.text = 'Starting the secure copy - if the iPhone asks, enter its passcode';
  mgScanRender();
  const id = await launch(p, true);
  if (!id) {
    MG.wantOpen = false;
    scanError("The scan couldn't start - the reason is shown at the top of the window.");
  }
}

async function scanLive() {
  if (!mgScanRunning()) return;
  const ask = (path) => api(path).catch(() => null);
  const [apps, media] = await Promise.all([ask('/api/stats/apps'), ask('/api/stats/media')]);
  if (!mgScanRunning()) return;
  if (apps && apps.status !== 'busy') state.apps = apps;
  if (media && media.status !== 'busy') state.media = media;
  mgSideRender();
  if (MG.tab === 'apps' && statsReady(state.apps) && !MG.s) mgApps();
  if (!(statsReady(state.apps) && statsReady(state.media))) scanLiveTimer = setTimeout(scanLive, 2500);
}

function scanOnLines(lines) {
  const b = MG.scan;
  if (!mgScanRunning() || !MG.wantOpen) return;
  for (const line of lines) {
    const v = linePercent(line);
    if (v !== null) {
      b.percent = Math.max(b.percent, 3 + v * 0.87);
      b.text = "Copying the iPhone's data securely - " + Math.round(v) + '%';
    } else if (/passcode/i.test(line)) {
      b.text = 'Enter the passcode on the iPhone to allow the scan';
    } else if (/already has a backup password/i.test(line)) {
      b.problem = SCAN_PASSWORD_PROBLEM;
    } else if (/space/i.test(line) && /not enough|no space|needs/i.test(line)) {
      b.problem = SCAN_SPACE_PROBLEM;
    }
  }
  mgScanRender();
}

// Runs after Manage's own after-task hook, which has already started opening the backup
// when the copy succeeded.
function scanAfterTask(r) {
  if (r.action !== 'backup' || !mgScanRunning()) return;
  MG.wantOpen = false;
  const b = MG.scan;
  if (r.rc === 0) {
    b.percent = Math.max(b.percent, 92);
    if (!MG.s || MG.s.status !== 'loading' || !MG.s.step) b.text = 'Reading photos, messages, WhatsApp, notes and more…';
    mgScanRender();
  } else {
    scanError(b.problem || SCAN_FAILED);
  }
}

// Manage's session after the copy: its opening steps in the banner, then done or failed.
function scanFollow(s) {
  if (!mgScanRunning() || MG.wantOpen || !s) return;
  const b = MG.scan;
  if (s.status === 'loading') {
    b.percent = Math.max(b.percent, 92);
    if (s.step) b.text = s.step;
    mgScanRender();
  } else if (s.status === 'ready') {
    const done = { state: 'done' };
    MG.scan = done;
    mgScanRender();
    setTimeout(() => { if (MG.scan === done) scanClose(); }, SCAN_DONE_MS);
  } else {
    scanError(s.error || "The scan's backup could not be opened - press Scan again.", s.status === 'error');
  }
}

async function scanStop() {
  if (!confirm('Stop the scan?')) return;
  MG.wantOpen = false;
  if (state.task) { try { await api('/api/cancel', {}); } catch (e) { /* the poll shows the end */ } }
  scanError(SCAN_STOPPED);
}

function scanClose() {
  MG.scan = null;
  mgScanRender();
}

// The banner's element, made the first time it is drawn, just above Manage's own layout.
function scanHost() {
  let el = $('mgScan');
  if (!el) {
    const root = mgRoot();
    el = document.createElement('div');
    el.id = 'mgScan';
    el.hidden = true;
    root.parentNode.insertBefore(el, root);
  }
  return el;
}

// The banner; while it runs Manage's head gives way to it (see manage.css).
function mgScanRender() {
  const el = scanHost();
  const b = MG.scan;
  $('view-manage').classList.toggle('scanning', !!b && b.state === 'running');
  if (!b) {
    el.hidden = true;
    el.innerHTML = '';
    return;
  }
  el.hidden = false;
  el.className = 'scanhost';
  const running = b.state === 'running';
  const radar = `<div class="radar${running ? ' on' : ''}"><span data-icon="scan"></span></div>`;
  let main;
  if (b.state === 'error') {
    main = `<div class="stitle">Scan stopped</div><div class="sstep">${esc(b.text)}</div>` +
      '<div class="sbtns"><button class="btn soft small" id="scanCloseBtn">Close</button>' +
      '<button class="btn small" id="scanAgainBtn">Scan again</button></div>';
  } else if (b.state === 'done') {
    main = '<div class="stitle">Scan complete ✓</div><div class="sstep">Everything found is listed on the left - click a ' +
      'category to see it. Tick items to download or send them to another iPhone.</div>' +
      '<div class="sbtns"><button class="btn soft small" id="scanOkBtn">OK</button></div>';
  } else {
    const pct = Math.max(0, Math.min(100, Number(b.percent) || 0));
    const device = modelName(deviceModel()) || 'the iPhone';
    main = `<div class="shead"><div class="stitle">Scanning ${esc(device)}… ${Math.round(pct)}%</div>` +
      '<button class="btn danger small" id="scanStopBtn">Stop</button></div>' +
      `<div class="sstep">${esc(b.text)}</div>` +
      `<div class="sprog"><span style="width:${Math.max(2, pct).toFixed(1)}%"></span></div>` +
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
hook('manage', scanFollow);
hook('startup', () => $('scanBtn').addEventListener('click', scanStart));
