'use strict';
// The connected iPhone as the service last described it. Views draw it through the
// "device" hook; a failed read counts as no phone, so the page never assumes one.

async function refreshDevice(force) {
  if (state.busy && !force) return;
  let d;
  try {
    d = await api('/api/device' + (force ? '?refresh=1' : ''));
  } catch (e) {
    d = { connected: false, error: e.message };
  }
  if (d.busy) return;
  const held = state.device;
  const changed = !held || (held.udid || '') !== (d.udid || '');
  state.device = d;
  if (changed) { state.media = null; state.apps = null; }
  runHooks('device', changed);
}

function deviceConnected() {
  return !!(state.device && state.device.connected);
}

// The working phone's model, or '' without one.
function deviceModel() {
  const d = state.device || {};
  return (d.connected && d.summary && d.summary.Model) || '';
}
