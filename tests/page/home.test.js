'use strict';
// Home, Clean Up, the duplicate finder and Scan iPhone in Chromium against the real service
// and one simulated phone: what the views show is what the phone folder holds, and what
// they remove is gone from it afterwards (and nothing else is).
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { SIM, artifact, startKelvarn, launchChromium, openPage, tempDir, runTask } = require('./support');

const SIZES = [[1280, 800], [1920, 1080], [1100, 720]];
const LONG_NAME = 'Workshop Loan Device Rebecca Al-Mansouri Second Floor Till 7';
const ARABIC = ['محمد', 'عبد الرحمن الهاشمي'];
const EMOJI = ['Mum 💖🌸', 'Home 🏡'];

function sim(...args) {
  const r = spawnSync(SIM, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`kelvarn-sim ${args.join(' ')} failed: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

const readJson = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
const writeJson = (f, v) => fs.writeFileSync(f, JSON.stringify(v, null, 2));

// What the messages and WhatsApp readers keep (no reactions or system events, no message
// without text, body or attachment), counted by sqlite3 as the export and Manage tests do.
const SMS_KEPT =
  ' FROM message m JOIN chat_message_join j ON j.message_id=m.ROWID WHERE coalesce(m.associated_message_type,0)=0 ' +
  "AND (trim(coalesce(m.text,''))<>'' OR (instr(m.attributedBody, CAST('NSString' AS BLOB))>0 AND " +
  "hex(m.attributedBody) NOT LIKE '%2B0086%' AND hex(m.attributedBody) NOT LIKE '%2B03EFBFBC86%') OR " +
  'EXISTS(SELECT 1 FROM message_attachment_join a JOIN attachment t ON t.ROWID=a.attachment_id WHERE ' +
  'a.message_id=m.ROWID))';
const WA_KEPT =
  " FROM ZWAMESSAGE m WHERE coalesce(ZMESSAGETYPE,0) NOT IN (6,10) AND NOT (coalesce(ZMESSAGETYPE,0)=0 AND " +
  "coalesce(ZTEXT,'')='' AND NOT EXISTS(SELECT 1 FROM ZWAMEDIAITEM i WHERE i.ZMESSAGE=m.Z_PK AND " +
  "coalesce(i.ZMEDIALOCALPATH,'')<>''))";

// The camera roll's photos and videos by extension, outside hidden folders.
function cameraRoll(phone) {
  const out = { photos: 0, videos: 0 };
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (e.name.startsWith('.')) continue;
      if (e.isDirectory()) walk(path.join(dir, e.name));
      else if (/\.(heic|heif|jpe?g|png|dng|gif|webp|tiff?|bmp)$/i.test(e.name)) out.photos++;
      else if (/\.(mov|mp4|m4v|avi|hevc|3gp|mkv)$/i.test(e.name)) out.videos++;
    }
  };
  walk(path.join(phone, 'media', 'DCIM'));
  return out;
}

// Every category's count as the phone's own files and databases give it.
function phoneCounts(phone) {
  const d = path.join(phone, 'domains');
  const db = (rel) => path.join(d, rel);
  let whatsapp = 0;
  for (const a of ['WhatsApp', 'WhatsAppSMB']) {
    const f = db(`AppDomainGroup-group.net.whatsapp.${a}.shared/ChatStorage.sqlite`);
    if (fs.existsSync(f)) whatsapp += sqliteCount(f, 'SELECT count(DISTINCT ZCHATSESSION)' + WA_KEPT + ' AND ZCHATSESSION IS NOT NULL');
  }
  return {
    ...cameraRoll(phone),
    contacts: sqliteCount(db('HomeDomain/Library/AddressBook/AddressBook.sqlitedb'), 'SELECT count(*) FROM ABPerson'),
    chats: sqliteCount(db('HomeDomain/Library/SMS/sms.db'), 'SELECT count(DISTINCT j.chat_id)' + SMS_KEPT),
    whatsapp,
    notes: sqliteCount(db('AppDomainGroup-group.com.apple.notes/NoteStore.sqlite'), 'SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE ZNOTEDATA IS NOT NULL'),
    calls: sqliteCount(db('HomeDomain/Library/CallHistoryDB/CallHistory.storedata'), 'SELECT count(*) FROM ZCALLRECORD'),
  };
}

function sqliteCount(db, sql) {
  const r = spawnSync('sqlite3', ['-readonly', db, sql], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3 ${db}: ${r.stderr}`);
  return Number(r.stdout.trim());
}

// The contact ids of the phone's address book as its sync records hold them.
function contactIds(phone) {
  const all = readJson(path.join(phone, 'sync', 'com.apple.Contacts.json'));
  return Object.keys(all).filter((k) => all[k]['com.apple.syncservices.RecordEntityName'] === 'com.apple.contacts.Contact').sort();
}

// Has the phone report `bytes` of its storage in use (what its lockdown values say).
function reportUsed(phone, bytes) {
  const file = path.join(phone, 'lockdown-domains.json');
  const domains = readJson(file);
  const disk = domains['com.apple.disk_usage'];
  disk.TotalDataAvailable = disk.AmountDataAvailable = disk.TotalDataCapacity - bytes;
  writeJson(file, domains);
}

// A customer's names: an Arabic contact and an emoji one, each written twice, so the
// duplicate finder shows them in groups of their own.
function addLongNames(phone) {
  const lock = path.join(phone, 'lockdown.json');
  writeJson(lock, { ...readJson(lock), DeviceName: LONG_NAME });
  const file = path.join(phone, 'sync', 'com.apple.Contacts.json');
  const recs = readJson(file);
  let id = 90000;
  const add = (fields) => { recs[String(++id)] = fields; return String(id); };
  const contact = (first, last) => add({ 'first name': first, 'last name': last, 'com.apple.syncservices.RecordEntityName': 'com.apple.contacts.Contact' });
  const phoneNo = (c, v) => add({ 'com.apple.syncservices.RecordEntityName': 'com.apple.contacts.Phone Number', value: v, type: 'mobile', contact: [c] });
  const mail = (c, v) => add({ 'com.apple.syncservices.RecordEntityName': 'com.apple.contacts.Email Address', value: v, type: 'home', contact: [c] });
  for (let i = 0; i < 2; i++) phoneNo(contact(...ARABIC), '+971 50 123 4567');
  for (let i = 0; i < 2; i++) mail(contact(...EMOJI), 'mum.family.home.address@example.co.uk');
  writeJson(file, recs);
}

// Boxes that spill their text out of a box that neither clips nor scrolls, siblings in a
// flex or grid row that overlap, and a main area that scrolls sideways.
async function layoutProblems(page, root) {
  return page.evaluate((sel) => {
    const out = [];
    const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : '');
    for (const el of document.querySelectorAll(sel)) {
      for (const e of [el, ...el.querySelectorAll('*')]) {
        if (!shown(e) || e.closest('svg')) continue;
        const cs = getComputedStyle(e);
        if (cs.display !== 'inline' && cs.overflowX === 'visible' && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1) {
          out.push(`spills: ${name(e)} (${e.scrollWidth} > ${e.clientWidth}) "${e.textContent.trim().slice(0, 40)}"`);
        }
        if (!/flex|grid/.test(cs.display)) continue;
        const kids = Array.from(e.children).filter((k) => shown(k) && !/absolute|fixed/.test(getComputedStyle(k).position));
        for (let i = 0; i < kids.length; i++) {
          for (let j = i + 1; j < kids.length; j++) {
            const a = kids[i].getBoundingClientRect();
            const b = kids[j].getBoundingClientRect();
            const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
            const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
            if (w > 1 && h > 1) out.push(`overlap: ${name(kids[i])} and ${name(kids[j])} in ${name(e)}`);
          }
        }
      }
    }
    const main = document.getElementById('main');
    if (main.scrollWidth > main.clientWidth + 1) out.push('the main area scrolls sideways');
    return out;
  }, root);
}

// Screenshots of the view at each window size, the whole scrolled length in slices, and no
// layout fault at any size.
async function lookAtSizes(page, name, root) {
  for (const [w, h] of SIZES) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(250);
    assert.deepEqual(await layoutProblems(page, root), [], `${name} at ${w}x${h}`);
    const total = await page.evaluate(() => document.getElementById('main').scrollHeight);
    for (let y = 0, n = 1; y < total; y += h - 120, n++) {
      await page.evaluate((top) => { document.getElementById('main').scrollTop = top; }, y);
      await page.screenshot({ path: artifact(`${name}-${w}x${h}${n > 1 ? '-' + n : ''}.png`) });
      if (n >= 3) break;
    }
    await page.evaluate(() => { document.getElementById('main').scrollTop = 0; });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
}

function recordDialogs(page, answer) {
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push(d.message());
    const a = answer(d);
    if (a === false) await d.dismiss(); else await d.accept(typeof a === 'string' ? a : undefined);
  });
  return seen;
}

describe('Home, Clean Up, the duplicate finder and Scan iPhone on a simulated phone', () => {
  let phones;
  let phone;
  let app;
  let browser;
  let page;
  let problems;
  const get = async (p) => (await fetch(app.url + p)).json();

  before(async () => {
    phones = tempDir('kv-home-phones-');
    phone = path.join(phones, 'phone1');
    sim('make', phone, '--seed', '4', '--used', 'shop');
    addLongNames(phone);
    app = await startKelvarn({ phones });
    browser = await launchChromium();
    ({ page, problems } = await openPage(browser, app.url));
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('Home shows the phone\'s name, model, iOS, battery and storage split as the service reads them', async () => {
    assert.equal(LONG_NAME.length, 60);
    await page.waitForFunction((n) => document.getElementById('devhead').textContent.includes(n), LONG_NAME);
    const dev = await get('/api/device');
    const lock = readJson(path.join(phone, 'lockdown.json'));
    assert.equal(dev.name, LONG_NAME);
    assert.equal(await page.textContent('#devhead'), `${LONG_NAME} · iOS ${lock.ProductVersion}`);
    // The picture: the phone's wallpaper, a clock, and the model without its bracketed type.
    await page.waitForFunction(() => !!document.querySelector('#screen .wallimg'));
    assert.match(dev.summary.Model, / \(iPhone\d+,\d+\)$/);
    assert.equal(await page.textContent('#screen .lpill'), dev.summary.Model.replace(/ \(.*\)$/, ''));
    assert.match(await page.textContent('#screen .ltime'), /^\d\d:\d\d$/);
    // Health: the ring's percent and the values grid.
    const pct = /^(\d+)/.exec(dev.summary['Battery health'])[1];
    assert.equal(await page.textContent('#health .bringin b'), pct + '%');
    const cells = await page.$$eval('#health .hval', (els) => els.map((e) => [e.querySelector('small').textContent, e.querySelector('b').textContent]));
    assert.deepEqual(cells, [['Model', dev.summary.Model], ['Charge cycles', String(dev.summary['Battery cycles'])],
      ['Charge', dev.summary['Charge level']], ['Serial', dev.summary.Serial], ['IMEI', dev.summary.IMEI],
      ['Part number', dev.summary['Part number']]]);
    // Counts and storage once both statistics are read.
    await page.waitForFunction(() => state.media && state.media.status === 'ready' && state.apps && state.apps.status === 'ready', null, { timeout: 60000 });
    const media = (await get('/api/stats/media')).data;
    const apps = (await get('/api/stats/apps')).data;
    const shown = await page.$$eval('#mediaStats .mnum b', (els) => els.map((e) => e.textContent));
    assert.deepEqual(shown, [media.photos, media.videos].map((n) => n.toLocaleString('en-GB')));
    const { total, data_capacity: cap, free } = dev.disk;
    const photos = media.photo_bytes + media.video_bytes + media.other_bytes;
    const appBytes = apps.reduce((n, a) => n + a.total_bytes, 0);
    const expect = [['System', total - cap], ['Photos & videos', photos], ['Apps', appBytes],
      ['Other', cap - free - photos - appBytes], ['Free', free]];
    assert.ok(expect.every(([, n]) => n > 0), 'a shop phone has every part of the split');
    const legend = await page.$$eval('#legend .lg', (els) => els.map((e) => e.textContent));
    assert.deepEqual(legend, await page.evaluate((x) => x.map(([k, n]) => `${k} · ${fmtBytes(n)}`), expect));
    assert.equal(await page.textContent('#legend .lgtotal'), await page.evaluate(([u, t]) => `${fmtBytes(u)} used of ${fmtBytes(t)}`, [total - free, total]));
    const widths = await page.$$eval('#sbar span', (els) => els.map((e) => parseFloat(e.style.width)));
    expect.forEach(([, n], i) => assert.ok(Math.abs(widths[i] - n / total * 100) < 0.01));
    await lookAtSizes(page, 'home', '#view-home');
    // Private mode blurs the name and hides the wallpaper behind the standard gradient.
    await page.click('#view-home .privbtn');
    assert.equal(await page.$eval('#devhead .devname', (e) => getComputedStyle(e).filter), 'blur(7px)');
    assert.equal(await page.$eval('#screen .wallimg', (e) => getComputedStyle(e).display), 'none');
    await page.screenshot({ path: artifact('home-private-1280x800.png') });
    await page.click('#view-home .privbtn');
  });

  it('draws the edge values of health, free space, iCloud-only photos and the biggest files as stated', async () => {
    const cases = await page.evaluate(() => {
      const keep = { device: state.device, media: state.media };
      const out = {};
      const base = { connected: true, udid: keep.device.udid, name: 'x', summary: { Model: 'iPhone 12 (iPhone13,2)', iOS: '17.4 (build 21E219)' }, disk: { total: 1000e6, data_capacity: 900e6, free: 100e6 } };
      for (const [label, battery] of [['full', '100%'], ['worn', '79%'], ['none', 'unknown']]) {
        state.device = { ...base, summary: { ...base.summary, 'Battery health': battery } };
        renderHealth();
        const ring = document.querySelector('#health .bring').style.background;
        out[label] = [document.querySelector('#health .bringin b').textContent, /rgb\(22, 163, 74\)|rgb\(220, 38, 38\)|rgb\(148, 163, 184\)/.exec(ring)[0],
          Array.from(document.querySelectorAll('#health .badge')).map((b) => b.textContent).filter((t) => t.startsWith('Battery'))];
      }
      for (const [label, free] of [['low', 99e6], ['ten', 100e6]]) {
        state.device = { ...base, disk: { ...base.disk, free } };
        renderCleanup();
        out[label] = document.querySelector('#cleanSummary .small').textContent;
      }
      renderScreen();
      out.pill = document.querySelector('#screen .lpill').textContent;
      out.head = document.getElementById('devhead').textContent;
      const largest = Array.from({ length: 14 }, (_, i) => ({ name: `IMG_${i}.JPG`, path: `/DCIM/10${i % 2}APPLE/IMG_${i}.JPG`, size: 1e6 * (20 - i), kind: i % 3 ? 'photo' : 'video' }));
      for (const [label, cloud] of [['c20', 20], ['c21', 21]]) {
        state.media = { status: 'ready', data: { photos: 900, videos: 100, photo_bytes: 2e9, video_bytes: 1e9, other_bytes: 0, library_total: 1021, cloud_only: cloud, largest } };
        renderMedia();
        out[label] = !!document.querySelector('#mediaStats .cloudnote');
      }
      renderCleanup();
      out.rows = document.querySelectorAll('#bigFiles .brow').length;
      out.foot = document.querySelector('#bigFiles .bfoot span').textContent;
      out.tags = Array.from(document.querySelectorAll('#bigFiles .ftag')).slice(0, 2).map((t) => t.textContent);
      state.device = keep.device;
      state.media = keep.media;
      return out;
    });
    assert.deepEqual(cases.full, ['100%', 'rgb(22, 163, 74)', []]);
    assert.deepEqual(cases.worn, ['79%', 'rgb(220, 38, 38)', ['Battery service recommended']]);
    assert.deepEqual(cases.none, ['--', 'rgb(148, 163, 184)', []]);
    assert.match(cases.low, /^Very low/);
    assert.equal(cases.ten, 'Healthy amount of free space.');
    assert.equal(cases.pill, 'iPhone 12');
    assert.equal(cases.head, 'x · iOS 17.4');
    assert.deepEqual([cases.c20, cases.c21], [false, true]);
    assert.equal(cases.rows, 12);
    assert.equal(cases.foot, 'Top 12 of 1,000 files · 3.0 GB in total');
    assert.deepEqual(cases.tags, ['VIDEO', 'PHOTO']);
    await page.evaluate(() => refreshDevice(1));
  });

  it('warns while a second iPhone is plugged in, and stops warning when it is gone', async () => {
    const second = path.join(phones, 'phone2');
    fs.cpSync(phone, second, { recursive: true });
    const udid = '00008101-000A11CE0B0B0B0B';
    writeJson(path.join(second, 'device.json'), { ...readJson(path.join(second, 'device.json')), udid });
    writeJson(path.join(second, 'lockdown.json'), { ...readJson(path.join(second, 'lockdown.json')), UniqueDeviceID: udid });
    try {
      await page.evaluate(() => refreshDevice(1));
      await page.waitForSelector('#twoPhones:not([hidden])');
      assert.match(await page.textContent('#twoPhones'), /^2 iPhones are plugged in\./);
      assert.deepEqual(await layoutProblems(page, '#view-home'), []);
      await page.screenshot({ path: artifact('home-two-phones-1280x800.png') });
    } finally {
      fs.rmSync(second, { recursive: true, force: true });
    }
    await page.evaluate(() => refreshDevice(1));
    await page.waitForSelector('#twoPhones', { state: 'hidden' });
  });

  it('shows the no-phone state at the first poll after unplugging, and the phone again when it is back', async () => {
    const away = path.join(tempDir('kv-unplugged-'), 'phone1');
    await page.waitForFunction((n) => document.getElementById('devhead').textContent.includes(n), LONG_NAME);
    const polls = [];
    const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/device') polls.push(r.url()); };
    // Unplugged right after a regular poll (a forced read restarts the service's 8 s).
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/device' && new URL(r.url()).search === '', { timeout: 15000 });
    fs.renameSync(phone, away);
    page.on('request', onRequest);
    try {
      await page.waitForFunction(() => document.getElementById('devhead').textContent === 'No iPhone connected', null, { timeout: 30000 });
      assert.deepEqual(polls.map((u) => new URL(u).search), [''], 'the first regular poll shows it');
      assert.equal(await page.textContent('#health'), 'Connect an iPhone to see its health.');
      assert.equal(await page.textContent('#legend'), 'No device');
      assert.match(await page.textContent('#screen'), /Connect an iPhone\s*unlock it and tap Trust/);
      await page.screenshot({ path: artifact('home-no-phone-1280x800.png') });
    } finally {
      page.off('request', onRequest);
      fs.renameSync(away, phone);
    }
    await page.click('#refreshBtn');
    await page.waitForFunction((n) => document.getElementById('devhead').textContent.includes(n), LONG_NAME, { timeout: 30000 });
  });

  it('shows a phone in Recovery mode with its model and offers the way out of it', async () => {
    sim('set-mode', phone, 'recovery');
    try {
      // As the next poll would (Refresh would also re-read the statistics, which fail on a
      // phone in Recovery mode and stay failed until the next Refresh).
      await page.evaluate(() => refreshDevice(1));
      await page.waitForFunction(() => /Recovery mode/.test(document.getElementById('devhead').textContent), null, { timeout: 30000 });
      const dev = await get('/api/device');
      assert.equal(dev.recovery.mode, 'Recovery');
      assert.equal(await page.textContent('#devhead'), `${dev.recovery.model} · Recovery mode`);
      assert.match(await page.textContent('#screen'), new RegExp(`Recovery mode\\s*${dev.recovery.model.replace(/[()]/g, '.')}`));
      assert.equal(await page.textContent('#health'), 'The iPhone is in Recovery mode - open Tools to get it out or repair iOS.');
      assert.equal(await page.textContent('#legend'), 'No device');
      await lookAtSizes(page, 'home-recovery', '#view-home');
      // The button starts the way out of Recovery mode, and is off while that runs.
      await runTask(page, 'sysexit', async () => {
        await page.click('#screen .recexit');
        await page.waitForFunction(() => document.getElementById('dtitle').textContent === state.actions.sysexit.label);
      });
    } finally {
      sim('set-mode', phone, 'normal');
    }
    await page.evaluate(() => closeDrawer());
    await page.click('#refreshBtn');
    await page.waitForFunction((n) => document.getElementById('devhead').textContent.includes(n), LONG_NAME, { timeout: 30000 });
  });

  it('Clean Up removes the ticked app after the typed confirmation, and no other app', async () => {
    const before = Object.keys(readJson(path.join(phone, 'apps.json')));
    await page.click('nav.side .nav[data-view="apps"]');
    await page.waitForSelector('#appsBox tbody tr', { timeout: 30000 }).catch(async (e) => {
      throw new Error(`${e.message}\napp box: ${await page.textContent('#appsBox')}\nstate.apps: ${await page.evaluate(() => JSON.stringify(state.apps))}`);
    });
    const apps = (await get('/api/stats/apps')).data;
    assert.deepEqual(await page.$$eval('#appsBox .atext b', (els) => els.map((e) => e.textContent)), apps.map((a) => a.name));
    const victim = apps[1];
    await page.check('#appsBox tbody tr:nth-child(2) input');
    assert.equal(await page.textContent('#selInfo'), await page.evaluate((n) => `1 selected · frees about ${fmtBytes(n)}`, victim.total_bytes));
    await lookAtSizes(page, 'cleanup', '#view-apps');
    await page.click('#removeApps');
    await page.waitForSelector('#confirmModal:not([hidden])');
    assert.match(await page.textContent('#confirmText'), new RegExp(`1 app\\(s\\).*${victim.name}`));
    await page.fill('#confirmInput', 'delete');
    await page.click('#confirmBtn');
    assert.equal(await page.isVisible('#confirmModal'), true, 'a lower-case word is refused');
    await page.fill('#confirmInput', 'DELETE');
    assert.match(await runTask(page, 'uninstall', () => page.click('#confirmBtn')), /^Finished ✔/);
    const after = Object.keys(readJson(path.join(phone, 'apps.json')));
    assert.deepEqual(after, before.filter((b) => b !== victim.bundle));
    await page.waitForFunction((name) => state.apps.status === 'ready' && document.querySelector('#appsBox tbody') &&
      !Array.from(document.querySelectorAll('#appsBox .atext b')).some((e) => e.textContent === name), victim.name, { timeout: 30000 });
    assert.equal(await page.evaluate(() => Object.keys(state.selectedApps).length), 0);
    await page.evaluate(() => closeDrawer());
  });

  it('the duplicate finder removes the duplicate contacts it showed and left ticked, and only those', async () => {
    const dialogs = recordDialogs(page, (d) => (d.type() === 'prompt' ? /Type exactly: (.*)$/.exec(d.message())[1] : true));
    await page.click('nav.side .nav[data-view="tools"]');
    await page.click('#scanDupContacts');
    await page.waitForSelector('#dupContacts .dupgroup');
    const scan = await page.evaluate(() => state.duplicateContactsScan);
    assert.match(scan, /^[0-9a-f]{32}$/);
    const names = await page.$$eval('#dupContacts .duptext b', (els) => els.map((e) => e.textContent));
    assert.ok(names.includes(ARABIC.join(' ')) && names.includes(EMOJI.join(' ')), names.join(', '));
    // Every group's first contact is kept and cannot be ticked; the rest start ticked.
    const rows = await page.$$eval('#dupContacts .dupgroup', (gs) => gs.map((g) => Array.from(g.querySelectorAll('input')).map((i) => [i.dataset.cid, i.disabled, i.checked])));
    for (const g of rows) {
      assert.deepEqual(g[0].slice(1), [true, false]);
      for (const r of g.slice(1)) assert.deepEqual(r.slice(1), [false, true]);
    }
    await lookAtSizes(page, 'duplicates', '#view-tools');
    // The technician leaves one duplicate in place.
    const spared = rows[0][1][0];
    await page.uncheck(`#dupContacts input[data-cid="${spared}"]`);
    const removed = rows.flatMap((g) => g.slice(1).map((r) => r[0])).filter((id) => id !== spared);
    const before = contactIds(phone);
    await page.click('#dupContacts .dupremove');
    await page.waitForFunction(() => document.getElementById('toast').textContent.endsWith('duplicate contact(s) removed.'));
    assert.equal(await page.textContent('#toast'), `${removed.length} duplicate contact(s) removed.`);
    assert.deepEqual(dialogs, [
      `Permanently remove ${removed.length} selected duplicate contact(s) from the connected iPhone? The first contact in each group stays.`,
      `Type exactly: REMOVE ${removed.length} CONTACTS`]);
    assert.deepEqual(contactIds(phone), before.filter((id) => !removed.includes(id)));
    // The scan runs again and finds only the group with the spared contact.
    await page.waitForFunction((s) => state.duplicateContactsScan !== s && !document.querySelector('#dupContacts .ring-spin'), scan);
    assert.deepEqual(await page.$$eval('#dupContacts input', (els) => els.map((e) => e.dataset.cid)), [rows[0][0][0], spared]);
    page.removeAllListeners('dialog');
  });

  it('the duplicate finder deletes the ticked copies of a photo and keeps the first one', async () => {
    const dcim = path.join(phone, 'media', 'DCIM', '100APPLE');
    const original = fs.readdirSync(dcim).filter((f) => /^IMG_\d+\.JPG$/.test(f)).sort()[0];
    for (const copy of ['IMG_8801.JPG', 'IMG_8802.JPG']) fs.copyFileSync(path.join(dcim, original), path.join(dcim, copy));
    recordDialogs(page, (d) => (d.type() === 'prompt' ? /Type exactly: (.*)$/.exec(d.message())[1] : true));
    await page.click('#scanDupPhotos');
    await page.waitForSelector('#dupPhotos .dupgroup');
    const group = await page.$$eval('#dupPhotos .dupgroup .duprow', (els) => els.map((e) => e.textContent));
    assert.equal(group.length, 3);
    assert.match(group[0], / · keep$/);
    await page.click('#dupPhotos .duplist');
    const list = await page.textContent('#dupPhotos .duppre');
    assert.equal(list.split('\n').length, 2);
    await page.screenshot({ path: artifact('duplicates-photos-1280x800.png') });
    const files = () => fs.readdirSync(dcim).filter((f) => f === original || /^IMG_880\d\.JPG$/.test(f)).sort();
    const kept = /^(\S+) · /.exec(group[0])[1];
    await page.click('#dupPhotos .dupdelete');
    await page.waitForFunction(() => /file\(s\) deleted/.test(document.getElementById('toast').textContent));
    assert.deepEqual(files(), [kept]);
    await page.waitForFunction(() => /No exact duplicates found/.test(document.getElementById('dupPhotos').textContent));
    page.removeAllListeners('dialog');
  });

  it('reads the backup\'s progress lines into the Scan banner and refuses a scan without a job number', async () => {
    const steps = await page.evaluate(() => {
      const run = (lines) => { scanOnLines(lines); return [Math.round(MG.scan.percent * 1000) / 1000, MG.scan.text, MG.scan.problem || '']; };
      MG.scan = { state: 'running', percent: 1, text: '' };
      MG.wantOpen = true;
      const out = [run(['[=====     ] 57.5% (12 MB)']), run(['10%']), run(['Copying 1234% done']), run(['150%']),
        run(['On the iPhone: if asked, enter the passcode to allow the backup.']),
        run(['This phone ALREADY has a backup password set (by the owner).']),
        run(['NOT ENOUGH SPACE: the iPhone asked for 5 GB free, but this drive needs more space'])];
      MG.wantOpen = false;
      out.push(run(['99%']));
      MG.scan = null;
      mgScanRender();
      return out;
    });
    const copying = (n) => `Copying the iPhone's data securely - ${n}%`;
    assert.deepEqual(steps, [
      [53.025, copying(58), ''],
      [53.025, copying(10), ''],
      [53.025, copying(10), ''],
      [90, copying(100), ''],
      [90, 'Enter the passcode on the iPhone to allow the scan', ''],
      [90, 'Enter the passcode on the iPhone to allow the scan', 'This iPhone has a backup password set by its owner. Type it in BACKUP PASSWORD at the top, then press Scan again.'],
      [90, 'Enter the passcode on the iPhone to allow the scan', 'Not enough free space on this computer for the scan - choose a drive in SAVE TO, or free some space.'],
      [90, 'Enter the passcode on the iPhone to allow the scan', 'Not enough free space on this computer for the scan - choose a drive in SAVE TO, or free some space.'],
    ]);
    // After the copy the banner follows Manage's session: its opening steps, then its failure;
    // Manage's head gives way to the banner only while the scan runs.
    const follow = await page.evaluate(() => {
      const look = () => [MG.scan.state, Math.round(MG.scan.percent || 0), MG.scan.text,
        document.getElementById('view-manage').classList.contains('scanning')];
      MG.scan = { state: 'running', percent: 40, text: '' };
      const out = [];
      for (const s of [{ status: 'loading', step: 'Reading messages…' }, { status: 'loading' },
        { status: 'error', error: 'The backup password is wrong.' }]) {
        runHooks('manage', s);
        out.push(look());
      }
      MG.scan = null;
      mgScanRender();
      out.push(document.getElementById('view-manage').classList.contains('scanning'));
      return out;
    });
    assert.deepEqual(follow, [['running', 92, 'Reading messages…', true], ['running', 92, 'Reading messages…', true],
      ['error', 0, 'The backup password is wrong.', false], false]);
    await page.click('nav.side .nav[data-view="home"]');
    await page.fill('#job', '');
    await page.click('#scanBtn');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Enter a job number first.');
    assert.equal(await page.evaluate(() => state.task), '');
    assert.equal(await page.evaluate(() => visibleView()), 'home');
  });

  it('a scan of a phone with its owner\'s backup password stops with the password advice', async () => {
    // The scans copy the phone: a backup starts only with 1.3 times the phone's used storage
    // free here, and a shop phone's 30-56 GB is more than a test machine shared with other
    // work can be counted on to have free. The refusal itself is read from its line above.
    reportUsed(phone, 3e9);
    spawnSync(SIM, ['set-backup-password', phone], { input: 'owners-secret\n', encoding: 'utf8' });
    try {
      await page.fill('#job', 'J-2001');
      await page.fill('#password', '');
      await page.click('#scanBtn');
      await page.waitForFunction(() => MG.scan && MG.scan.state === 'error', null, { timeout: 60000 });
      assert.equal(await page.textContent('#mgScan .sstep'),
        'This iPhone has a backup password set by its owner. Type it in BACKUP PASSWORD at the top, then press Scan again.');
      assert.equal(await page.isHidden('#drawer'), true, 'the scan keeps the Activity drawer closed');
      assert.equal(await page.textContent('#mgBody'), '', 'the stopped scan takes its waiting text out of the body');
      assert.equal(await page.isVisible('#mgHead'), true);
      await page.screenshot({ path: artifact('scan-owner-password-1280x800.png') });
      await page.click('#scanCloseBtn');
      assert.equal(await page.isHidden('#mgScan'), true);
    } finally {
      sim('clear-backup-password', phone);
    }
  });

  it('Scan iPhone from Home ends in Manage with every count equal to the phone\'s databases', async () => {
    await page.click('nav.side .nav[data-view="home"]');
    await page.fill('#job', 'J-2002');
    await page.fill('#password', 'shop-pass-1');
    await page.click('#scanBtn');
    assert.equal(await page.evaluate(() => visibleView()), 'manage');
    await page.waitForFunction(() => /^Scanning iPhone .*… \d+%$/.test((document.querySelector('#mgScan .stitle') || {}).textContent || ''));
    await page.screenshot({ path: artifact('scan-starting-1280x800.png') });
    const seen = [];
    await page.exposeFunction('scanSeen', (b) => seen.push(b));
    await page.evaluate(() => {
      const draw = mgScanRender;
      mgScanRender = () => { window.scanSeen(JSON.stringify(MG.scan)); draw(); };
    });
    await page.waitForFunction(() => MG.scan && MG.scan.state !== 'running', null, { timeout: 120000 });
    // The bar only moved forward: the copy's lines up to 90%, then the opening steps from 92%.
    const pcts = seen.map((b) => JSON.parse(b)).filter((b) => b && b.state === 'running').map((b) => b.percent);
    assert.ok(pcts.some((p) => p > 3 && p <= 90) && pcts.some((p) => p >= 92), pcts.join(' '));
    assert.deepEqual(pcts, [...pcts].sort((x, y) => x - y));
    assert.equal(await page.textContent('#mgScan .stitle'), 'Scan complete ✓');
    await page.screenshot({ path: artifact('scan-complete-1280x800.png') });
    assert.equal(await page.isHidden('#drawer'), true);
    const s = await get('/api/manage/status');
    assert.equal(s.status, 'ready');
    assert.equal(s.job, 'J-2002');
    const want = phoneCounts(phone);
    const c = s.counts;
    assert.deepEqual({ photos: c.photos, videos: c.videos, contacts: c.contacts, chats: c.chats, whatsapp: c.whatsapp,
      notes: c.extras.notes, calls: c.extras.calls }, want);
    assert.ok(Object.values(want).every((n) => n > 0), JSON.stringify(want));
    // The category list shows those counts, and every other category's count as the session read it.
    const side = Object.fromEntries(await page.$$eval('#mgSide .mgcat', (els) => els.map((e) => [e.dataset.cat, e.querySelector('.mgcat-n').textContent])));
    const n = (v) => Number(v).toLocaleString('en-GB');
    const userApps = Object.values(readJson(path.join(phone, 'apps.json'))).filter((a) => a.ApplicationType === 'User').length;
    const expected = {
      photos: n(want.photos + want.videos), messages: n(want.chats), whatsapp: n(want.whatsapp), contacts: n(want.contacts),
      'x:notes': n(want.notes), 'x:calls': n(want.calls), apps: n(userApps),
      recovered: n(c.deleted_photos + c.deleted_messages + c.fragments + c.deleted_extras),
    };
    for (const k of ['voicemail', 'memos', 'calendar', 'reminders', 'bookmarks', 'history']) expected['x:' + k] = n(c.extras[k]);
    assert.deepEqual(side, expected);
    // The banner goes by itself a while after the scan completed.
    await page.waitForFunction(() => !MG.scan, null, { timeout: 12000 });
    // How the running banner looks at each size, with a long step text.
    await page.evaluate(() => {
      MG.scan = { state: 'running', percent: 57, text: "Copying the iPhone's data securely - 62%" };
      mgScanRender();
    });
    assert.equal(await page.isHidden('#mgHead'), true, 'the running banner stands in for the head');
    await lookAtSizes(page, 'scan-running', '#view-manage');
    await page.evaluate(() => { MG.scan = null; mgScanRender(); });
    assert.equal(await page.isHidden('#mgScan'), true);
    assert.equal(await page.isVisible('#mgHead'), true);
    assert.deepEqual(problems.filter((p) => !/wallpaper/.test(p)), []);
  });
});
