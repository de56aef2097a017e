'use strict';
// Starting an action: the pre-checks, the typed confirmation of dangerous jobs, the
// start request itself and the busy state that keeps a second start off the buttons.

async function startAction(id) {
  const a = state.actions[id];
  if (!a) return;
  const p = collectParams(a);
  if (id === 'uninstall' && !(p.bundles || []).length) {
    toast('Tick the apps to remove first.');
    return;
  }
  if (a.needs_job && !p.job) {
    toast('Enter a job number first.');
    $('job').focus();
    return;
  }
  if (a.needs_device && !deviceConnected() && !confirm('No iPhone detected. Start anyway?')) return;
  if (a.uses_password && !p.password && !confirm('No backup password entered. Continue without one?')) return;
  if (a.confirm) {
    openConfirm(a, p);
    return;
  }
  await launch(p);
}

function confirmPhone() {
  const d = state.device || {};
  if (d.recovery) return esc(d.recovery.model) + ' (Recovery mode)';
  return esc(deviceModel() || 'the connected iPhone');
}

function confirmBody(a, p) {
  const model = esc(deviceModel() || 'the connected iPhone');
  if (a.id === 'restore') {
    const mode = p.mode === 'data' ? 'Data only (keeps its own Apple ID)' : 'Full (incl. Apple account)';
    return `Job <b>${esc(p.job)}</b>'s backup will be put onto <b>${model}</b>.<br>Mode: <b>${mode}</b>.`;
  }
  if (a.id === 'finderrestore' && state.finderBackup) {
    const b = state.finderBackup;
    return `Backup: <b>${esc(b.device || b.name)} · iOS ${esc(b.ios || '?')}</b> from ${esc(ukDate(b.date))}` +
      `<br>Onto: <b>${model}</b><br><br>${esc(a.confirm_text)}`;
  }
  if (a.id === 'uninstall') {
    const apps = Object.values(state.selectedApps);
    const bytes = apps.reduce((sum, x) => sum + (Number(x.total_bytes) || 0), 0);
    return `<b>${apps.length} app(s)</b> · ${fmtBytes(bytes)}<br>${esc(apps.map((x) => x.name || x.bundle).join(', '))}` +
      `<br><br>${esc(a.confirm_text)}`;
  }
  return `Phone: <b>${confirmPhone()}</b><br>${esc(a.confirm_text)}`;
}

function openConfirm(a, p) {
  state.pending = p;
  $('confirmTitle').textContent = a.confirm_title || 'Replace everything on this iPhone?';
  $('confirmText').innerHTML = confirmBody(a, p);
  $('confirmWord').textContent = a.confirm;
  const btn = $('confirmBtn');
  btn.textContent = (a.button || 'Restore…').replace(/(…|\.\.\.)$/, '');
  btn.className = 'btn' + (a.danger === false ? '' : ' danger');
  $('confirmModal').hidden = false;
  const f = $('confirmInput');
  f.value = '';
  f.focus();
}

function closeConfirm() {
  $('confirmModal').hidden = true;
  state.pending = null;
}

function confirmRun() {
  const p = state.pending;
  if (!p) return;
  const word = (state.actions[p.action] || {}).confirm || '';
  if ($('confirmInput').value.trim() !== word) {
    toast('Type ' + word + ' to continue.');
    return;
  }
  p.confirm = word;
  closeConfirm();
  launch(p);
}

// Starts the task; `quiet` keeps the Activity drawer closed. Resolves to the task id, or
// '' when the service refused (its reason is toasted).
async function launch(p, quiet) {
  const a = state.actions[p.action] || { label: p.action };
  let r;
  try {
    r = await api('/api/run', p);
  } catch (e) {
    toast(e.message, 7000);
    return '';
  }
  state.task = r.task;
  state.next = 0;
  $('dlog').textContent = '';
  $('dtitle').textContent = a.label;
  $('dinput').hidden = !a.interactive;
  $('dinputText').value = '';
  const pw = $('opt_icloudphotos_icloud_password');
  if (pw) pw.value = '';
  setStatus('Running ' + fmtElapsed(0), 'run');
  if (!quiet) openDrawer();
  setBusy(true);
  pollTask();
  return r.task;
}

function setBusy(flag) {
  state.busy = !!flag;
  $('stopBtn').hidden = !state.busy;
  $('scanBtn').disabled = state.busy;
  runHooks('busy', state.busy);
  updateButtons();
}

// Every button that starts an action carries its id in data-action.
function updateButtons() {
  for (const b of document.querySelectorAll('button[data-action]')) b.disabled = state.busy;
}
