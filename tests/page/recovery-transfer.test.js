'use strict';
// The guided views in Chromium against the real service and simulated phones: Data
// Recovery's deep scan and saving, the WhatsApp move with its verdict on the report, the
// iTunes / Finder backups list, and the iCloud Photos card's handling of the password;
// then each view's layout at the window's sizes with long texts, and keyboard reach.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const { SIM, artifact, makePhones, startKelvarn, launchChromium, openPage, tempDir, runTask } = require('./support');

function sim(...args) {
  const r = spawnSync(SIM, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`kelvarn-sim ${args.join(' ')}: ${r.stdout}${r.stderr}`);
}

function sqlite(db, sql) {
  const r = spawnSync('sqlite3', [db, sql], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim();
}

function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((f) => fs.statSync(path.join(dir, f)).isFile());
}

// Answers every confirm() with OK and keeps what was asked.
function acceptDialogs(page) {
  const seen = [];
  page.on('dialog', async (d) => { seen.push(d.message()); await d.accept(); });
  return seen;
}

// Typed and left, as a technician does: leaving the field sends its change event.
async function setJob(page, job) {
  await page.fill('#job', job);
  await page.evaluate(() => document.getElementById('job').blur());
}

async function waitTaskEnd(page, timeout = 120000) {
  await page.waitForFunction(() => !state.task && /^(Finished ✔|Stopped ✘)/.test(document.getElementById('dstatus').textContent),
    null, { timeout });
  return page.textContent('#dstatus');
}

// Plugs in exactly one of the phones (the others are "unplugged") and lets the page see it.
async function plugIn(page, phones, name) {
  for (const p of fs.readdirSync(phones)) sim('set-mode', path.join(phones, p), p === name ? 'normal' : 'off');
  await page.evaluate(() => refreshDevice(1));
  await page.waitForFunction(() => deviceConnected(), null, { timeout: 20000 });
}

// What can be wrong with a view's layout: something wider than the main area, text cut
// off inside a button or tile, or two controls drawn over each other.
async function layoutFaults(page, view) {
  return page.evaluate((name) => {
    const faults = [];
    const main = document.getElementById('main');
    const section = document.getElementById('view-' + name);
    const limit = main.getBoundingClientRect().right + 0.5;
    if (main.scrollWidth > main.clientWidth + 1) faults.push(`main scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
    const shown = (el) => el.offsetParent !== null && el.getClientRects().length > 0;
    const label = (el) => `${el.tagName.toLowerCase()}.${el.className} "${(el.textContent || '').trim().slice(0, 40)}"`;
    for (const el of section.querySelectorAll('*')) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.width && r.right > limit) faults.push('beyond the right edge: ' + label(el));
    }
    const controls = Array.from(section.querySelectorAll('button, input, select, .rtile, .wphone')).filter(shown);
    for (const el of controls) {
      if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) faults.push('text cut off: ' + label(el));
    }
    for (let i = 0; i < controls.length; i++) {
      for (let j = i + 1; j < controls.length; j++) {
        const a = controls[i];
        const b = controls[j];
        if (a.contains(b) || b.contains(a)) continue;
        const p = a.getBoundingClientRect();
        const q = b.getBoundingClientRect();
        const w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        const h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (w > 1 && h > 1) faults.push(`overlap: ${label(a)} / ${label(b)}`);
      }
    }
    return faults;
  }, view);
}

// Tabs from the job bar through the view; every enabled control of the view must take the focus,
// and a focused control must draw a visible ring.
async function keyboardFaults(page, view) {
  const presses = await page.evaluate((name) => {
    window.tabSeen = [];
    if (!window.tabRecorder) {
      window.tabRecorder = true;
      document.addEventListener('focusin', (e) => {
        const el = e.target;
        if (!el.closest || !el.closest('#view-' + window.tabView)) return;
        const s = getComputedStyle(el);
        const ring = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none';
        window.tabSeen.push({ el, ring });
      });
    }
    window.tabView = name;
    const shown = (el) => el.offsetParent !== null && el.getClientRects().length > 0;
    return Array.from(document.querySelectorAll(`#view-${name} :is(button, input, select, a[href], [tabindex])`)).filter(shown).length + 2;
  }, view);
  // The SAVE TO list is the last control before the views.
  await page.focus('#dest');
  for (let i = 0; i < presses; i++) await page.keyboard.press('Tab');
  return page.evaluate((name) => {
    const shown = (el) => el.offsetParent !== null && el.getClientRects().length > 0;
    const text = (el) => (el.textContent || el.id || el.type).trim().slice(0, 40);
    const reached = new Set(window.tabSeen.map((x) => x.el));
    const missed = Array.from(document.querySelectorAll(`#view-${name} :is(button, input, select, [tabindex="0"])`))
      .filter((el) => shown(el) && !el.disabled && !reached.has(el)).map(text);
    const noRing = window.tabSeen.filter((x) => !x.ring).map((x) => text(x.el));
    return { missed, noRing };
  }, view);
}

describe('the guided views in Chromium', () => {
  let phones;
  let finderDir;
  let icloudPlan;
  let app;
  let browser;
  let page;
  let dialogs;
  let problems;

  before(async () => {
    phones = makePhones(2);
    // The new phone is the old one's WhatsApp with its biggest WhatsApp chat gone.
    const wa = 'domains/AppDomainGroup-group.net.whatsapp.WhatsApp.shared';
    const wab = 'domains/AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared';
    for (const d of [wa, wab]) {
      fs.rmSync(path.join(phones, 'phone2', d), { recursive: true, force: true });
      fs.cpSync(path.join(phones, 'phone1', d), path.join(phones, 'phone2', d), { recursive: true });
    }
    const db = path.join(phones, 'phone2', wa, 'ChatStorage.sqlite');
    sqlite(db, 'PRAGMA wal_checkpoint(TRUNCATE);');
    const gone = sqlite(db, 'SELECT ZCHATSESSION FROM ZWAMESSAGE GROUP BY ZCHATSESSION ORDER BY COUNT(*) DESC LIMIT 1;');
    sqlite(db, `DELETE FROM ZWAMESSAGE WHERE ZCHATSESSION = ${gone}; DELETE FROM ZWACHATSESSION WHERE Z_PK = ${gone};`);
    sim('set-mode', path.join(phones, 'phone2'), 'off');
    finderDir = tempDir('kv-xdg-');
    icloudPlan = path.join(tempDir('kv-icloud-'), 'plan.json');
    app = await startKelvarn({ phones, env: { XDG_DATA_HOME: finderDir, KELVARN_ICLOUD_PLAN: icloudPlan } });
    // iCloud cannot be reached here: the stand-in downloader takes the real one's place.
    fs.mkdirSync(path.join(app.home, 'settings'), { recursive: true });
    fs.writeFileSync(path.join(app.home, 'settings', 'icloud.json'), JSON.stringify({ downloader: process.env.KELVARN_ICLOUD_STANDIN }));
    browser = await launchChromium();
    ({ page, problems } = await openPage(browser, app.url));
    dialogs = acceptDialogs(page);
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('a deep scan walks the seven stages, lists the planted deletions and saves two photos', async () => {
    const truth = JSON.parse(fs.readFileSync(path.join(phones, 'phone1', 'deleted-ground-truth.json'), 'utf8')).planted;
    const plantedPhotos = truth.filter((p) => p.kind === 'recently_deleted_photo').map((p) => path.basename(p.value));
    const plantedTexts = truth.filter((p) => p.kind === 'recently_deleted_message' && p.value).map((p) => p.value);
    assert.ok(plantedPhotos.length >= 2 && plantedTexts.length >= 1, 'the generated phone has deletions planted');

    await plugIn(page, phones, 'phone1');
    await setJob(page, 'R1');
    await page.click('nav.side .nav[data-view="recovery"]');
    await page.waitForSelector('#recDeep:not([disabled])');
    await page.evaluate(() => {
      window.recSeen = [];
      const note = () => { const k = REC.phase + ':' + REC.stage; if (window.recSeen.at(-1) !== k) window.recSeen.push(k); };
      new MutationObserver(note).observe(document.getElementById('recRoot'), { childList: true });
    });
    await page.click('#recDeep');
    assert.equal(await page.isHidden('#drawer'), true, 'the deep scan keeps the drawer closed');
    await page.waitForFunction(() => REC.phase === 'done', null, { timeout: 120000 });
    const seen = await page.evaluate(() => window.recSeen);
    assert.ok(seen.includes('backup:1'), 'the copy showed as stage 2: ' + seen);
    assert.ok(seen.some((k) => k.startsWith('analyse:')), 'the analysis showed: ' + seen);
    assert.equal(seen.at(-1), 'done:7');
    assert.deepEqual(await page.$$eval('.rstages li', (li) => li.map((x) => x.textContent)),
      ['✓Connect', '✓Secure copy', '✓Photos', '✓Messages', '✓Contacts', '✓WhatsApp', '✓Results']);
    assert.equal(await page.textContent('.reccard h2'), 'Scan complete');
    assert.equal(await page.textContent('.rpct'), '100%');

    const shown = await page.evaluate(() => REC.data.photos.map((p) => p.name));
    assert.deepEqual(shown.slice().sort(), plantedPhotos.slice().sort());
    assert.equal(await page.locator('.rph .rflag.del').count(), plantedPhotos.length);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.rph img')).every((i) => i.complete && i.naturalWidth > 0),
      null, { timeout: 30000 });
    await page.screenshot({ path: artifact('recovery-photos.png'), fullPage: false });
    // A tile opens Manage's preview from the keyboard too.
    await page.focus('.rph');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => { const m = document.querySelector('#mgViewer:not([hidden]) .mgv-media'); return m && m.complete && m.naturalWidth > 0; });
    await page.evaluate(() => mgPreviewClose());

    await page.click('[data-rectab="messages"]');
    const body = await page.textContent('.rlist');
    for (const t of plantedTexts) assert.ok(body.includes(t), 'a planted deleted message is listed: ' + t);
    assert.match(body, /deleted message\(s\)/);
    await page.screenshot({ path: artifact('recovery-messages.png') });

    // Ticking a chat and a fragment saves only those texts; no task is started for them.
    await page.locator('.rchathead input').first().check();
    const fragments = page.locator('.rfrags input[data-key^="f"]');
    if (await fragments.count()) await fragments.first().check();
    await page.click('[data-rectab="photos"]');
    const tiles = page.locator('.rph .rtick');
    await tiles.nth(0).check();
    await tiles.nth(1).check();
    assert.match(await page.textContent('.rselinfo'), / item\(s\) ticked · 2 photos\/videos$/);
    const want = await page.evaluate(() => Array.from(REC.sel.photos).map((id) => REC.data.photos.find((p) => p.id === id).name));
    assert.match(await runTask(page, 'managedl', async () => {
      await page.click('#recSave');
      await page.waitForFunction(() => /^Recovered texts saved: /.test(document.getElementById('toast').textContent));
    }), /^Finished ✔/);
    const exports = path.join(app.home, 'exports');
    const selected = fs.readdirSync(exports).filter((d) => d.startsWith('R1_selected_'));
    assert.equal(selected.length, 1);
    assert.deepEqual(filesUnder(path.join(exports, selected[0], 'Photos')).map((f) => path.basename(f)).sort(), want.sort());
    const recovered = fs.readdirSync(exports).filter((d) => d.startsWith('R1_recovered_'));
    assert.equal(recovered.length, 1);
    const csv = fs.readFileSync(path.join(exports, recovered[0], 'recovered.csv'), 'utf8');
    const firstChat = await page.evaluate(() => REC.data.rec.messages[0]);
    for (const m of firstChat.messages) assert.ok(csv.includes(m.text.split('\n')[0]), 'the ticked chat was saved');
    const savedChats = new Set(csv.split('\r\n').slice(1).filter((l) => l.startsWith('Recently deleted message')).map((l) => l.split(',')[1]));
    assert.equal(savedChats.size, 1, 'only the ticked chat was saved');

    // Sending saves the ticked photo again and then hands the folder to AirDrop (here: the
    // systems without it are told so).
    await page.click('[data-rectab="photos"]');
    await page.locator('.rph .rtick').nth(2).check();
    assert.match(await runTask(page, 'managedl', () => page.click('#recSend')), /^Finished ✔/);
    await page.waitForFunction(() => /AirDrop isn't available/.test(document.getElementById('toast').textContent));
    assert.equal(fs.readdirSync(exports).filter((d) => d.startsWith('R1_selected_')).length, 2);

    // The copy stays open as Manage's session.
    await page.evaluate(() => showView('manage'));
    await page.waitForFunction(() => /^Job R1 \(older backup\)/.test((document.getElementById('mgHead') || {}).textContent || ''),
      null, { timeout: 10000 });
  });

  it('a WhatsApp move with a chat missing on the new phone shows Incomplete, and the report carries it', async () => {
    await plugIn(page, phones, 'phone1');
    await setJob(page, 'W1');
    await page.click('nav.side .nav[data-view="wat"]');
    await page.waitForSelector('#watBefore');
    assert.equal(await page.isDisabled('#watAfter'), true);
    assert.match(await page.textContent('#watRoot'), /Count the source first\./);
    await runTask(page, 'watbefore', () => page.click('#watBefore'));
    await page.waitForFunction(() => state.wat && state.wat.before);
    // The counted old phone is plugged in: verifying is blocked until the phones are swapped.
    await page.waitForSelector('.wphone.now .wtag.src');
    assert.equal(await page.isDisabled('#watAfter'), true);
    assert.match(await page.textContent('#watRoot'), /The SOURCE phone is plugged in - swap to the new iPhone\./);
    await page.screenshot({ path: artifact('wat-counted-source.png') });

    await plugIn(page, phones, 'phone2');
    await page.waitForFunction(() => !document.getElementById('watAfter').disabled);
    assert.match(await runTask(page, 'watafter', () => page.click('#watAfter')), /^Stopped ✘/, 'a failed check ends the count with status 1');
    await page.waitForSelector('.wpill.bad');
    assert.equal(await page.textContent('.wpill'), '⚠ Incomplete');
    assert.equal(await page.textContent('.wverdict'), '⚠ Not everything moved. Run the transfer again before the customer uses the old phone.');
    const rec = JSON.parse(fs.readFileSync(path.join(app.home, 'transfers', 'W1_whatsapp.json'), 'utf8'));
    assert.equal(rec.check.ok, false);
    const wa = rec.check.apps.find((a) => a.app === 'WhatsApp');
    assert.equal(wa.chats[1], wa.chats[0] - 1, 'one chat fewer on the new phone');
    // The new phone is the one plugged in now, so counting the source is blocked.
    await page.waitForSelector('.wphone.now .wtag.tgt');
    assert.equal(await page.isDisabled('#watBefore'), true);
    await page.screenshot({ path: artifact('wat-incomplete.png') });

    await page.evaluate(() => startAction('report'));
    assert.match(await waitTaskEnd(page), /^Finished ✔/);
    const reports = filesUnder(path.join(app.home, 'reports')).filter((f) => /^Report_W1_.*\.pdf$/.test(path.basename(f)));
    assert.equal(reports.length, 1);
    const text = spawnSync('pdftotext', [path.join(app.home, 'reports', reports[0]), '-'], { encoding: 'utf8' }).stdout;
    assert.match(text, /WhatsApp transfer/);
    assert.match(text, /Incomplete/);
  });

  it('a Finder-style backup where discovery looks is listed, opens in Manage and restores onto the second phone after WIPE', async () => {
    const scans = path.join(app.home, 'backups');
    const scan = fs.readdirSync(scans).find((d) => d.startsWith('R1-scan_'));
    const udid = fs.readdirSync(path.join(scans, scan)).find((d) => fs.existsSync(path.join(scans, scan, d, 'Manifest.plist')));
    const finder = path.join(finderDir, 'MobileSync', 'Backup', udid);
    fs.cpSync(path.join(scans, scan, udid), finder, { recursive: true });

    await setJob(page, 'F1');
    await page.evaluate(() => showView('finder'));
    await page.waitForSelector('#finderList .frow');
    assert.equal(await page.locator('#finderList .frow').count(), 1, 'job backups are not listed here');
    assert.match(await page.textContent('#finderList .frow'), / · backed up \d\d [A-Z][a-z]{2}, \d\d:\d\d/);
    await page.screenshot({ path: artifact('finder-list.png') });

    await page.click('[data-finderopen]');
    await page.waitForFunction(() => visibleView() === 'manage');
    await page.waitForFunction(() => /^Job F1 \(older backup\)/.test(document.getElementById('mgHead').textContent), null, { timeout: 30000 });
    const session = await page.evaluate(() => api('/api/manage/status'));
    assert.equal(session.status, 'ready');
    assert.equal(session.job, 'F1');
    assert.equal(session.custom_backup, true);

    await plugIn(page, phones, 'phone2');
    await page.evaluate(() => showView('finder'));
    await page.waitForSelector('#finderList .frow');
    const runs = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/run')) runs.push(JSON.parse(r.postData())); });
    await page.click('[data-finderrestore]');
    await page.waitForSelector('#confirmModal:not([hidden])');
    assert.match(await page.textContent('#confirmText'), /^Backup: .+ · iOS [\d.]+ from \d\d [A-Z][a-z]{2}, \d\d:\d\dOnto: /);
    await page.fill('#confirmInput', 'WIPE');
    await page.click('#confirmBtn');
    await page.waitForFunction(() => document.getElementById('dtitle').textContent === 'Restore iTunes/Finder backup');
    assert.match(await waitTaskEnd(page), /^Finished ✔/);
    assert.equal(runs.length, 1);
    assert.equal(runs[0].action, 'finderrestore');
    assert.equal(runs[0].backup_path, finder);
    assert.equal(runs[0].confirm, 'WIPE');
    // The second phone now holds the first phone's messages.
    const events = fs.readFileSync(path.join(phones, 'phone2', 'log', 'events.log'), 'utf8');
    assert.match(events, / restore full \d+/);
    const sms = 'domains/HomeDomain/Library/SMS/sms.db';
    assert.ok(fs.readFileSync(path.join(phones, 'phone2', sms)).equals(fs.readFileSync(path.join(phones, 'phone1', sms))));
  });

  it('the iCloud card downloads with the code typed into the task box and leaves the password nowhere on the page', async () => {
    const secret = 'Pw-' + Math.random().toString(36).slice(2) + '!';
    fs.writeFileSync(icloudPlan, JSON.stringify({
      password_sha256: crypto.createHash('sha256').update(secret).digest('hex'),
      code: '246810',
      photos: [['2024/05/IMG_0001.HEIC', 1200], ['2024/06/IMG_0002.JPG', 800]],
      videos: [['2024/06/IMG_0003.MOV', 900]],
      own_files: ['icloudpd-state.db'],
      exit: 0,
    }));
    const urls = [];
    page.on('request', (r) => urls.push(r.url()));
    await setJob(page, 'C1');
    await page.evaluate(() => showView('home'));
    await page.click('.tile[data-go="icloud"]');
    await page.waitForSelector('#opt_icloudphotos_icloud_password');
    assert.match(await page.textContent('#icloudRoot'), /iCloud Backup → new iPhone/);
    await page.fill('#opt_icloudphotos_apple_id', 'customer@example.com');
    await page.fill('#opt_icloudphotos_icloud_password', secret);
    await page.click('#card_icloudphotos button[data-action="icloudphotos"]');
    // The drawer takes the action's title as the start is answered, when the field is emptied.
    await page.waitForFunction(() => document.getElementById('dtitle').textContent === 'Download iCloud Photos');
    assert.equal(await page.inputValue('#opt_icloudphotos_icloud_password'), '');
    assert.equal(await page.isVisible('#dinput'), true, 'the answer row takes the code');
    await page.waitForFunction(() => /two-factor authentication code/.test(document.getElementById('dlog').textContent), null, { timeout: 60000 });
    await page.fill('#dinputText', '246810');
    await page.click('#dinput button');
    assert.match(await waitTaskEnd(page), /^Finished ✔/);
    const exports = path.join(app.home, 'exports');
    const folder = fs.readdirSync(exports).find((d) => d.startsWith('C1_icloud_photos_'));
    assert.deepEqual(filesUnder(path.join(exports, folder)).filter((f) => /IMG_/.test(f)).sort(),
      ['2024/05/IMG_0001.HEIC', '2024/06/IMG_0002.JPG', '2024/06/IMG_0003.MOV']);
    const record = JSON.parse(fs.readFileSync(path.join(exports, folder, 'icloud.json'), 'utf8'));
    assert.equal(record.files, 3);
    assert.equal(record.success, true);
    const leaks = await page.evaluate((s) => {
      const found = [];
      if (document.documentElement.outerHTML.includes(s)) found.push('document');
      for (const el of document.querySelectorAll('input, textarea')) if (el.value.includes(s)) found.push('field ' + el.id);
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k.includes(s) || String(localStorage.getItem(k)).includes(s)) found.push('local storage ' + k);
      }
      return found;
    }, secret);
    assert.deepEqual(leaks, []);
    assert.deepEqual(urls.filter((u) => u.includes(encodeURIComponent(secret)) || u.includes(secret)), []);
    await page.screenshot({ path: artifact('icloud.png') });
  });

  it('reads the copy\'s percentages and the session\'s steps into the card, and finds what to analyse', async () => {
    const lp = await browser.newPage();
    const opened = [];
    let latest = {};
    await lp.route(/\/api\/(recovery\/latest|manage\/open|manage\/status)(\?.*)?$/, (route) => {
      const u = new URL(route.request().url());
      if (u.pathname === '/api/manage/open') opened.push(JSON.parse(route.request().postData()).backup);
      const body = u.pathname === '/api/recovery/latest' ? latest : { status: 'error', error: 'Wrong or missing backup password.' };
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
    });
    await lp.goto(app.url);
    await lp.waitForFunction(() => Object.keys(state.actions).length > 0);
    const cases = await lp.evaluate(() => {
      const out = [];
      const shown = () => document.querySelector('.rpct').textContent;
      REC.phase = 'backup';
      REC.pct = 3;
      for (const lines of [['  50% done'], ['copied 40.0%'], ['block 1234% of 99.5.7%'], ['[##  ] 10% [#### ] 45%'], ['stalled', 'Please enter your PASSCODE'], ['250% nonsense']]) {
        recOnLines(lines);
        out.push([lines.join('|'), Math.round(REC.pct * 10) / 10, shown(), REC.step]);
      }
      REC.phase = 'analyse';
      REC.pct = 70;
      for (const step of ['Opening the copy…', 'Reading contacts…', 'Reading messages…', 'Looking for deleted messages…', 'Counting extras…', 'Reading WhatsApp…']) {
        recStepMap(step);
        out.push([step, REC.stage, REC.pct]);
      }
      REC.phase = 'idle';
      return out;
    });
    assert.deepEqual(cases, [
      ['  50% done', 36.5, '37%', 'Secure copy 50% - keep the iPhone unlocked and connected'],
      ['copied 40.0%', 29.8, '30%', 'Secure copy 40% - keep the iPhone unlocked and connected'],
      // Glued to a longer number: no percentage. A bar redrawn on one line: the last one.
      ['block 1234% of 99.5.7%', 29.8, '30%', 'Secure copy 40% - keep the iPhone unlocked and connected'],
      ['[##  ] 10% [#### ] 45%', 33.2, '33%', 'Secure copy 45% - keep the iPhone unlocked and connected'],
      ['stalled|Please enter your PASSCODE', 33.2, '33%', 'Enter the passcode on the iPhone to allow the copy'],
      ['250% nonsense', 70, '70%', 'Secure copy 100% - keep the iPhone unlocked and connected'],
      ['Opening the copy…', 2, 72],
      ['Reading contacts…', 4, 84],
      ['Reading messages…', 3, 88],
      ['Looking for deleted messages…', 3, 92],
      ['Counting extras…', 3, 92],
      ['Reading WhatsApp…', 5, 96],
    ]);

    await setJob(lp, 'L9');
    await lp.evaluate(() => showView('recovery'));
    // No finished deep-scan copy: the newest finished job backup is analysed.
    latest = { scan: null, job: '/k/backups/L9_20240101_0900/UDID' };
    await lp.click('#recLatest');
    await lp.waitForFunction(() => document.getElementById('toast').textContent === 'Wrong or missing backup password.');
    assert.deepEqual(opened, ['/k/backups/L9_20240101_0900/UDID']);
    assert.equal(await lp.evaluate(() => REC.phase), 'idle');
    latest = {};
    await lp.click('#recLatest');
    await lp.waitForFunction(() => document.getElementById('toast').textContent === 'No backup for job L9 yet - use Start deep scan.');
    assert.equal(opened.length, 1);
    await lp.close();
  });

  it('keeps the checklist ticks of each route apart and sends an empty Android count as 0', async () => {
    await setJob(page, 'W2');
    await page.evaluate(() => showView('wat'));
    await page.waitForSelector('[data-watstep="0"]');
    await page.check('[data-watstep="0"]');
    await page.click('[data-watset="direction"][data-value="android"]');
    await page.waitForSelector('#watChats');
    assert.equal(await page.isChecked('[data-watstep="0"]'), false);
    await page.check('[data-watstep="1"]');
    await page.click('#watSave');
    await page.waitForFunction(() => state.wat && state.wat.check);
    const check = JSON.parse(fs.readFileSync(path.join(app.home, 'transfers', 'W2_whatsapp.json'), 'utf8')).check;
    assert.equal(check.android_chats, 0);
    assert.equal(check.ok, false, 'media not ticked');
    assert.match(await page.textContent('.wverdict'), /^⚠ Not everything moved\./);
    await page.click('[data-watset="direction"][data-value="ios"]');
    await page.waitForSelector('#watAfter');
    assert.deepEqual(await page.$$eval('[data-watstep]', (b) => b.map((x) => x.checked)), [true, false, false, false, false, false, false]);
    assert.equal(await page.locator('.wverdict').count(), 0, 'a change of route drops the verdict');
  });

  it('every view fits the window at 1100x720, 1280x800 and 1920x1080 with long texts, and is reachable by Tab', async () => {
    const long = 'Wolfeschlegelsteinhausenbergerdorff-Konstantinopoulou';
    const sentence = 'This is a very long deleted message that goes on and on about the repair, the parcel, half six and ' + long + ' '.repeat(1) + 'x'.repeat(90);
    const device = {
      connected: true, name: 'Alexandria ' + long + '’s iPhone', usb_count: 2, udid: '00008110-LONGLAYOUT',
      summary: { Model: 'iPhone 15 Pro Max', iOS: '17.5.1 (21F90)', Serial: 'F2LXK0LONG99' }, disk: { total: 256e9, data_capacity: 240e9, free: 100e9 },
    };
    const other = { name: 'Bartholomew ' + long + '’s old iPhone', model: 'iPhone 12 mini', ios: '16.7.8', serial: 'C39ZZ1234567', udid: 'OTHER-UDID' };
    const count = (n) => ({
      date: '2024-05-01T10:00:00', device: other,
      apps: {
        WhatsApp: { chats: 1234 + n, messages: 1234567, media: 98765, top: [{ title: long + ' family group', messages: 99999 }, { title: 'Short', messages: 3 }] },
        'WhatsApp Business': { chats: 12, messages: 3456, media: 78, top: [] },
      },
    });
    const records = {
      L1: { job: 'L1', direction: 'ios', app: 'WhatsApp Business', before: count(0), after: { ...count(-1), device: { ...other, name: 'Chrysanthemum ' + long, udid: 'NEW-UDID' } }, check: { ok: false } },
      L2: { job: 'L2', direction: 'android', before: count(0), check: { ok: true, android_chats: 1234, media_ok: true } },
    };
    const recovered = {
      messages: [
        { title: long + ' & the whole extended family group chat', messages: [{ me: false, who: long, text: sentence, t: '2024-05-01T10:00:00+01:00', deleted: '2024-05-20T10:00:00+01:00' }, { me: true, who: 'Me', text: 'ok', t: '2024-05-01T10:01:00+01:00' }] },
      ],
      fragments: { messages: [sentence, 'short bit of text'], whatsapp: [sentence], contacts: [{ type: 'phone', value: '+44 7700 900123' }, { type: 'email', value: long.toLowerCase() + '@example-long-domain-name.co.uk' }] },
    };
    const photos = Array.from({ length: 9 }, (_, i) => ({ id: String(i).repeat(40).slice(0, 40), name: `IMG_${i}.HEIC`, ext: '.heic', kind: 'photo', size: 1e6, date: '2024-05-01T10:00:00', deleted: i < 6, hidden: i >= 6 }));
    const backups = {
      finder_blocked: true,
      backups: [
        { path: '/x/MobileSync/Backup/A', source: 'Finder / iTunes', device: 'Alexandria ' + long + '’s iPhone', model: 'iPhone15,3', ios: '17.5.1', encrypted: true, date: '2024-05-01T10:00:00+00:00' },
        { path: '/x/MobileSync/Backup/B', source: 'Finder / iTunes', device: 'iPad', model: '', ios: '', encrypted: false, date: '' },
        { path: '/k/backups/J_1/C', source: 'Job J_1', device: 'not shown', model: 'iPhone1,1', ios: '1', encrypted: false, date: '' },
      ],
    };
    const fixed = {
      '/api/device': device, '/api/manage/backups': backups, '/api/recovery/latest': { scan: '/x/scan', job: null },
      '/api/manage/open': { status: 'loading' }, '/api/manage/status': { status: 'ready', job: 'L1' },
      '/api/manage/recovered': recovered, '/api/manage/photos': photos,
    };
    const lp = await browser.newPage();
    await lp.route(/\/api\/(device|manage\/(backups|open|status|recovered|photos)|recovery\/latest|wat)(\?.*)?$/, (route) => {
      const u = new URL(route.request().url());
      const body = u.pathname === '/api/wat' ? records[u.searchParams.get('job')] || {} : fixed[u.pathname];
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
    });
    await lp.goto(app.url);
    await lp.waitForFunction(() => Object.keys(state.actions).length > 0 && deviceConnected());
    acceptDialogs(lp);
    await setJob(lp, 'L1');

    const scenes = [
      ['recovery-photos', async () => {
        await lp.evaluate(() => showView('recovery'));
        await lp.click('#recLatest');
        await lp.waitForFunction(() => REC.phase === 'done');
        await lp.locator('.rph .rtick').first().check();
      }, '.rresults'],
      ['recovery-messages', async () => { await lp.click('[data-rectab="messages"]'); await lp.locator('.rfrags input').first().check(); }, '.rchat'],
      ['recovery-contacts', async () => { await lp.click('[data-rectab="contacts"]'); }, '.rresults'],
      ['wat-ios', async () => {
        await lp.evaluate(() => showView('wat'));
        await lp.waitForSelector('.wpill');
        assert.match(await lp.textContent('.wwarn'), /2 iPhones are plugged in\./);
        assert.match(await lp.textContent('.wsteps li:nth-child(3)'), /install WhatsApp Business from the App Store/);
      }, '.wcards'],
      ['wat-android', async () => {
        await setJob(lp, 'L2');
        await lp.waitForSelector('#watChats');
        assert.equal(await lp.inputValue('#watChats'), '1234');
        assert.match(await lp.textContent('#watRoot'), /the source had 1,234 chats\. Open a few of the biggest: Wolfe\S+ family group \(99,999\), Short \(3\)\./);
      }, '.wcards'],
      ['finder', async () => {
        await lp.evaluate(() => showView('finder'));
        await lp.waitForSelector('#finderList .frow');
        assert.equal(await lp.locator('#finderList .frow').count(), 2);
        assert.match(await lp.textContent('.fblocked'), /macOS is blocking the iTunes\/Finder backup folder\./);
      }, null],
      ['icloud', async () => { await lp.evaluate(() => showView('icloud')); await lp.fill('#opt_icloudphotos_apple_id', long + '@example.com'); }, '.icard'],
    ];
    const faults = [];
    for (const [name, show, lower] of scenes) {
      await lp.setViewportSize({ width: 1280, height: 800 });
      await show();
      await lp.waitForTimeout(150);
      const view = await lp.evaluate(() => visibleView());
      const keys = await keyboardFaults(lp, view);
      if (keys.missed.length) faults.push(`${name}: not reached by Tab: ${keys.missed.join(' | ')}`);
      if (keys.noRing.length) faults.push(`${name}: no visible focus: ${keys.noRing.join(' | ')}`);
      if (['recovery-photos', 'wat-ios', 'finder'].includes(name)) {
        await lp.evaluate((v) => { const b = document.querySelector(`#view-${v} button:not([disabled])`); b.focus(); b.scrollIntoView({ block: 'center' }); }, view);
        await lp.screenshot({ path: artifact(`guided-${name}-focus.png`), animations: 'disabled' });
      }
      for (const [w, h] of [[1100, 720], [1280, 800], [1920, 1080]]) {
        await lp.setViewportSize({ width: w, height: h });
        for (const f of await layoutFaults(lp, view)) faults.push(`${name} at ${w}x${h}: ${f}`);
        await lp.evaluate(() => { document.activeElement.blur(); document.getElementById('main').scrollTop = 0; });
        await lp.screenshot({ path: artifact(`guided-${name}-${w}x${h}.png`), animations: 'disabled' });
        if (lower && w === 1100) {
          await lp.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'start' }), lower);
          await lp.screenshot({ path: artifact(`guided-${name}-${w}x${h}-lower.png`), animations: 'disabled' });
        }
      }
    }
    await lp.close();
    assert.deepEqual(faults, []);
  });

  it('keeps no console or script error', () => {
    assert.deepEqual(problems, []);
  });
});
