'use strict';
// Action cards, built from the service's catalogue. Each card's option fields are read
// again when its action starts, so a card is only a form.

const CARD_VIEWS = ['backup', 'data', 'report', 'storage', 'tools', 'apps', 'icloud'];

function actionColor(a) {
  return /^#[0-9a-fA-F]{3,8}$/.test(a.color || '') ? a.color : '#2563EB';
}

function optionField(a, o) {
  const id = `opt_${a.id}_${o.name}`;
  if (o.type === 'checkbox') {
    return `<label class="tick"><input type="checkbox" id="${esc(id)}"><span>${esc(o.label)}</span></label>`;
  }
  if (o.type === 'text' || o.type === 'password') {
    return `<label class="flabel" for="${esc(id)}">${esc(o.label)}</label>` +
      `<input class="field" type="${o.type}" id="${esc(id)}" autocomplete="off" spellcheck="false">`;
  }
  if (o.type === 'select') {
    const head = `<label class="flabel" for="${esc(id)}">${esc(o.label)}</label>`;
    if (o.empty && !o.none) {
      return head + `<select class="field" id="${esc(id)}" disabled><option value="">No cloud account connected yet</option></select>`;
    }
    const choices = (o.choices || []).map((c) => `<option value="${esc(c[0])}">${esc(c[1])}</option>`).join('');
    return head + `<select class="field" id="${esc(id)}"${o.empty ? ' disabled' : ''}>${choices}</select>`;
  }
  return '';
}

function actionCard(a) {
  const card = document.createElement('div');
  card.className = 'card action';
  card.id = 'card_' + a.id;
  let h = `<div class="ahead"><span class="aicon" style="background:${actionColor(a)}"><span data-icon="${esc(a.icon)}"></span></span>` +
    `<b class="alabel">${esc(a.label)}</b></div><p class="adesc">${esc(a.desc)}</p>`;
  const opts = (a.options || []).map((o) => optionField(a, o)).join('');
  if (opts) h += `<div class="aopts">${opts}</div>`;
  if (!(a.view === 'tools' && !a.needs_job)) h += `<div class="last muted" id="last_${esc(a.id)}">Nothing yet for this job.</div>`;
  h += '<div class="grow"></div>';
  card.innerHTML = h;
  const btn = document.createElement('button');
  btn.className = 'btn wide' + (a.confirm && a.danger !== false ? ' danger' : '');
  btn.dataset.action = a.id;
  btn.textContent = a.confirm ? (a.button || 'Restore…') : 'Start';
  btn.addEventListener('click', () => startAction(a.id));
  card.appendChild(btn);
  return card;
}

// What the technician already typed or picked survives a rebuild of the cards.
function keepOptionValues() {
  const kept = {};
  for (const el of document.querySelectorAll('[id^="opt_"]')) {
    kept[el.id] = el.type === 'checkbox' ? el.checked : el.value;
  }
  return kept;
}

function putOptionValues(kept) {
  for (const [id, v] of Object.entries(kept)) {
    const el = $(id);
    if (!el || el.disabled) continue;
    if (el.type === 'checkbox') el.checked = v;
    else if (el.tagName !== 'SELECT' || Array.from(el.options).some((o) => o.value === v)) el.value = v;
  }
}

async function loadActions() {
  let list;
  try {
    list = await api('/api/actions');
  } catch (e) {
    toast('Could not read the list of jobs: ' + e.message, 7000);
    return false;
  }
  if (!Array.isArray(list)) list = [];
  const kept = keepOptionValues();
  state.actions = {};
  for (const a of list) state.actions[a.id] = a;
  let holder = $('hiddenActions');
  if (!holder) {
    holder = document.createElement('div');
    holder.id = 'hiddenActions';
    holder.hidden = true;
    document.body.appendChild(holder);
  }
  holder.innerHTML = '';
  for (const v of CARD_VIEWS) { const g = $('grid-' + v); if (g) g.innerHTML = ''; }
  for (const a of list) {
    if (a.view === 'home') holder.appendChild(actionCard(a));
    else if (CARD_VIEWS.includes(a.view) && $('grid-' + a.view)) $('grid-' + a.view).appendChild(actionCard(a));
  }
  putOptionValues(kept);
  renderQuick();
  if (!state.homeBound) bindHomeButtons();
  paintIcons(document);
  updateButtons();
  return true;
}

// The start request for an action: the job bar, the card's options, and what the
// action's own page adds.
function collectParams(a) {
  const p = {
    action: a.id,
    job: $('job').value.trim(),
    customer: $('customer').value.trim(),
    tech: $('tech').value.trim(),
    password: $('password').value,
    dest: $('dest').value || '',
  };
  if (a.id === 'uninstall') p.bundles = Object.keys(state.selectedApps);
  if (a.id === 'finderrestore' && state.finderBackup) p.backup_path = state.finderBackup.path;
  if (PARAM_SOURCES[a.id]) Object.assign(p, PARAM_SOURCES[a.id]());
  for (const o of a.options || []) {
    const el = $(`opt_${a.id}_${o.name}`);
    if (!el) continue;
    p[o.name] = o.type === 'checkbox' ? el.checked : el.value;
  }
  return p;
}
