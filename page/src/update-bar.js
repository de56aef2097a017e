'use strict';
// The one update check after load: a bar at the top of the main area when the service
// knows a newer signed release. A failed check stays silent until the next start, so a
// shop without internet never sees an error for it.

async function checkUpdate() {
  let u;
  try { u = await api('/api/update'); } catch (e) { return; }
  if (!u || !u.available || $('updateBar')) return;
  const bar = document.createElement('div');
  bar.id = 'updateBar';
  bar.className = 'updatebar' + (u.critical ? ' critical' : '');
  bar.setAttribute('role', 'status');
  bar.innerHTML = '<span data-icon="download" class="ubicon"></span>' +
    '<span class="ubtext">' + (u.critical ? 'Important update' : 'Update available') +
    ': version <b>' + esc(u.version) + '</b>' + (u.notes ? ' - ' + esc(u.notes) : '') + '</span>' +
    '<button type="button" class="btn small ubopen" id="updateOpen">Download</button>' +
    '<button type="button" class="iconbtn ublater" id="updateLater" title="Later" aria-label="Later">×</button>';
  $('main').prepend(bar);
  paintIcons(bar);
  $('updateOpen').addEventListener('click', () => api('/api/update/open', {}).catch((e) => toast(e.message, 6000)));
  $('updateLater').addEventListener('click', () => bar.remove());
}

hook('startup', () => setTimeout(checkUpdate, 4000));
