'use strict';
// Which view is visible. Exactly one section carries the "on" mark.

function visibleView() {
  const v = document.querySelector('.view.on');
  return v ? v.id.slice('view-'.length) : '';
}

function showView(name) {
  const section = $('view-' + name);
  if (!section) return;
  for (const v of document.querySelectorAll('.view')) v.classList.toggle('on', v === section);
  for (const b of document.querySelectorAll('.nav[data-view]')) b.classList.toggle('on', b.dataset.view === name);
  $('main').scrollTop = 0;
  const loader = VIEW_LOADERS[name];
  if (loader) loader();
  if (name !== 'manage') $('selbar').hidden = true;
  if (name !== 'help') state.lastView = name;
  if (name !== 'home') loadSummary();
}
