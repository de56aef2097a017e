'use strict';
// Home's ways into the common jobs: Quick Access, the photo export and report buttons,
// the Messages & Data tiles and the four big tiles.

const QUICK = ['backup', 'restore', 'bkpassword', 'device'];

function renderQuick() {
  const q = $('quick');
  q.innerHTML = '';
  for (const id of QUICK) {
    const a = state.actions[id];
    if (!a) continue;
    const b = document.createElement('button');
    b.className = 'qitem';
    b.dataset.action = id;
    b.innerHTML = `<span class="qicon" style="background:${actionColor(a)}"><span data-icon="${esc(a.icon)}"></span></span>` +
      `<span class="qtext"><b>${esc(a.label)}</b><small>${esc(a.desc)}</small></span>`;
    b.addEventListener('click', () => startAction(id));
    q.appendChild(b);
  }
  paintIcons(q);
}

function bindHomeButtons() {
  state.homeBound = true;
  for (const el of document.querySelectorAll('#view-home .homestart')) {
    el.addEventListener('click', () => startAction(el.dataset.action));
  }
}

// The big tiles and other plain "go to view" buttons.
document.addEventListener('click', (e) => {
  const go = e.target.closest('[data-go]');
  if (go) showView(go.dataset.go);
});
