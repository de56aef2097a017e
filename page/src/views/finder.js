'use strict';
// iTunes / Finder backups: the backups that Finder or iTunes made on this computer, each
// opened in Manage or restored onto the connected iPhone.

function finderRoot() { return $('finderList'); }

function finderRow(b) {
  const small = [b.model || '', ' · backed up ' + ukDate(b.date)].join('') +
    (b.encrypted ? ' · encrypted (needs its backup password)' : '');
  return `<div class="frow">
    <span class="ficon fdev" data-icon="device"></span>
    <div class="ftext"><b class="private">${esc(b.device || 'iPhone')} · iOS ${esc(b.ios || '?')}</b><small>${esc(small)}</small></div>
    <div class="fbtns">
      <button class="btn soft small" data-finderopen>Open in Manage</button>
      <button class="btn danger small" data-finderrestore data-action="finderrestore">Restore to iPhone…</button>
    </div>
  </div>`;
}

async function finderLoad() {
  const list = finderRoot();
  if (!list) return;
  list.innerHTML = '<p class="muted">Looking for iTunes / Finder backups…</p>';
  let r;
  try {
    r = await api('/api/manage/backups');
  } catch (e) {
    r = {};
  }
  const backups = (Array.isArray(r.backups) ? r.backups : []).filter((b) => String(b.source || '').startsWith('Finder'));
  let h = '';
  if (r.finder_blocked) {
    h += '<div class="fblocked"><b>macOS is blocking the iTunes/Finder backup folder.</b><br>' +
      'System Settings → Privacy &amp; Security → <b>Full Disk Access</b> → turn on <b>Terminal</b> (while testing) and ' +
      '<b>Kelvarn</b> (the app), then press Refresh.</div>';
  }
  if (!backups.length) {
    if (!r.finder_blocked) {
      h += '<p class="muted">No iTunes / Finder backups on this computer. Backups made in Finder (Mac) or iTunes (Windows) appear here.</p>';
    }
  } else {
    h += backups.map(finderRow).join('');
  }
  list.innerHTML = h;
  paintIcons(list);
  const rows = list.querySelectorAll('.frow');
  rows.forEach((row, i) => {
    const b = backups[i];
    row.querySelector('[data-finderopen]').addEventListener('click', () => finderOpen(b));
    row.querySelector('[data-finderrestore]').addEventListener('click', () => {
      state.finderBackup = b;
      startAction('finderrestore');
    });
  });
  updateButtons();
}

// Manage opens it under the current job number; saved items are filed under that job.
function finderOpen(b) {
  openManage({ job: $('job').value.trim(), backup: b.path });
}

function finderInit() {
  const root = $('finderRoot');
  if (!root) return;
  // The Refresh button sits beside the view's title.
  const title = document.querySelector('#view-finder .vtitle');
  const refresh = document.createElement('button');
  refresh.className = 'btn soft small frefresh';
  refresh.id = 'finderRefresh';
  refresh.innerHTML = '<span data-icon="refresh"></span>Refresh';
  refresh.addEventListener('click', finderLoad);
  if (title) title.after(refresh); else root.before(refresh);
  root.innerHTML = `<p class="lead">Backups made with Finder (Mac) or iTunes (Windows) on this computer. Open one to preview, recover and download photos, messages, contacts and WhatsApp - or restore it onto the connected iPhone. Encrypted backups need their own backup password in the box at the top.</p>
    <div class="card flist" id="finderList"></div>`;
  paintIcons(refresh);
}

finderInit();
VIEW_LOADERS.finder = finderLoad;
