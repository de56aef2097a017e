'use strict';
// Small shared pieces of the frame: the toast, the password eye and private mode.

let toastTimer = 0;

// One notice at the top centre; a new one replaces the old and restarts the hide time.
function toast(message, ms) {
  const t = $('toast');
  t.textContent = String(message === undefined || message === null ? '' : message);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), ms || 4000);
}

function togglePw() {
  const f = $('password');
  f.type = f.type === 'password' ? 'text' : 'password';
  $('pwEye').classList.toggle('on', f.type === 'text');
}

// Blurs every element marked "private" (names, numbers, texts of the customer).
function togglePrivate() {
  state.privateMode = !state.privateMode;
  document.body.classList.toggle('private', state.privateMode);
  for (const b of document.querySelectorAll('.privbtn')) b.classList.toggle('on', state.privateMode);
  runHooks('privacy', state.privateMode);
}
