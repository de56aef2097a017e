'use strict';
// The Help view: the offline assistant as a chat on the left, and on the right the support
// form with its attachments (picked files, a screenshot, a log bundle made by the service),
// the two quick links and the shop's backup mail route. The chat and the attachments live
// until the page reloads.

const HELP = { init: false, att: [], topics: [] };

// Shown beside the quick buttons (the build's support mailbox); requests themselves go
// through the service.
const HELP_MAIL = 'support@brevane.example';
// What "Mail server" suggests when nothing is saved: the provider the note talks about.
const HELP_SMTP_DEFAULT = 'smtp.gmail.com';
const HELP_APP_PASSWORDS = 'myaccount.google.com/apppasswords';
const HELP_MAX_FILE = 25e6;

const HELP_TOPICS = ['Something else', 'Connecting an iPhone', 'Backup or restore', 'Recovering data',
  'WhatsApp transfer', 'iOS repair', 'Security check'];
const HELP_CHIPS = ["The app doesn't see my iPhone", 'How do I recover deleted photos or messages?',
  'How do I move WhatsApp to a new iPhone?', 'Backup says not enough space',
  'Photos count is lower than the Photos app', 'iPhone stuck in recovery mode'];

// The help texts keep their apostrophes readable in the DOM; quotes and markup are escaped.
function escH(s) {
  if (s === undefined || s === null) return '';
  return String(s).replace(/[&<>"]/g, (c) => ESCAPES[c]);
}

// Above a million bytes in MB with one decimal, else whole KB (at least 1).
function fmtSize(n) {
  const v = Number(n) || 0;
  if (v > 1e6) return (v / 1e6).toFixed(1) + ' MB';
  return Math.max(1, Math.round(v / 1000)) + ' KB';
}

function helpFrame() {
  const topics = HELP_TOPICS.map((t) => `<option>${escH(t)}</option>`).join('');
  $('helpRoot').innerHTML = `
<div class="helpgrid">
  <div class="card helpchat">
    <div class="hchead"><span class="hcbot" data-icon="bot"></span>
      <div><b>Help assistant</b><small>Works offline · answers about this app only</small></div></div>
    <div id="helpMsgs" class="hcmsgs" aria-live="polite"></div>
    <div id="helpChips" class="hcchips"></div>
    <form id="helpAskForm" class="hcask">
      <input id="helpQ" class="field" type="text" autocomplete="off" placeholder="Ask a question, e.g. how do I recover deleted photos?" aria-label="Question">
      <button type="submit" class="btn hcsend" title="Ask" aria-label="Ask"><span data-icon="send"></span></button>
    </form>
  </div>
  <div class="card helpform" id="helpForm">
    <h3>Contact support</h3>
    <p class="hfintro">Tell us what happened - you get a ticket number by email and a real person replies, usually within one working day. Add screenshots and the log file so we can see the problem.</p>
    <div class="hflinks">
      <button type="button" class="btn soft small" id="helpWa"><span data-icon="whatsapp"></span>Chat on WhatsApp</button>
      <button type="button" class="btn soft small" id="helpWeb"><span data-icon="globe"></span>Support website</button>
      <span class="hfmail">${escH(HELP_MAIL)}</span>
    </div>
    <div class="hfrow">
      <label><span class="flabel">Your name *</span><input id="helpName" class="field" type="text" autocomplete="off"></label>
      <label><span class="flabel">Your email *</span><input id="helpEmail" class="field" type="email" autocomplete="off"></label>
    </div>
    <div class="hfrow">
      <label><span class="flabel">Job no.</span><input id="helpJob" class="field" type="text" autocomplete="off" spellcheck="false"></label>
      <label><span class="flabel">Topic</span><select id="helpTopic" class="field">${topics}</select></label>
    </div>
    <label><span class="flabel">What happened? *</span><textarea id="helpMsg" class="field area" rows="6"
      placeholder="What were you doing, what did you expect and what happened instead? Copy any error message here."></textarea></label>
    <div id="helpAtts" class="hfatts"></div>
    <div class="hfbtns">
      <button type="button" class="btn outline small" id="helpAttach"><span data-icon="clip"></span>Attach files</button>
      <button type="button" class="btn outline small" id="helpShotBtn"><span data-icon="camera"></span>Take screenshot</button>
      <button type="button" class="btn outline small" id="helpLogBtn"><span data-icon="report"></span>Create log file</button>
      <input type="file" id="helpFile" multiple hidden>
    </div>
    <div class="hfsend"><span id="helpNote" class="hfnote"></span>
      <button type="button" class="btn" id="helpSendBtn"><span data-icon="send"></span>Send to support</button></div>
    <details id="helpMail" class="hfmailroute">
      <summary>Backup email route (optional, shop computers)</summary>
      <div id="helpMailBody" hidden>
      <p class="muted small">Requests normally go straight to Brevane support as a ticket. If this computer can't reach it,
        they can be emailed from the shop's Gmail account instead. Create an app password named "Kelvarn" in the Google account
        (Security → 2-Step Verification → App passwords, ${escH(HELP_APP_PASSWORDS)}) and enter it here. It is stored only on this computer.</p>
      <div class="hfrow">
        <label><span class="flabel">Send requests to</span><input id="hsTo" class="field" type="email" autocomplete="off"></label>
        <label><span class="flabel">Gmail address (sender)</span><input id="hsUser" class="field" type="email" autocomplete="off"></label>
      </div>
      <div class="hfrow">
        <label><span class="flabel">App password</span><input id="hsPass" class="field" type="password" autocomplete="new-password"
          data-lpignore="true" placeholder="16-letter app password"></label>
        <label><span class="flabel">Mail server</span><input id="hsHost" class="field" type="text" autocomplete="off" spellcheck="false"></label>
      </div>
      <div class="hfbtns">
        <button type="button" class="btn soft small" id="hsSave">Save</button>
        <button type="button" class="btn outline small" id="hsTest">Send test email</button>
        <span id="hsState" class="hsstate">Not set up yet</span>
      </div>
      </div>
    </details>
  </div>
</div>
<div id="helpCount" class="helpcount" hidden></div>`;
  $('helpAskForm').addEventListener('submit', helpAsk);
  $('helpWa').addEventListener('click', () => openLink('whatsapp'));
  $('helpWeb').addEventListener('click', () => openLink('support'));
  $('helpAttach').addEventListener('click', () => $('helpFile').click());
  $('helpFile').addEventListener('change', () => helpFiles($('helpFile')));
  $('helpShotBtn').addEventListener('click', helpShot);
  $('helpLogBtn').addEventListener('click', helpLog);
  $('helpSendBtn').addEventListener('click', helpSend);
  // A closed section's fields keep layout boxes in Chromium; hiding them keeps them out
  // of the way of anything that looks for controls on screen.
  $('helpMail').addEventListener('toggle', () => { $('helpMailBody').hidden = !$('helpMail').open; });
  $('hsSave').addEventListener('click', helpSaveSet);
  $('hsTest').addEventListener('click', helpTest);
  const chips = $('helpChips');
  for (const text of HELP_CHIPS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'hcchip';
    b.textContent = text;
    b.addEventListener('click', () => helpQuery(text));
    chips.appendChild(b);
  }
  paintIcons($('helpRoot'));
}

async function helpInit() {
  if (!HELP.init) {
    HELP.init = true;
    helpFrame();
    helpAtt();
    try {
      const t = await api('/api/help/topics');
      HELP.topics = Array.isArray(t.topics) ? t.topics : [];
      helpSetFill(t.settings || {});
    } catch (e) {
      HELP.topics = [];
    }
    helpBot({ title: "Hi! I'm the help assistant.",
      answer: 'Ask me anything about using this app - backups, photos, recovery, WhatsApp, repairs.\n' +
        "I work offline. If I can't help, send us a message with the form on the right." });
  }
  if (!$('helpJob').value) $('helpJob').value = $('job').value.trim();
  if (!$('helpName').value) $('helpName').value = $('tech').value.trim();
}

function helpBubble(kind) {
  const b = document.createElement('div');
  b.className = 'hcmsg ' + kind;
  $('helpMsgs').appendChild(b);
  return b;
}

function helpScroll() {
  const list = $('helpMsgs');
  list.scrollTop = list.scrollHeight;
}

function helpButton(text, cls, fn) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls;
  b.textContent = text;
  b.addEventListener('click', fn);
  return b;
}

// One answer of the assistant. `question` is absent for the greeting, which gets no
// support button.
function helpBot(a, question) {
  a = a || {};
  const b = helpBubble('bot');
  let html = a.title ? `<b class="hctitle">${escH(a.title)}</b>` : '';
  const lines = String(a.answer || '').split(/\r?\n/).filter((l) => l.trim());
  if (lines.length > 1 && a.title && !a.low && Array.isArray(a.related)) {
    html += '<ol>' + lines.map((l) => `<li>${escH(l)}</li>`).join('') + '</ol>';
  } else {
    html += `<div>${lines.map(escH).join('<br>')}</div>`;
  }
  b.innerHTML = html;
  const acts = document.createElement('div');
  acts.className = 'hcacts';
  if (a.go && $('view-' + a.go)) acts.appendChild(helpButton('Open this page →', 'hcgo', () => showView(a.go)));
  for (const r of Array.isArray(a.related) ? a.related : []) {
    acts.appendChild(helpButton(String(r), 'hcrel', () => helpQuery(String(r))));
  }
  if (question !== undefined) {
    const strong = a.low || a.scope;
    acts.appendChild(helpButton(strong ? 'Contact support' : "Didn't help? Contact support",
      strong ? 'hcsup strong' : 'hcsup', () => helpToForm(question)));
  }
  if (acts.childNodes.length) b.appendChild(acts);
  helpScroll();
}

function helpAsk(e) {
  if (e) e.preventDefault();
  const f = $('helpQ');
  const q = f.value.trim();
  if (!q) return;
  f.value = '';
  helpQuery(q);
}

async function helpQuery(question) {
  helpBubble('me').textContent = question;
  helpScroll();
  try {
    helpBot(await api('/api/help/ask', { q: question }), question);
  } catch (e) {
    helpBot({ answer: 'Sorry - ' + e.message }, question);
  }
}

function helpToForm(question) {
  const t = $('helpMsg');
  if (!t.value.includes(question)) {
    const v = t.value;
    t.value = (v ? v + (v.endsWith('\n') ? '\n' : '\n\n') : '') + 'Question for the assistant: ' + question + '\n';
  }
  t.focus();
  $('helpForm').scrollIntoView({ behavior: 'smooth', block: 'start' });
  toast('Add the details, attach a screenshot or log file, then press Send.');
}

const HELP_PICTURE = /\.(png|jpe?g|gif|webp)$/i;

function helpMime(name) {
  const ext = (/\.([a-z0-9]+)$/i.exec(name) || [])[1] || '';
  return { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' }[ext.toLowerCase()] ||
    'application/octet-stream';
}

function helpAtt() {
  const box = $('helpAtts');
  box.innerHTML = '';
  if (!HELP.att.length) {
    box.innerHTML = '<span class="muted small">No attachments yet.</span>';
    return;
  }
  HELP.att.forEach((f, i) => {
    const chip = document.createElement('div');
    chip.className = 'hfatt';
    let thumb;
    if (HELP_PICTURE.test(f.name)) {
      thumb = document.createElement('img');
      thumb.className = 'hfthumb';
      thumb.alt = '';
      thumb.src = f.server ? '/api/help/file/' + encodeURIComponent(f.name) : `data:${helpMime(f.name)};base64,${f.data}`;
    } else {
      thumb = document.createElement('span');
      thumb.className = 'hficon';
      thumb.dataset.icon = /\.zip$/i.test(f.name) ? 'report' : 'clip';
    }
    chip.appendChild(thumb);
    const text = document.createElement('span');
    text.className = 'hfatttext';
    text.innerHTML = `<b>${escH(f.label || f.name)}</b><small>${escH(fmtSize(f.size))}</small>`;
    chip.appendChild(text);
    const x = helpButton('×', 'hfx', () => { HELP.att.splice(i, 1); helpAtt(); });
    x.title = 'Remove';
    x.setAttribute('aria-label', 'Remove ' + (f.label || f.name));
    chip.appendChild(x);
    box.appendChild(chip);
  });
  paintIcons(box);
}

function helpRead(file) {
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
    r.onerror = () => resolve(null);
    r.readAsDataURL(file);
  });
}

async function helpFiles(input) {
  const picked = Array.from(input.files || []);
  input.value = '';
  for (const f of picked) {
    if (f.size > HELP_MAX_FILE) {
      toast(f.name + ' is too big (max 25 MB).');
      continue;
    }
    const data = await helpRead(f);
    if (data === null) {
      toast("Couldn't read the file " + f.name + '.', 6000);
      continue;
    }
    HELP.att.push({ name: f.name, size: f.size, data });
  }
  helpAtt();
}

async function helpLog() {
  try {
    const r = await api('/api/help/log', {});
    HELP.att = HELP.att.filter((a) => !String(a.name).startsWith('Kelvarn_log_'));
    HELP.att.push({ name: r.name, size: r.size, server: true, label: 'Log file (recent jobs + app info)' });
    helpAtt();
    toast('Log file created and attached. Passwords and customer numbers are not included.');
  } catch (e) {
    toast(e.message, 6000);
  }
}

function helpWait(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

function helpViewTitle(name) {
  const t = document.querySelector(`#view-${name} .vtitle`);
  return t ? t.textContent : name.charAt(0).toUpperCase() + name.slice(1);
}

// The screenshot shows the view the technician came from: its problem, not this form.
async function helpShot() {
  const other = state.lastView && state.lastView !== 'help' ? state.lastView : '';
  if (other) showView(other);
  const count = $('helpCount');
  // The count lives on the body while another view is shown.
  document.body.appendChild(count);
  count.hidden = false;
  for (const n of [3, 2, 1]) {
    count.textContent = String(n);
    await helpWait(800);
  }
  count.hidden = true;
  await helpWait(350);
  let r = null;
  let failure = '';
  try { r = await api('/api/help/screenshot', {}); } catch (e) { failure = e.message; }
  showView('help');
  if (!r) {
    toast(failure, 9000);
    return;
  }
  HELP.att.push({ name: r.name, size: r.size, server: true, label: 'Screenshot' + (other ? ' (' + helpViewTitle(other) + ')' : '') });
  helpAtt();
  toast('Screenshot attached.');
}

function helpSetNote(text, kind) {
  const n = $('helpNote');
  n.className = 'hfnote ' + (kind || '');
  n.textContent = text;
}

async function helpSend() {
  const body = {
    name: $('helpName').value,
    email: $('helpEmail').value,
    job: $('helpJob').value,
    topic: $('helpTopic').value,
    message: $('helpMsg').value,
    server_files: HELP.att.filter((a) => a.server).map((a) => a.name),
    uploads: HELP.att.filter((a) => !a.server).map((a) => ({ name: a.name, data: a.data })),
  };
  const btn = $('helpSendBtn');
  btn.disabled = true;
  helpSetNote('Sending… (needs internet)');
  try {
    const r = await api('/api/help/send', body);
    if (r.sent) {
      helpSetNote('✔ Sent' + (r.ticket ? ' - ticket ' + r.ticket : '') + ". We'll reply by email.", 'good');
      $('helpMsg').value = '';
      HELP.att = [];
      helpAtt();
      const head = r.ticket
        ? `Your ticket number is ${r.ticket} - a copy is on its way to ${body.email}. `
        : 'Thanks - your request went to support. ';
      helpBot({ title: 'Message sent ✔', answer: head + "We'll reply by email, usually within one working day." +
        (r.big ? ' The attachments were too big to upload, so they stayed on this computer.' : '') });
    } else {
      helpSetNote(r.error || 'The request was not sent.', 'bad');
      if (r.zip_rel) {
        const link = helpButton('Show saved file', 'hflink', () => api('/api/open', { path: r.zip_rel }).catch((e) => toast(e.message, 6000)));
        $('helpNote').append(' ', link);
      }
      if (String(r.error || '').includes("isn't set up")) $('helpMail').open = true;
    }
  } catch (e) {
    helpSetNote(e.message, 'bad');
  }
  btn.disabled = false;
}

function helpSetFill(s) {
  s = s || {};
  $('hsTo').value = s.to || '';
  $('hsUser').value = s.user || '';
  $('hsHost').value = s.host || HELP_SMTP_DEFAULT;
  $('hsPass').placeholder = s.has_password ? '•••••••• (saved)' : '16-letter app password';
  const st = $('hsState');
  st.textContent = s.ready ? '✔ Ready to send' : 'Not set up yet';
  st.className = 'hsstate' + (s.ready ? ' good' : '');
}

async function helpSaveSet() {
  const host = $('hsHost').value;
  const body = { to: $('hsTo').value, user: $('hsUser').value, host, password: $('hsPass').value };
  if (/gmail/i.test(host)) body.port = 587;
  try {
    const s = await api('/api/help/settings', body);
    helpSetFill(s);
    $('hsPass').value = '';
    toast('Email settings saved.');
  } catch (e) {
    toast(e.message, 6000);
  }
}

async function helpTest() {
  const st = $('hsState');
  st.className = 'hsstate';
  st.textContent = 'Sending test…';
  try {
    const r = await api('/api/help/test', {});
    st.textContent = r.sent ? '✔ Test email sent - check the inbox' : (r.error || 'The test email was not sent.');
    st.className = 'hsstate ' + (r.sent ? 'good' : 'bad');
  } catch (e) {
    st.textContent = e.message;
    st.className = 'hsstate bad';
  }
}

async function openLink(to) {
  try {
    await api('/api/link', { to });
  } catch (e) {
    toast(e.message, 6000);
  }
}

VIEW_LOADERS.help = helpInit;
