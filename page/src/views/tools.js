'use strict';
// The Tools view ("Repair & Diagnostics"): the phone's state in one line, the duplicate
// finder cards, why messages are not deleted here and the safe way to clear them, then the
// repair and diagnostic action cards of the catalogue.

// The status line's icon, colour, title and subtitle for the phone as last read.
function toolsState(d) {
  d = d || {};
  if (d.connected) {
    const s = d.summary || {};
    const ios = String(s.iOS || '').trim().split(/\s+/)[0] || '?';
    return ['device', '#16A34A', (s.Model || 'iPhone') + ' · working normally',
      'iOS ' + ios + ' · Find My ' + (s['Find My'] || 'unknown')];
  }
  if (d.recovery) {
    const mode = d.recovery.mode || 'Recovery';
    const title = (d.recovery.model || 'iPhone') + ' · ' + mode + ' mode';
    return ['recovery', '#D97706', title, mode === 'DFU'
      ? "From DFU mode only 'Erase & reinstall iOS' works."
      : "Try 'Get out of Recovery mode' first. If it comes back here, use 'Repair iOS (keep data)'."];
  }
  return ['cable', '#94A3B8', 'No iPhone connected',
    "Plug the phone in. A working phone: unlock it and tap Trust. A phone stuck on the 'connect to computer' screen shows up here as Recovery mode."];
}

function toolsCard(icon, colour, title) {
  const card = document.createElement('div');
  card.className = 'card dupcard tcard';
  card.innerHTML = `<div class="ahead"><span class="aicon" style="background:${colour}"><span data-icon="${icon}"></span></span>` +
    `<b class="alabel">${esc(title)}</b></div>`;
  return card;
}

// The status card goes above the duplicate finder's cards; the message-storage card joins
// their grid.
function toolsFrame() {
  if ($('toolsStatus')) return;
  const root = $('toolsRoot');
  root.innerHTML = '<div id="toolsStatus" class="card tstatus"></div>';
  renderDupCards();
  const grid = $('dupCards');
  const msg = toolsCard('message', '#22C55E', 'Messages & message storage');
  msg.insertAdjacentHTML('beforeend',
    "<p class=\"adesc\">Messages can't be safely deleted from an iPhone over USB - only a full restore can clear them, which would wipe <b>all</b> messages. " +
    "So this tool doesn't delete messages; it shows what's using the space and the safe way to clear it.</p>" +
    '<ul class="tbullets">' +
    '<li>On the iPhone: <b>Settings → General → iPhone Storage → Messages</b> to see the size, then <b>Review Large Attachments</b> to delete the biggest photos/videos/GIFs sent in chats.</li>' +
    '<li>Set <b>Settings → Messages → Keep Messages</b> to 30 days or 1 year to auto-clear old threads.</li>' +
    '<li>Need the messages kept first? Use <b>Back up</b> or the Messages export on the Recover page before clearing.</li></ul>' +
    '<button type="button" class="btn soft wide" id="toolsBackupFirst">Back up messages first</button>');
  msg.querySelector('#toolsBackupFirst').addEventListener('click', () => showView('backup'));
  grid.appendChild(msg);
  paintIcons(msg);
}

function renderTools() {
  toolsFrame();
  const [icon, colour, title, subtitle] = toolsState(state.device);
  const box = $('toolsStatus');
  box.innerHTML = '';
  box.appendChild(locRow(icon, colour, title, subtitle, 0, 0));
  paintIcons(box);
}

// Home's device hook redraws this card after every device refresh.
VIEW_LOADERS.tools = renderTools;
