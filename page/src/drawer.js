'use strict';
// The Activity drawer: the running task's output, its status and elapsed time, Stop, and
// the answer row for tools that ask a question. It shows lines as they come; reading
// meaning out of them is left to the page that started the task.

// The views keep room at their bottom for the open drawer (see .view in layout.css): its
// height plus its 22 px offset and a margin, or nothing while it is closed.
function keepDrawerRoom() {
  const d = $('drawer');
  const room = d.hidden ? 0 : d.offsetHeight + 22 + 24;
  document.documentElement.style.setProperty('--drawer-room', room + 'px');
}
if (window.ResizeObserver) new ResizeObserver(keepDrawerRoom).observe($('drawer'));

function openDrawer() {
  const d = $('drawer');
  d.hidden = false;
  d.classList.remove('min');
  $('navActivity').classList.add('on');
  keepDrawerRoom();
}

function closeDrawer() {
  $('drawer').hidden = true;
  $('navActivity').classList.remove('on');
  keepDrawerRoom();
}

function minimiseDrawer() {
  $('drawer').classList.toggle('min');
  keepDrawerRoom();
}

function toggleDrawer() {
  if ($('drawer').hidden) openDrawer(); else closeDrawer();
}

// kind: "run" (blue, with the spinning ring), "good", "bad".
function setStatus(text, kind) {
  const s = $('dstatus');
  s.textContent = text;
  s.className = 'dstatus ' + (kind || '');
  $('dspin').className = kind === 'run' ? 'dspin spin' : 'dspin';
}

function schedulePoll(id) {
  setTimeout(() => { if (state.task === id) pollTask(); }, 1000);
}

async function pollTask() {
  const id = state.task;
  if (!id) return;
  let r;
  try {
    r = await api(`/api/task/${encodeURIComponent(id)}?since=${state.next}`);
  } catch (e) {
    schedulePoll(id);
    return;
  }
  if (state.task !== id) return;
  const lines = Array.isArray(r.lines) ? r.lines : [];
  if (lines.length) {
    runHooks('lines', lines, r);
    const log = $('dlog');
    log.appendChild(document.createTextNode(lines.map((l) => l + '\n').join('')));
    log.scrollTop = log.scrollHeight;
  }
  if (typeof r.next === 'number') state.next = r.next;
  const elapsed = fmtElapsed(r.elapsed);
  if (!r.done) {
    setStatus('Running ' + elapsed, 'run');
    schedulePoll(id);
    return;
  }
  const ok = r.rc === 0;
  setStatus((ok ? 'Finished ✔ ' : 'Stopped ✘ ') + elapsed, ok ? 'good' : 'bad');
  toast((r.label || '') + (ok ? ' - finished ✔' : ' - did not finish ✘ (see Activity)'), 6000);
  state.task = '';
  $('dinput').hidden = true;
  setBusy(false);
  afterTask(r);
}

// What a finished task may have changed, refreshed in a fixed order.
function afterTask(r) {
  if (r.action === 'cloudconnect') loadActions();
  if (r.action === 'uninstall') state.selectedApps = {};
  runHooks('afterTask', r);
  loadSummary();
  refreshDevice(1);
}

async function cancelTask() {
  if (!confirm('Stop the running task?')) return;
  try {
    await api('/api/cancel', {});
  } catch (e) {
    toast(e.message, 6000);
  }
}

async function sendTaskInput() {
  const f = $('dinputText');
  if (!f.value) return;
  try {
    await api('/api/task/input', { text: f.value });
    f.value = '';
    toast('Sent.');
  } catch (e) {
    toast(e.message, 6000);
  }
}
