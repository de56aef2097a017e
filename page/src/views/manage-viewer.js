'use strict';
// The large preview over a dark backdrop: a photo at up to 1600 pixels, a video playing
// from the decrypted original. Opened from the grid, the arrow keys and the side buttons
// step through the grid's items as the phone's Photos app does.

const MGV = { list: null, index: -1 };

function mgViewerEl() {
  let v = $('mgViewer');
  if (!v) {
    v = document.createElement('div');
    v.id = 'mgViewer';
    v.className = 'mgviewer';
    v.hidden = true;
    v.addEventListener('click', (e) => {
      if (e.target === v || e.target.classList.contains('mgv-stage')) mgPreviewClose();
    });
    document.body.appendChild(v);
  }
  return v;
}

// `item`: id, kind, name and, for photos of the grid, size and date. `nav`: the list it
// came from and its place there, for stepping.
function mgPreview(item, nav) {
  const v = mgViewerEl();
  MGV.list = nav && nav.list ? nav.list : null;
  MGV.index = nav ? nav.index : -1;
  const video = item.kind === 'video';
  const src = (video ? '/api/manage/file/' : '/api/manage/large/') + encodeURIComponent(item.id);
  const parts = [esc(item.name)];
  if (item.size !== undefined) parts.push(fmtBytes(item.size));
  if (item.date) parts.push(esc(ukDate(item.date)));
  const media = video
    ? `<video class="mgv-media" src="${src}" controls autoplay playsinline></video>`
    : `<img class="mgv-media" src="${src}" alt="${esc(item.name)}" onerror="mgPreviewFailed(this)">`;
  const steps = MGV.list
    ? `<button class="mgv-step prev" title="Previous" onclick="mgPreviewStep(-1)"${MGV.index > 0 ? '' : ' disabled'}>‹</button>` +
      `<button class="mgv-step next" title="Next" onclick="mgPreviewStep(1)"${MGV.index < MGV.list.length - 1 ? '' : ' disabled'}>›</button>`
    : '';
  v.innerHTML = '<button class="mgv-close" title="Close" onclick="mgPreviewClose()"><span data-icon="close"></span></button>' +
    `<div class="mgv-stage">${media}</div>${steps}<div class="mgv-caption">${parts.join(' · ')}</div>`;
  paintIcons(v);
  v.hidden = false;
}

function mgPreviewFailed(img) {
  const box = document.createElement('div');
  box.className = 'mgv-none';
  box.textContent = 'No preview for this file type';
  img.replaceWith(box);
}

function mgPreviewStep(d) {
  if (!MGV.list) return;
  const i = MGV.index + d;
  if (i < 0 || i >= MGV.list.length) return;
  mgPreview(MGV.list[i], { list: MGV.list, index: i });
}

// Emptying the overlay stops a playing video.
function mgPreviewClose() {
  const v = $('mgViewer');
  if (!v) return;
  v.hidden = true;
  v.innerHTML = '';
  MGV.list = null;
}

document.addEventListener('keydown', (e) => {
  const v = $('mgViewer');
  if (!v || v.hidden) return;
  if (e.key === 'Escape') mgPreviewClose();
  else if (e.key === 'ArrowLeft') mgPreviewStep(-1);
  else if (e.key === 'ArrowRight') mgPreviewStep(1);
});
