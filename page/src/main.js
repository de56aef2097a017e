'use strict';
// Start-up, in a fixed order, and every repeating timer of the frame. A view with its
// own timers starts them itself.

function startPage() {
  $('job').addEventListener('change', () => {
    loadSummary();
    if (visibleView() === 'wat' && VIEW_LOADERS.wat) VIEW_LOADERS.wat();
  });
  for (const b of document.querySelectorAll('.nav[data-view]')) {
    b.addEventListener('click', () => showView(b.dataset.view));
  }
  $('navActivity').addEventListener('click', toggleDrawer);
  $('confirmInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') confirmRun();
    if (e.key === 'Escape') closeConfirm();
  });
  $('dinputText').addEventListener('keydown', (e) => { if (e.key === 'Enter') sendTaskInput(); });
  $('refreshBtn').addEventListener('click', refreshAll);

  paintIcons(document);
  runHooks('startup');
  loadActions().then((ok) => { if (ok) loadSummary(); });
  runHooks('locations');
  refreshDevice(1);

  setInterval(() => { if (!state.busy) runHooks('locations'); }, 20000);
  setInterval(() => refreshDevice(0), 8000);
  setInterval(() => { if (deviceConnected()) runHooks('clock'); }, 30000);
}

startPage();
