'use strict';
// Manage in Chromium against the real service and real encrypted backups of generated
// phones: previews and playback, a long chat paged from its newest end, ticking across
// categories and saving exactly those items, older and Finder/iTunes backups opened
// under the current job, and the view at the window sizes with long names.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { SIM, artifact, startKelvarn, launchChromium, openPage, tempDir, runTask } = require('./support');
const { layoutProblems: viewProblems } = require('./view-checks');

const JOB = '1234';
const OLD_JOB = '5678';
const PASSWORD = 'pw-1234';
const LONG_DEVICE = 'Workshop test iPhone belonging to Bartholomew Featherstonehaugh'.slice(0, 60);
const ARABIC = ['عبد الرحمن', 'الهاشمي'];
const EMOJI = ['🌸 Mia', 'Superstar 🚀✨'];

function make(dir, args) {
  const r = spawnSync(SIM, ['make', dir, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`kelvarn-sim make failed (${r.status}): ${r.stdout}${r.stderr}`);
}

function sql(db, statement) {
  const r = spawnSync('sqlite3', [db, statement], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('sqlite3: ' + r.stderr);
  return r.stdout.trim();
}

// The small phone gets the long names: a 60-character device name, Arabic and emoji
// contacts (the chat titles come from them too).
function giveLongNames(phone) {
  const lockdown = path.join(phone, 'lockdown.json');
  const values = JSON.parse(fs.readFileSync(lockdown, 'utf8'));
  values.DeviceName = LONG_DEVICE;
  fs.writeFileSync(lockdown, JSON.stringify(values, null, 2));
  const ab = path.join(phone, 'domains/HomeDomain/Library/AddressBook/AddressBook.sqlitedb');
  const sms = path.join(phone, 'domains/HomeDomain/Library/SMS/sms.db');
  // Two people the phone has chats with, so the chat titles carry the names too.
  const ids = sql(ab, `ATTACH '${sms}' AS s; SELECT DISTINCT p.ROWID FROM ABPerson p JOIN ABMultiValue m ON m.record_id = p.ROWID ` +
    "JOIN s.handle h ON length(m.value) > 8 AND substr(replace(m.value, ' ', ''), -9) = substr(h.id, -9) " +
    "WHERE p.First <> '' ORDER BY p.ROWID LIMIT 2").split('\n');
  assert.equal(ids.length, 2);
  sql(ab, `UPDATE ABPerson SET First='${ARABIC[0]}', Last='${ARABIC[1]}' WHERE ROWID=${ids[0]}`);
  sql(ab, `UPDATE ABPerson SET First='${EMOJI[0]}', Last='${EMOJI[1]}' WHERE ROWID=${ids[1]}`);
}

async function waitForTask(page) {
  await page.waitForFunction(() => !state.task && /^(Finished ✔|Stopped ✘) \d+:\d\d$/.test(document.getElementById('dstatus').textContent),
    null, { timeout: 120000 });
  return page.textContent('#dstatus');
}

// Makes the job's backup of whichever phone is plugged in, through the Full backup card.
async function backUp(page, job) {
  await page.fill('#job', job);
  await page.fill('#password', PASSWORD);
  await page.evaluate(() => refreshDevice(1));
  await page.waitForFunction(() => deviceConnected());
  await page.evaluate(() => startAction('backup'));
  assert.match(await waitForTask(page), /^Finished ✔/, await page.textContent('#dlog'));
  await page.evaluate(() => closeDrawer());
}

function get(page, p) { return page.evaluate((x) => api(x), p); }

function esc(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// Everything in the view stays inside the window, and the named pairs do not overlap.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const main = document.getElementById('main');
    const right = main.getBoundingClientRect().right + 0.5;
    if (main.scrollWidth > main.clientWidth + 1) out.push('the main area scrolls sideways');
    for (const el of document.querySelectorAll('#view-manage *, #selbar *')) {
      const r = el.getBoundingClientRect();
      if (r.width && r.right > right && !el.closest('.mgconv-scroll, .mgcrows, .mgtable-card')) {
        out.push(`${el.tagName}.${el.className} ends at ${Math.round(r.right)} > ${Math.round(right)}`);
      }
    }
    const meet = (a, b) => a && b && a.width && b.width && a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
      a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    const box = (sel) => { const e = document.querySelector(sel); return e && e.getBoundingClientRect(); };
    if (meet(box('#mgHead .mghead-text'), box('#mgHead .mghead-btns'))) out.push('head text meets its buttons');
    if (meet(box('#selbar .mgbar-text'), box('#selbar .mgbar-jpg'))) out.push('bar text meets the JPG tick');
    for (const row of document.querySelectorAll('#mgSide .mgcat')) {
      if (meet(row.querySelector('.mgcat-name').getBoundingClientRect(), row.querySelector('.mgcat-n').getBoundingClientRect())) {
        out.push('category name meets its count: ' + row.textContent);
      }
    }
    for (const row of document.querySelectorAll('#mgBody .mgcrow')) {
      if (meet(row.querySelector('.mgctext').getBoundingClientRect(), row.querySelector('.mgcmeta').getBoundingClientRect())) {
        out.push('chat title meets its date: ' + row.textContent);
      }
    }
    return out;
  });
}

describe('Manage in Chromium', () => {
  let app;
  let browser;
  let page;
  let problems;
  let finderDir;
  const phones = tempDir('kv-mg-phones-');
  const spare = tempDir('kv-mg-spare-');

  before(async () => {
    // The small phone is made and backed up first, as job 5678; then the big one, whose
    // longer conversation holds over 20,000 messages, as job 1234.
    make(path.join(spare, 'small'), ['--seed', '5', '--photos', '8', '--messages', '120', '--contacts', '12', '--chats', '4']);
    giveLongNames(path.join(spare, 'small'));
    make(path.join(spare, 'big'), ['--seed', '3', '--photos', '30', '--messages', '25800', '--contacts', '40', '--chats', '2']);
    finderDir = path.join(tempDir('kv-mg-finder-'), 'MobileSync', 'Backup');
    fs.mkdirSync(finderDir, { recursive: true });
    app = await startKelvarn({ phones, env: { KELVARN_FINDER_DIRS: finderDir } });
    browser = await launchChromium();
    ({ page, problems } = await openPage(browser, app.url));
    page.on('dialog', (d) => d.accept());
    fs.renameSync(path.join(spare, 'small'), path.join(phones, 'small'));
    await backUp(page, OLD_JOB);
    fs.renameSync(path.join(phones, 'small'), path.join(spare, 'small'));
    fs.renameSync(path.join(spare, 'big'), path.join(phones, 'big'));
    await page.evaluate(() => refreshDevice(1));
    await page.waitForFunction(() => !deviceConnected() || /iPhone 12/.test(deviceModel()));
    await backUp(page, JOB);
    // The small phone's backup, copied where Finder keeps backups.
    const jobDir = fs.readdirSync(path.join(app.home, 'backups')).find((n) => n.startsWith(OLD_JOB + '_'));
    const udid = fs.readdirSync(path.join(app.home, 'backups', jobDir))[0];
    fs.cpSync(path.join(app.home, 'backups', jobDir, udid), path.join(finderDir, udid), { recursive: true });
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
    fs.rmSync(spare, { recursive: true, force: true });
  });

  it('opens the job backup with every category count from the session', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => showView('manage'));
    assert.equal(await page.isHidden('#selbar'), true, 'no selection bar without an open backup');
    const s = await page.evaluate((job) => openManage({ job }), JOB);
    assert.equal(s.status, 'ready', JSON.stringify(s));
    assert.equal(await page.isVisible('#selbar'), true, 'the selection bar shows with the backup open');
    const head = await page.textContent('#mgHead .mgtitle');
    assert.match(head, /^Job 1234 · .+ · iOS \d/);
    const c = s.counts;
    const want = {
      photos: c.photos + c.videos, messages: c.chats, whatsapp: c.whatsapp, contacts: c.contacts,
      'x:voicemail': c.extras.voicemail, 'x:calls': c.extras.calls,
      recovered: c.deleted_photos + c.deleted_messages + c.fragments + c.deleted_extras,
    };
    for (const [key, n] of Object.entries(want)) {
      assert.equal(await page.textContent(`#mgSide .mgcat[data-cat="${key}"] .mgcat-n`), n.toLocaleString('en-GB'), key);
    }
    assert.equal(await page.textContent('#mgBody .mgtool b'), `${want.photos} items`);
    await page.screenshot({ path: artifact('manage-photos-1280.png') });
  });

  it('opens a photo large, plays a video and plays a voicemail', async () => {
    const photos = await get(page, '/api/manage/photos');
    const first = photos.findIndex((p) => p.kind === 'photo' && /\.jpe?g$/.test(p.ext));
    await page.click(`#mgGrid .mgtile[data-i="${first}"] img`);
    const img = page.locator('#mgViewer img.mgv-media');
    await img.waitFor();
    assert.equal(await img.getAttribute('src'), '/api/manage/large/' + photos[first].id);
    await page.waitForFunction(() => { const i = document.querySelector('#mgViewer img'); return i && i.complete && i.naturalWidth > 0; });
    assert.match(await page.textContent('#mgViewer .mgv-caption'), new RegExp('^' + photos[first].name.replace('.', '\\.') + ' · \\d+ KB · '));
    await page.screenshot({ path: artifact('manage-photo-large.png') });
    await page.click('#mgViewer .mgv-close');
    assert.equal(await page.isHidden('#mgViewer'), true);

    await page.click('.chip:has-text("Videos")');
    await page.click('#mgGrid .mgtile[data-i="0"]');
    const duration = await page.waitForFunction(() => {
      const v = document.querySelector('#mgViewer video');
      return v && v.readyState >= 1 && Number.isFinite(v.duration) && v.duration > 0 ? v.duration : 0;
    }, null, { timeout: 15000 });
    assert.ok(await duration.jsonValue() > 0);
    await page.waitForFunction(() => document.querySelector('#mgViewer video').currentTime > 0, null, { timeout: 15000 });
    await page.screenshot({ path: artifact('manage-video.png') });
    // A click on the dark backdrop closes it and the emptied overlay stops the video, also
    // where a notice shows over the backdrop at the top.
    await page.evaluate(() => toast('Full backup - finished ✔', 6000));
    assert.ok(await page.$eval('#toast', (t) => { const r = t.getBoundingClientRect(); return r.left < 640 && r.right > 640 && r.top < 30 && r.bottom > 30; }),
      'the notice is over the point clicked');
    await page.mouse.click(640, 30);
    assert.equal(await page.locator('#mgViewer video').count(), 0);
    await page.click('.chip:has-text("All")');

    await page.click('#mgSide .mgcat[data-cat="x:voicemail"]');
    const rows = await get(page, '/api/manage/extras?kind=voicemail');
    const playable = rows.filter((r) => r.audio);
    // The demo phone's last voicemail never had its audio fetched.
    assert.ok(playable.length > 0 && playable.length < rows.length, `${playable.length} of ${rows.length} with audio`);
    assert.equal(await page.locator('#mgBody .mgplay').count(), playable.length, 'only rows with audio have a Play button');
    await page.click('#mgBody .mgplay >> nth=0');
    const played = await page.waitForFunction(() => {
      const a = document.querySelector('audio.mgaudio');
      return a && a.currentTime > 0 && a.duration > 0 ? a.duration : 0;
    }, null, { timeout: 15000 });
    assert.ok(await played.jsonValue() > 0);
    await page.screenshot({ path: artifact('manage-voicemail.png') });
  });

  it('opens a chat of 20,000 messages at its newest page and loads older pages on scroll', async () => {
    await page.click('#mgSide .mgcat[data-cat="messages"]');
    const chat = (await get(page, '/api/manage/chats')).reduce((a, b) => (b.count > a.count ? b : a));
    assert.ok(chat.count >= 20000, `the chat holds ${chat.count} messages`);
    const newest = await get(page, '/api/manage/chat?id=' + chat.id);
    await page.click(`#mgBody .mgcrow[data-id="${chat.id}"] .mgctext`);
    await page.waitForFunction((n) => document.querySelectorAll('#mgConv .mgmsg').length === n, newest.messages.length);
    assert.equal(newest.messages.length, 150);
    assert.equal(await page.textContent('#mgConv .mgconv-more button'), `Load earlier (${newest.start.toLocaleString('en-GB')})`);
    // At the bottom, showing the newest message.
    const atBottom = await page.evaluate(() => { const s = document.getElementById('mgConvScroll'); return s.scrollHeight - s.scrollTop - s.clientHeight; });
    assert.ok(atBottom < 2, `scrolled to the end (${atBottom} px left)`);
    const lastText = newest.messages[newest.messages.length - 1].text;
    if (lastText) assert.equal(await page.textContent('#mgConv .mgmsg:last-child .txt'), lastText);
    await page.screenshot({ path: artifact('manage-chat-newest.png') });

    // Scrolling up to the top brings the page before, above, and keeps the reader's place.
    const firstShown = page.locator('#mgConv .mgmsg').first();
    await firstShown.evaluate((el) => { el.dataset.mark = '1'; });
    await page.evaluate(() => { document.getElementById('mgConvScroll').scrollTop = 0; });
    await page.waitForFunction(() => document.querySelectorAll('#mgConv .mgmsg').length >= 300);
    const earlier = await get(page, `/api/manage/chat?id=${chat.id}&before=${newest.start}`);
    assert.equal(earlier.start, newest.start - 150);
    const place = await page.evaluate(() => {
      const s = document.getElementById('mgConvScroll');
      const mark = document.querySelector('#mgConv .mgmsg[data-mark="1"]');
      return mark.getBoundingClientRect().top - s.getBoundingClientRect().top;
    });
    assert.ok(place >= -5, `the message read before stays below the top (${place})`);
    assert.equal(await page.locator('#mgConv .mgmsg').count(), 300, 'one page was added, not more');
    if (earlier.messages[0].text) {
      assert.equal(await page.locator('#mgConv .mgmsg').first().locator('.txt').textContent(), earlier.messages[0].text);
    }
    await page.screenshot({ path: artifact('manage-chat-earlier.png') });
  });

  it('asks for an earlier page again after a failure only when Load earlier is pressed', async () => {
    let asked = 0;
    const fail = (route) => {
      asked += 1;
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'The chat could not be read.' }) });
    };
    const earlierPage = /\/api\/manage\/chat\?.*before=/;
    await page.route(earlierPage, fail);
    const shown = await page.locator('#mgConv .mgmsg').count();
    const toTop = async () => {
      await page.evaluate(() => { document.getElementById('mgConvScroll').scrollTop = 900; });
      await page.waitForTimeout(150);
      await page.evaluate(() => { document.getElementById('mgConvScroll').scrollTop = 0; });
      await page.waitForTimeout(600);
    };
    await toTop();
    await page.waitForFunction(() => !MGC.loading);
    for (let i = 0; i < 3; i++) await toTop();
    assert.equal(asked, 1, 'scrolling after the failure asked again');
    assert.deepEqual(await page.locator('#mgConv .mgempty.bad').allTextContents(), ['The chat could not be read.']);
    assert.equal(await page.locator('#mgConv .mgmsg').count(), shown);

    // Pressed while it still fails: one more question, still one error line.
    await page.click('#mgConv .mgconv-more button');
    await page.waitForFunction(() => !MGC.loading);
    assert.equal(asked, 2);
    assert.equal(await page.locator('#mgConv .mgempty.bad').count(), 1);
    await page.unroute(earlierPage, fail);
    await page.click('#mgConv .mgconv-more button');
    await page.waitForFunction((n) => document.querySelectorAll('#mgConv .mgmsg').length === n + 150, shown);
    assert.equal(await page.locator('#mgConv .mgempty.bad').count(), 0, 'the error line goes once the page came');
    // Scrolling loads again.
    await toTop();
    await page.waitForFunction((n) => document.querySelectorAll('#mgConv .mgmsg').length === n + 300, shown);
  });

  it('saves exactly the 3 photos, 1 chat of 2 and 2 contacts that were ticked', async () => {
    const home = app.home;
    const photos = await get(page, '/api/manage/photos');
    await page.click('#mgSide .mgcat[data-cat="photos"]');
    const picked = [0, 1, 3];
    for (const i of picked) await page.click(`#mgGrid .mgtile[data-i="${i}"] .mgtick`);
    assert.equal(await page.locator('#mgGrid .mgtile.on').count(), 3);

    await page.click('#mgSide .mgcat[data-cat="messages"]');
    // The shorter of the two chats, so the save stays quick.
    const chats = await get(page, '/api/manage/chats');
    assert.equal(chats.length, 2);
    const chat = chats.reduce((a, b) => (b.count < a.count ? b : a));
    await page.click(`#mgBody .mgcrow[data-id="${chat.id}"] .mgctick`);

    await page.click('#mgSide .mgcat[data-cat="contacts"]');
    const contacts = await get(page, '/api/manage/contacts');
    const two = contacts.filter((c) => c.name).slice(2, 4);
    for (const c of two) await page.click(`#mgBody tr[data-id="${c.id}"] .mgrtick`);
    const bar = await page.textContent('#selbar .mgbar-text');
    assert.match(bar, /^Selected: 3 photos\/videos \(\d+ KB\) · 1 chats · 2 contacts$/);
    await page.screenshot({ path: artifact('manage-ticked.png') });

    const before = new Set(fs.existsSync(path.join(home, 'exports')) ? fs.readdirSync(path.join(home, 'exports')) : []);
    assert.match(await runTask(page, 'managedl', () => page.click('#mgSave')), /^Finished ✔/, await page.textContent('#dlog'));
    const made = fs.readdirSync(path.join(home, 'exports')).filter((n) => !before.has(n) && n.startsWith(JOB + '_selected_'));
    assert.equal(made.length, 1, made.join());
    const out = path.join(home, 'exports', made[0]);
    assert.deepEqual(fs.readdirSync(path.join(out, 'Photos')).sort(), picked.map((i) => photos[i].name).sort());
    for (const i of picked) assert.equal(fs.statSync(path.join(out, 'Photos', photos[i].name)).size, photos[i].size);
    const vcf = fs.readdirSync(path.join(out, 'Contacts')).filter((n) => n.endsWith('.vcf'))
      .map((n) => fs.readFileSync(path.join(out, 'Contacts', n), 'utf8')).join('');
    assert.equal((vcf.match(/BEGIN:VCARD/g) || []).length, 2);
    for (const c of two) assert.ok(vcf.includes(c.name.split(' ')[0]), c.name);
    const record = JSON.parse(fs.readFileSync(path.join(out, 'selected.json'), 'utf8'));
    assert.deepEqual([record.photos.saved, record.contacts, record.messages, record.whatsapp || 0], [3, 2, 1, 0]);
    // The ticked chat's page and nothing of the other one.
    const pages = fs.readdirSync(path.join(out, 'Messages', 'conversations')).filter((n) => n.endsWith('.html'));
    assert.equal(pages.length, 1, pages.join());
    const chatPage = fs.readFileSync(path.join(out, 'Messages', 'conversations', pages[0]), 'utf8');
    assert.ok(chatPage.includes(`<h1>${esc(chat.title)}</h1>`), 'the page is the ticked chat\'s');
    const saved = JSON.parse(fs.readFileSync(path.join(out, 'Messages', 'messages.json'), 'utf8'));
    assert.deepEqual([saved.conversations, saved.messages], [1, chat.count]);
    assert.equal(fs.existsSync(path.join(out, 'WhatsApp')), false);
    // A successful save empties the selection.
    assert.equal(await page.textContent('#selbar .mgbar-text'), 'Tick items to download or send them to another iPhone.');
    await page.evaluate(() => closeDrawer());
  });

  it('sends 2 ticked contacts to the connected iPhone, and AirDrop says it is not on this computer', async () => {
    // The phone's contacts as its sync service holds them, by record key.
    const synced = () => {
      const all = JSON.parse(fs.readFileSync(path.join(phones, 'big', 'sync', 'com.apple.Contacts.json'), 'utf8'));
      return new Map(Object.entries(all).filter(([, v]) => v && v['com.apple.syncservices.RecordEntityName'] === 'com.apple.contacts.Contact'));
    };
    const before = synced();
    await page.click('#mgSide .mgcat[data-cat="contacts"]');
    const contacts = await get(page, '/api/manage/contacts');
    const two = contacts.filter((c) => c.name).slice(5, 7);
    for (const c of two) await page.click(`#mgBody tr[data-id="${c.id}"] .mgrtick`);
    await page.click('#mgSendBtn');
    await page.waitForSelector('#mgSend:not([hidden])');
    assert.match(await page.textContent('#mgSend .mgsend b'), /^👤 2 contacts$/);
    await page.screenshot({ path: artifact('manage-send-contacts.png') });
    let sent = null;
    const status = await runTask(page, 'managedl', async () => {
      const started = page.waitForRequest((r) => r.url().endsWith('/api/run'));
      await page.click('#mgSend button:has-text("Add to connected iPhone")');
      sent = JSON.parse((await started).postData());
    });
    assert.equal(sent.action, 'managedl');
    assert.equal(sent.to_phone, 'contacts');
    assert.match(status, /^Finished ✔/, await page.textContent('#dlog'));
    assert.match(await page.textContent('#dlog'), /2 contact\(s\) added to the iPhone/);
    await page.evaluate(() => closeDrawer());
    const after = synced();
    const added = Array.from(after.entries()).filter(([k]) => !before.has(k))
      .map(([, v]) => [v['first name'], v['last name']].filter(Boolean).join(' '));
    assert.equal(after.size, before.size + 2);
    assert.deepEqual(added.sort(), two.map((c) => c.name).sort());

    // A photo sent: saved, then handed to AirDrop, which this computer does not have.
    await page.click('#mgSide .mgcat[data-cat="photos"]');
    await page.click('#mgGrid .mgtile[data-i="2"] .mgtick');
    await page.click('#mgSendBtn');
    await page.waitForSelector('#mgSend:not([hidden])');
    assert.match(await runTask(page, 'managedl', () => page.click('#mgSend button:has-text("Save & AirDrop to iPhone")')),
      /^Finished ✔/, await page.textContent('#dlog'));
    await page.waitForFunction(() => /^Saved\. AirDrop isn't available on this computer/.test(document.getElementById('toast').textContent),
      null, { timeout: 30000 });
    await page.evaluate(() => closeDrawer());
  });

  it('shows the planted deletions under Recovered, fetched once, and saves their texts', async () => {
    const truth = JSON.parse(fs.readFileSync(path.join(phones, 'big', 'deleted-ground-truth.json'), 'utf8')).planted;
    const of = (kind) => truth.filter((p) => p.kind === kind);
    const asked = [];
    const note = (r) => { if (new URL(r.url()).pathname === '/api/manage/recovered') asked.push(r.url()); };
    page.on('request', note);
    await page.click('#mgSide .mgcat[data-cat="recovered"]');
    await page.waitForSelector('#mgBody .mgrec');
    await page.click('#mgSide .mgcat[data-cat="photos"]');
    await page.click('#mgSide .mgcat[data-cat="recovered"]');
    await page.waitForSelector('#mgBody .mgrec');
    page.off('request', note);
    assert.equal(asked.length, 1, 'the record is fetched once per session');

    const cards = await page.$$eval('#mgBody .mgrec > .card', (els) => els.map((c) => c.textContent));
    const card = (title) => cards.find((t) => t.includes(title)) || '';
    assert.match(card('Recently deleted photos'), new RegExp(`^📷 Recently deleted photos & videos${of('recently_deleted_photo').length} item\\(s\\)`));
    const perChat = await page.$$eval('#mgBody .mgrec-chat', (els) => els.map((c) => c.querySelectorAll('.mgrec-msg').length));
    assert.equal(perChat.reduce((a, b) => a + b, 0), of('recently_deleted_message').length);
    const body = await page.textContent('#mgBody .mgrec');
    for (const p of of('recently_deleted_message').filter((x) => x.value).slice(0, 20)) assert.ok(body.includes(p.value), p.value);
    for (const p of of('text_fragment')) assert.ok(body.includes(p.value), 'fragment ' + p.value);
    const contactLines = await page.$$eval('#mgBody .mgrec > .card', (els) => {
      const c = els.find((e) => e.textContent.includes('Numbers & emails from deleted contacts'));
      return Array.from(c.querySelectorAll('.mgfrags > div')).map((d) => d.textContent);
    });
    for (const p of of('contact_fragment')) assert.ok(contactLines.includes((p.type === 'phone' ? '📞 ' : '✉️ ') + p.value), p.value + ': ' + contactLines);
    await page.screenshot({ path: artifact('manage-recovered.png') });

    const exports = path.join(app.home, 'exports');
    const had = new Set(fs.readdirSync(exports));
    await page.click('#mgBody button:has-text("Save recovered texts")');
    await page.waitForFunction(() => /^Saved: /.test(document.getElementById('toast').textContent), null, { timeout: 30000 });
    const made = fs.readdirSync(exports).filter((n) => !had.has(n));
    assert.equal(made.length, 1, made.join());
    assert.match(made[0], new RegExp(`^${JOB}_recovered_`));
    assert.equal(await page.textContent('#toast'), 'Saved: ' + path.join(exports, made[0]));
    const csv = fs.readFileSync(path.join(exports, made[0], 'recovered.csv'), 'utf8');
    const types = csv.split('\r\n').slice(1).filter(Boolean).map((l) => l.split(',')[0]);
    assert.equal(types.filter((t) => t === 'Recently deleted message').length, of('recently_deleted_message').length);
    for (const p of [...of('text_fragment'), ...of('contact_fragment')]) assert.ok(csv.includes(p.value), 'saved: ' + p.value);
  });

  it('marks a contact fragment 📞 only when it is a phone number', async () => {
    // Its own page, where the record is a fixture: kinds the service does not give today
    // get the address mark too.
    const lp = await browser.newPage();
    await lp.route('**/api/manage/recovered', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify({
      messages: [], fragments: { messages: [], whatsapp: [], contacts: [
        { type: 'phone', value: '+44 7700 900123' }, { type: 'email', value: 'a@example.org' },
        { type: 'other', value: 'mailto-free text' }, { value: 'no kind' }] } }) }));
    await lp.goto(app.url);
    await lp.waitForFunction(() => Object.keys(state.actions).length > 0);
    await lp.evaluate(() => { showView('manage'); return mgPoll(); });
    await lp.waitForFunction(() => MG.s && MG.s.status === 'ready', null, { timeout: 30000 });
    await lp.evaluate(() => mgCat('recovered'));
    await lp.waitForSelector('#mgBody .mgfrags');
    const lines = await lp.$$eval('#mgBody .mgrec > .card', (els) => {
      const c = els.find((e) => e.textContent.includes('Numbers & emails from deleted contacts'));
      return Array.from(c.querySelectorAll('.mgfrags > div')).map((d) => d.textContent);
    });
    assert.deepEqual(lines, ['📞 +44 7700 900123', '✉️ a@example.org', '✉️ mailto-free text', '✉️ no kind']);
    await lp.close();
  });

  it('opens an older job backup and a Finder/iTunes backup under the current job number', async () => {
    await page.click('#mgHead button:has-text("Older backups…")');
    await page.waitForSelector('#mgBackups .mgbrow');
    const list = await get(page, '/api/manage/backups');
    assert.equal(await page.locator('#mgBackups .mgbrow').count(), list.backups.length);
    const sources = await page.locator('#mgBackups .mgbrow .muted').allTextContents();
    assert.ok(sources.some((t) => t.startsWith('Finder / iTunes · ')), sources.join('|'));
    assert.ok(sources.some((t) => t.startsWith(`Job ${OLD_JOB}_`)), sources.join('|'));
    await page.screenshot({ path: artifact('manage-older-backups.png') });

    for (const source of [`Job ${OLD_JOB}_`, 'Finder / iTunes']) {
      const row = page.locator('#mgBackups .mgbrow', { hasText: source });
      if (await page.isHidden('#mgBackups')) await page.click('#mgHead button:has-text("Older backups…")');
      await row.locator('button').click();
      await page.waitForFunction(() => MG.s && MG.s.status !== 'loading', null, { timeout: 60000 });
      const s = await page.evaluate(() => MG.s);
      assert.equal(s.status, 'ready', JSON.stringify(s));
      assert.equal(s.job, JOB);
      assert.equal(s.custom_backup, true);
      assert.equal(await page.textContent('#mgHead .mgtitle'), `Job ${JOB} (older backup) · ${LONG_DEVICE} · iOS ${s.info.ios}`);
      assert.equal(await page.inputValue('#job'), JOB);
    }
  });

  it('keeps every category and dialog inside the window with long names at 1100x720, 1280x800 and 1920x1080', async () => {
    // The older backup of the small phone is open: its device name is 60 characters and
    // its contacts include Arabic and emoji names.
    const contacts = await get(page, '/api/manage/contacts');
    assert.ok(contacts.some((c) => c.name.includes(ARABIC[0])) && contacts.some((c) => c.name.includes('🚀')));
    await page.click('#mgSide .mgcat[data-cat="photos"]');
    await page.click('#mgGrid .mgtile[data-i="0"] .mgtick');
    await page.click('#mgSide .mgcat[data-cat="contacts"]');
    await page.click(`#mgBody tr[data-id="${contacts.find((c) => c.name.includes(ARABIC[0])).id}"] .mgrtick`);
    const cats = await page.evaluate(() => MG_CATS.map((c) => c[0]));
    const settled = () => page.waitForFunction(() => !document.querySelector('#mgBody .mgwait'), null, { timeout: 30000 });
    const check = async (what, w, h, view) => {
      const found = [...await layoutProblems(page), ...await page.evaluate(viewProblems, view)];
      await page.screenshot({ path: artifact(`manage-${what.replace(':', '-')}-${w}x${h}.png`) });
      assert.deepEqual(found, [], `${what} at ${w}x${h}`);
    };
    for (const [w, h] of [[1100, 720], [1280, 800], [1920, 1080]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const cat of cats) {
        await page.click(`#mgSide .mgcat[data-cat="${cat}"]`);
        await settled();
        if (cat === 'messages' || cat === 'whatsapp') {
          await page.click('#mgBody .mgcrow >> nth=0');
          await page.waitForFunction(() => !MGC.loading);
        }
        await page.evaluate(() => { document.getElementById('main').scrollTop = 0; });
        await page.waitForTimeout(300);
        await check(cat, w, h, 'view-manage');
      }
      await page.click('#mgSide .mgcat[data-cat="photos"]');
      await page.click('#mgGrid .mgtile[data-i="0"] img');
      await page.waitForFunction(() => { const i = document.querySelector('#mgViewer img'); return i && i.complete; });
      await check('viewer', w, h, { id: 'mgViewer', inWindow: true });
      await page.click('#mgViewer .mgv-close');
      await page.click('#mgSendBtn');
      await page.waitForSelector('#mgSend:not([hidden])');
      await check('send', w, h, { id: 'mgSend', inWindow: true });
      await page.click('#mgSend [data-close]');
      await page.click('#mgHead button:has-text("Older backups…")');
      await page.waitForSelector('#mgBackups:not([hidden]) .mgbrow');
      await check('older-backups', w, h, { id: 'mgBackups', inWindow: true });
      await page.click('#mgBackups [data-close]');
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});
