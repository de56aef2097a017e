'use strict';
// The SAVE TO list, filled from the service's save locations and remembered in local
// storage.

function rememberedDest() {
  try { return localStorage.getItem('kv_dest') || ''; } catch (e) { return ''; }
}

function saveDest() {
  try { localStorage.setItem('kv_dest', $('dest').value || ''); } catch (e) { /* not remembered */ }
}

async function loadLocations() {
  let loc;
  try { loc = await api('/api/locations'); } catch (e) { return; }
  const sel = $('dest');
  const first = !state.destLoaded;
  let wanted = first ? rememberedDest() : sel.value;
  state.destLoaded = true;
  const vols = Array.isArray(loc.volumes) ? loc.volumes : [];
  if (wanted && !vols.some((v) => v.path === wanted)) {
    // A remembered drive that is absent at start-up falls back silently.
    if (!first) toast("The 'Save to' drive was unplugged - using this computer.", 6000);
    wanted = '';
  }
  const local = loc.local || {};
  let html = '<option value="">This computer' +
    (local.free !== undefined ? ' · ' + esc(fmtBytes(local.free)) + ' free' : '') + '</option>';
  for (const v of vols) {
    html += '<option value="' + esc(v.path) + '">' + esc(v.name) + ' · ' + esc(fmtBytes(v.free)) + ' free</option>';
  }
  sel.innerHTML = html;
  sel.value = wanted;
}

hook('locations', loadLocations);
hook('startup', () => {
  $('dest').addEventListener('change', saveDest);
});
