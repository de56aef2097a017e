'use strict';
// The page in Chromium against the real service: navigation, formats, private mode,
// starting actions from cards and Quick Access, the typed confirmation, the Activity
// drawer and its Stop button.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { EXE, artifact, makePhones, startKelvarn, launchChromium, openPage } = require('./support');

const VIEWS = [
  ['Home', 'home', null],
  ['Manage', 'manage', 'Manage'],
  ['Data Recovery', 'recovery', 'Data Recovery'],
  ['Backup & Restore', 'backup', 'Backup & Restore'],
  ['Messages & Data', 'data', 'Messages & Data'],
  ['Clean Up', 'apps', 'Clean Up Storage'],
  ['Report', 'report', 'Customer Report'],
  ['WhatsApp Transfer', 'wat', 'WhatsApp Transfer'],
  ['Storage', 'storage', 'Storage'],
  ['Tools', 'tools', 'Repair & Diagnostics'],
  ['Help', 'help', 'Help & Support'],
];

// Everything a page said through dialogs, answered by `answer(message)` (true: OK).
function recordDialogs(page, answer = () => true) {
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push(d.message());
    if (answer(d.message())) await d.accept(); else await d.dismiss();
  });
  return seen;
}

async function toastText(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && el.textContent === t;
  }, text, { timeout: 15000 });
}

async function waitForEnd(page) {
  await page.waitForFunction(() => !state.task && /^(Finished ✔|Stopped ✘) \d+:\d\d$/.test(document.getElementById('dstatus').textContent),
    null, { timeout: 60000 });
  return page.textContent('#dstatus');
}

async function clickNav(page, caption) {
  await page.locator('nav.side .nav', { hasText: new RegExp('^' + caption.replace(/[&]/g, '.').replace(/ /g, '\\s*') + '$') }).click();
}

describe('the page in Chromium', () => {
  let phones;
  let app;
  let browser;

  before(async () => {
    phones = makePhones(1);
    app = await startKelvarn({ phones });
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('loads with no console or script error and carries a working token', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.waitForTimeout(1500);
    const html = await (await fetch(app.url + '/')).text();
    assert.ok(!html.includes('__BRV_TOKEN__'), 'the token placeholder was replaced');
    assert.deepEqual(await page.evaluate(() => api('/api/cancel', {})), { ok: false });
    assert.deepEqual(problems, []);
    await page.screenshot({ path: artifact('home.png') });
    await page.close();
  });

  it('shows each view from its sidebar button, highlights the button and keeps lastView', async () => {
    const { page } = await openPage(browser, app.url);
    await page.fill('#job', 'J100');
    await page.dispatchEvent('#job', 'change');
    for (const [caption, view, title] of VIEWS) {
      await page.evaluate(() => { document.getElementById('selbar').hidden = false; });
      await clickNav(page, caption);
      // On Manage the bar is Manage's own: drawn for an open backup, hidden without one.
      assert.equal(await page.evaluate(() => document.getElementById('selbar').hidden), view !== 'manage' || !(await page.evaluate(() => mgReady())),
        'the Manage selection bar shows on Manage only');
      const shown = await page.evaluate(() => Array.from(document.querySelectorAll('.view.on')).map((v) => v.id));
      assert.deepEqual(shown, ['view-' + view], caption);
      const lit = await page.evaluate(() => Array.from(document.querySelectorAll('.nav.on[data-view]')).map((b) => b.dataset.view));
      assert.deepEqual(lit, [view], caption);
      if (title) assert.equal(await page.textContent(`#view-${view} .vtitle`), title);
      assert.equal(await page.evaluate(() => state.lastView), view === 'help' ? 'tools' : view);
      if (view === 'backup' || view === 'tools') {
        await page.waitForTimeout(300);
        await page.screenshot({ path: artifact(view === 'backup' ? 'backup-restore.png' : 'tools.png') });
      }
    }
    // The Backup & Restore view lists the job's files, and the dot says the job has no backup yet.
    await clickNav(page, 'Backup & Restore');
    await page.waitForFunction(() => /Nothing saved for job J100 yet\./.test(document.getElementById('files-backup').textContent));
    assert.equal(await page.isVisible('#dotBackup'), true);
    await page.fill('#job', '');
    await page.dispatchEvent('#job', 'change');
    await page.waitForFunction(() => document.getElementById('files-backup').textContent === 'Enter a job number to see its files.');
    assert.equal(await page.isVisible('#dotBackup'), false);
    await page.close();
  });

  it('formats sizes, counts and dates the en-GB way and escapes HTML', async () => {
    const { page } = await openPage(browser, app.url);
    const cases = [
      ['fmtBytes', 0, '0 GB'], ['fmtBytes', undefined, '0 GB'], ['fmtBytes', 'lots', '0 GB'],
      ['fmtBytes', 1, '1 KB'], ['fmtBytes', 999, '1 KB'], ['fmtBytes', 4.4e6, '4 MB'],
      ['fmtBytes', 1.5e9, '1.5 GB'], ['fmtBytes', 64e9, '64.0 GB'], ['fmtBytes', 120e9, '120 GB'], ['fmtBytes', 128e9, '128 GB'],
      ['fmtNum', 12345, '12,345'], ['fmtNum', undefined, '0'], ['fmtNum', 1234567, '1,234,567'],
      ['ukDate', '', ''], ['ukDate', 'last Tuesday', 'last Tuesday'],
      ['ukDate', '2024-03-05T14:07:00', '05 Mar, 14:07'], ['ukDate', '2023-12-25T00:05:59', '25 Dec, 00:05'],
      ['esc', `<a href="x">'&`, '&lt;a href=&quot;x&quot;&gt;&#39;&amp;'], ['esc', undefined, ''],
      ['fmtElapsed', 187, '3:07'], ['fmtElapsed', 5, '0:05'],
    ];
    const got = await page.evaluate((list) => list.map(([fn, arg]) => window[fn](arg)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
    await page.close();
  });

  it('turns failed answers into the text to show', async () => {
    const { page } = await openPage(browser, app.url);
    await page.route('**/api/test-plain-500', (r) => r.fulfill({ status: 500, contentType: 'text/plain', body: 'boom' }));
    await page.route('**/api/test-detail', (r) => r.fulfill({ status: 409, contentType: 'application/json', body: '{"detail":"Busy now"}' }));
    await page.route('**/api/test-both', (r) => r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"Say this","detail":"not this"}' }));
    const messages = await page.evaluate(async () => {
      const out = [];
      for (const p of ['/api/test-plain-500', '/api/test-detail', '/api/test-both', '/api/task/0000000000']) {
        try { await api(p); out.push('no failure'); } catch (e) { out.push(e.message); }
      }
      return out;
    });
    assert.deepEqual(messages, ['HTTP 500', 'Busy now', 'Say this', 'Not Found']);
    await page.close();
  });

  it('blurs the marked elements in private mode and only then', async () => {
    const { page } = await openPage(browser, app.url);
    await page.evaluate(() => {
      const el = document.createElement('span');
      el.id = 'probe'; el.className = 'private'; el.textContent = 'Jane Doe';
      document.getElementById('view-home').appendChild(el);
    });
    const look = () => page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('probe'));
      return [s.filter, s.userSelect, state.privateMode];
    });
    assert.deepEqual(await look(), ['none', 'auto', false]);
    await page.click('button[title="Hide personal details"]');
    assert.deepEqual(await look(), ['blur(7px)', 'none', true]);
    await page.click('button[title="Hide personal details"]');
    assert.deepEqual(await look(), ['none', 'auto', false]);
    await page.close();
  });

  it('runs the device check from Quick Access to the end in the Activity drawer', async () => {
    const { page } = await openPage(browser, app.url);
    // The phone is connected: the check starts without a question.
    await page.waitForFunction(() => deviceConnected(), null, { timeout: 15000 });
    const dialogs = recordDialogs(page);
    await page.locator('#quick .qitem', { hasText: 'Device check' }).click();
    assert.deepEqual(dialogs, []);
    await page.waitForSelector('#drawer:not([hidden])');
    assert.equal(await page.textContent('#dtitle'), 'Device check');
    assert.match(await page.textContent('#dstatus'), /^Running \d+:\d\d$/);
    assert.equal(await page.isVisible('#stopBtn'), true);
    const status = await waitForEnd(page);
    assert.match(status, /^Finished ✔ \d+:\d\d$/, await page.textContent('#dlog'));
    assert.ok((await page.textContent('#dlog')).trim().split('\n').length > 3, 'the report lines arrived');
    await toastText(page, 'Device check - finished ✔');
    assert.equal(await page.isVisible('#stopBtn'), false);
    assert.equal(await page.evaluate(() => state.busy), false);
    await page.screenshot({ path: artifact('drawer.png') });
    await page.click('#drawer button[title="Minimise"]');
    assert.equal(await page.isVisible('#dlog'), false);
    await page.click('#navActivity');
    assert.equal(await page.isVisible('#drawer'), false);
    await page.click('#navActivity');
    assert.equal(await page.isVisible('#dlog'), true, 'opening clears the minimised state');
    await page.close();
  });

  it('loads the save locations at start and checks for updates 4 s after load', async () => {
    const { page } = await openPage(browser, app.url);
    const asked = [];
    page.on('request', (r) => asked.push([Date.now(), new URL(r.url()).pathname]));
    const loaded = Date.now();
    await page.reload();
    await page.waitForFunction(() => /^This computer · .+ free$/.test(document.querySelector('#dest option').textContent),
      null, { timeout: 10000 });
    await page.waitForTimeout(5000);
    const paths = asked.map(([, p]) => p);
    assert.ok(paths.includes('/api/locations'), paths.join(' '));
    const updates = asked.filter(([, p]) => p === '/api/update');
    assert.equal(updates.length, 1, paths.join(' '));
    assert.ok(updates[0][0] - loaded >= 3900, 'the update check waits 4 s');
    // No newer release is known here: no update bar.
    assert.equal(await page.$('#updateBar'), null);
    await page.close();
  });

  it('asks before starting a phone job with no iPhone, and starts nothing on cancel', async () => {
    const parked = path.join(path.dirname(phones), path.basename(phones) + '-unplugged');
    fs.renameSync(phones, parked);
    fs.mkdirSync(phones);
    try {
      const { page } = await openPage(browser, app.url);
      await page.evaluate(() => refreshDevice(1));
      const dialogs = recordDialogs(page, () => false);
      await page.locator('#quick .qitem', { hasText: 'Device check' }).click();
      assert.deepEqual(dialogs, ['No iPhone detected. Start anyway?']);
      await page.waitForTimeout(400);
      assert.equal(await page.isVisible('#drawer'), false);
      assert.equal(await page.evaluate(() => state.task), '');
      await page.close();
    } finally {
      fs.rmSync(phones, { recursive: true });
      fs.renameSync(parked, phones);
    }
  });

  it('checks the job number before anything else', async () => {
    const { page } = await openPage(browser, app.url);
    const dialogs = recordDialogs(page);
    await page.fill('#job', '   ');
    await page.click('#homePhotos');
    await toastText(page, 'Enter a job number first.');
    assert.deepEqual(dialogs, []);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'job');
    await page.close();
  });

  it('fills every last-result line, the Home card and the file lists from the job summary', async () => {
    const { page } = await openPage(browser, app.url);
    const folder = '/shops/Kelvarn/backups/J55_20240305_1407';
    const summary = {
      backup: { folder, data: { success: true, date: '2024-03-05T14:07:00', size_bytes: 64e9, encrypted: true, password_verified: false } },
      cloud: { folder, data: { label: 'Google Drive', bytes: 63.5e9, uploaded: '2024-03-05T15:10:00', local_removed: true } },
      restore: { folder, data: { success: false, date: '2024-03-06T09:00:00', target: { model: 'iPhone 15' } } },
      contacts: { folder: '/x/J55_contacts', open: '/x/J55_contacts', data: { contacts: 1234, date: '2024-03-05T16:00:00' } },
      messages: { folder: '/x/J55_messages', open: '/x/J55_messages/index.html', data: { conversations: 12, messages: 3456 } },
      whatsapp: { folder: '/x/J55_wa', open: '/x/J55_wa/WhatsApp/index.html', data: { apps: [{ chats: 3, messages: 40 }, { chats: 2, messages: 7 }] } },
      panics: { folder: '/x/p', open: '/x/p/index.html', data: { count: 2, top_cause: 'Battery', date: '2024-03-05T10:00:00' } },
      photos: { folder: '/x/J55_20240305', data: { files_copied: 98, files_on_phone: 100, total_bytes: 4.4e6 } },
      reports: [{ name: 'Report_J55_2.pdf', path: '/r/Report_J55_2.pdf' }, { name: 'Report_J55_1.pdf', path: '/r/Report_J55_1.pdf' }],
    };
    await page.route('**/api/jobsummary?job=J55', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(summary) }));
    await page.route('**/api/jobsummary?job=J56', (r) => r.fulfill({ status: 500, body: 'down' }));
    await page.fill('#job', 'J55');
    await page.dispatchEvent('#job', 'change');
    await page.waitForFunction(() => state.summary && state.summary.backup);
    const lines = await page.evaluate(() => Object.fromEntries(['backup', 'cloudup', 'restore', 'contacts', 'messages', 'whatsapp', 'panics', 'photos', 'report']
      .map((id) => { const el = document.getElementById('last_' + id); return [id, el ? el.querySelector('.lasttext') ? el.querySelector('.lasttext').textContent : el.textContent : null]; })));
    assert.deepEqual(lines, {
      backup: '✔ 05 Mar, 14:07 · 64.0 GB · encrypted · in Google Drive only · password mismatch',
      cloudup: '✔ Google Drive · 63.5 GB · 05 Mar, 15:10 · removed from computer',
      restore: '✘ 06 Mar, 09:00 → iPhone 15 (full)',
      contacts: '✔ 1,234 contacts · 05 Mar, 16:00',
      messages: '✔ 12 chats · 3,456 messages',
      whatsapp: '✔ 3 chats · 40 messages + 2 chats · 7 messages',
      panics: '⚠ 2 panic(s) · most likely: Battery · 05 Mar, 10:00',
      photos: '✔ 98 of 100 files · 4 MB',
      report: '✔ 2 report(s) - latest Report_J55_2.pdf',
    });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#last_backup b.bad')).color), 'rgb(220, 38, 38)');
    assert.equal(await page.locator('#last_backup button', { hasText: 'Open' }).count(), 1);
    assert.equal(await page.locator('#last_restore button').count(), 0);
    assert.equal(await page.textContent('#homeLastBackup'), 'Last backup: 05 Mar, 14:07 (Google Drive)');
    assert.deepEqual(await page.evaluate(() => ['homeMessages', 'homeContacts', 'homeWhatsapp'].map((id) => document.getElementById(id).textContent)),
      ['12 chats', '1,234 contacts', '5 chats']);
    assert.equal(await page.isVisible('#dotBackup'), false);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#files-backup .fpath, #files-report .fpath')).map((e) => e.textContent)),
      [folder, folder, 'Report_J55_2.pdf', 'Report_J55_1.pdf']);
    assert.equal(await page.textContent('#files-backup h3'), 'Files for job J55');
    // The service refuses to open a folder outside its roots; the page shows its reason.
    await clickNav(page, 'Backup & Restore');
    await page.locator('#last_backup button').click();
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.notEqual(await page.textContent('#toast'), '');
    // A cloud copy of another backup of the job is not this backup's copy.
    summary.cloud.folder = '/shops/Kelvarn/backups/J55_20240201_0900';
    await page.dispatchEvent('#job', 'change');
    await page.waitForFunction(() => !/Google Drive/.test(document.getElementById('last_backup').textContent));
    assert.equal(await page.textContent('#last_cloudup'), 'Nothing yet for this job.');
    // A failed summary counts as an empty one.
    await page.fill('#job', 'J56');
    await page.dispatchEvent('#job', 'change');
    await page.waitForFunction(() => document.getElementById('last_backup').textContent === 'Nothing yet for this job.');
    assert.equal(await page.textContent('#homeLastBackup'), 'Last backup: none yet');
    assert.equal(await page.isVisible('#dotBackup'), true);
    await page.close();
  });

  it('keeps the customer\'s iCloud password off the screen once started, and reports answers nobody waits for', async () => {
    const { page } = await openPage(browser, app.url);
    await page.fill('#job', 'J9');
    await page.evaluate(() => showView('icloud'));
    await page.fill('#opt_icloudphotos_apple_id', 'customer@example.com');
    await page.fill('#opt_icloudphotos_icloud_password', 'secret-pw');
    await page.click('#card_icloudphotos button[data-action="icloudphotos"]');
    await page.waitForSelector('#drawer:not([hidden])');
    assert.equal(await page.inputValue('#opt_icloudphotos_icloud_password'), '');
    assert.equal(await page.inputValue('#opt_icloudphotos_apple_id'), 'customer@example.com');
    assert.equal(await page.textContent('#dtitle'), 'Download iCloud Photos');
    await waitForEnd(page);
    assert.equal(await page.isVisible('#dinput'), false, 'the answer row goes with the task');
    // With no task waiting, the service's reason is shown and the answer stays for another try.
    await page.evaluate(() => { document.getElementById('dinput').hidden = false; });
    await page.evaluate(() => toast('before'));
    await page.click('#dinput button');
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('#toast'), 'before', 'an empty answer sends nothing');
    await page.fill('#dinputText', '123456');
    await page.press('#dinputText', 'Enter');
    await toastText(page, 'No task is waiting for an answer.');
    assert.equal(await page.inputValue('#dinputText'), '123456');
    await page.close();
  });

  it('makes a confirmed action wait for its word, typed exactly', async () => {
    const { page } = await openPage(browser, app.url);
    recordDialogs(page);
    await page.fill('#job', 'J7');
    await page.fill('#password', 'shop-pass');
    await clickNav(page, 'Backup & Restore');
    const restore = page.locator('#card_restore button[data-action="restore"]');
    assert.equal(await restore.textContent(), 'Restore…');
    await restore.click();
    await page.waitForSelector('#confirmModal:not([hidden])');
    assert.equal(await page.textContent('#confirmTitle'), 'Replace everything on this iPhone?');
    assert.equal(await page.textContent('#confirmWord'), 'WIPE');
    assert.equal(await page.textContent('#confirmBtn'), 'Restore');
    assert.match(await page.textContent('#confirmText'), /^Job J7's backup will be put onto .+\.Mode: Full \(incl\. Apple account\)\.$/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmInput');
    await page.fill('#confirmInput', 'wipe');
    await page.click('#confirmBtn');
    await toastText(page, 'Type WIPE to continue.');
    assert.equal(await page.isVisible('#confirmModal'), true);
    // The right word reaches the service, whose refusal (no backup for the job) is shown as it is.
    await page.fill('#confirmInput', ' WIPE ');
    await page.click('#confirmBtn');
    assert.equal(await page.isVisible('#confirmModal'), false);
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('No backup for job J7 yet.'));
    assert.equal(await page.evaluate(() => state.task), '');
    // Cancel drops the pending start.
    await restore.click();
    await page.click('#confirmModal button:has-text("Cancel")');
    assert.equal(await page.evaluate(() => state.pending), null);
    await page.close();
  });
});

// A tool that changes the phone waits for the phone folder's lock; holding that lock
// keeps a real task running for as long as the test needs.
function holdPhoneLock(phoneDir) {
  const holder = spawn('flock', ['-x', path.join(phoneDir, '.lock'), '-c', 'echo locked; exec sleep 300'],
    { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    holder.stdout.once('data', () => resolve(() => { try { process.kill(-holder.pid, 'SIGKILL'); } catch (e) { /* gone */ } }));
    holder.once('error', reject);
  });
}

function toolInBuild(tool) {
  const r = spawnSync(EXE, ['--run', tool, '--help'], { env: { ...process.env, BRV_TICKET: 'probe' }, encoding: 'utf8' });
  return !/is not part of this build yet/.test(r.stdout);
}

describe('a running task in the Activity drawer', () => {
  let phones;
  let app;
  let browser;

  before(async () => {
    phones = makePhones(1);
    app = await startKelvarn({ phones });
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('refuses a second start with the service\'s text and ends with "Stopped ✘" on Stop', async (t) => {
    if (!toolInBuild('storage_cleanup')) { t.skip('the app removal tool is not in this build'); return; }
    const phone = path.join(phones, 'phone1');
    const apps = JSON.parse(fs.readFileSync(path.join(phone, 'apps.json'), 'utf8'));
    const bundle = Object.keys(apps).find((b) => (apps[b].ApplicationType || 'User') === 'User');
    assert.ok(bundle, 'the generated phone has a user app');
    const release = await holdPhoneLock(phone);
    try {
      const { page } = await openPage(browser, app.url);
      const dialogs = recordDialogs(page);
      await page.evaluate((b) => { state.selectedApps = { [b]: { bundle: b, name: 'Probe app', total_bytes: 5e6 } }; }, bundle);
      await page.evaluate(() => startAction('uninstall'));
      await page.waitForSelector('#confirmModal:not([hidden])');
      assert.match(await page.textContent('#confirmText'), /^1 app\(s\) · 5 MBProbe app/);
      await page.fill('#confirmInput', 'DELETE');
      await page.click('#confirmBtn');
      await page.waitForSelector('#drawer:not([hidden])');
      await page.waitForTimeout(1500);
      assert.match(await page.textContent('#dstatus'), /^Running \d+:\d\d$/);
      assert.equal(await page.evaluate(() => state.busy), true);
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('button[data-action]')).filter((b) => !b.disabled).length), 0,
        'every action button is disabled while the task runs');

      // A second window knows nothing of the task; the service refuses its start.
      const other = await openPage(browser, app.url);
      recordDialogs(other.page);
      await other.page.locator('#quick .qitem', { hasText: 'Device check' }).click();
      await toastText(other.page, 'Another task is still running.');
      await other.page.close();

      await page.click('#stopBtn');
      assert.ok(dialogs.includes('Stop the running task?'));
      assert.match(await waitForEnd(page), /^Stopped ✘ \d+:\d\d$/);
      await toastText(page, 'Remove apps - did not finish ✘ (see Activity)');
      assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('button[data-action]')).filter((b) => b.disabled).length), 0);
      await page.close();
    } finally {
      release();
    }
    const after = JSON.parse(fs.readFileSync(path.join(phone, 'apps.json'), 'utf8'));
    assert.ok(after[bundle], 'the stopped removal left the app on the phone');
  });
});

describe('the sidebar and the Activity drawer at the window\'s sizes', () => {
  let app;
  let browser;

  before(async () => {
    app = await startKelvarn();
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('breaks the captions after their first word and keeps every entry, Activity included, on screen', async () => {
    const { page } = await openPage(browser, app.url);
    for (const [width, height] of [[1280, 800], [1100, 720], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(200);
      const captions = await page.evaluate(() => Array.from(document.querySelectorAll('nav.side .nav')).map((b) => {
        const span = b.querySelectorAll('span')[1];
        const range = document.createRange();
        range.selectNodeContents(span);
        const tops = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
        const box = b.getBoundingClientRect();
        return { text: span.innerText, lines: tops.size, top: box.top, bottom: box.bottom };
      }));
      const size = `${width}×${height}`;
      assert.deepEqual(captions.filter((c) => c.lines !== 1).map((c) => c.text),
        ['Data\nRecovery', 'Backup\n& Restore', 'Messages\n& Data', 'WhatsApp\nTransfer'], size);
      assert.ok(captions.every((c) => c.lines <= 2), size);
      const activity = captions[captions.length - 1];
      assert.equal(activity.text, 'Activity');
      assert.ok(activity.bottom <= height, `Activity is on screen at ${size}: its bottom is at ${activity.bottom}`);
      assert.ok(captions.every((c) => c.top >= 0), size);
      await page.screenshot({ path: artifact(`sidebar-${width}x${height}.png`) });
    }
    await page.close();
  });

  it('lets every control of every view be scrolled above the open drawer', async () => {
    const { page } = await openPage(browser, app.url);
    for (const [width, height] of [[1280, 800], [1100, 720]]) {
      await page.setViewportSize({ width, height });
      for (const [caption, view] of VIEWS) {
        await clickNav(page, caption);
        await page.evaluate(() => { if (document.getElementById('drawer').hidden) openDrawer(); });
        await page.waitForTimeout(250);
        // Scrolled to the very bottom, no control that lies in the drawer's columns may
        // still be under it.
        const covered = await page.evaluate((name) => {
          const main = document.getElementById('main');
          main.scrollTop = main.scrollHeight;
          const drawer = document.getElementById('drawer').getBoundingClientRect();
          const out = [];
          for (const el of document.querySelectorAll(`#view-${name} button, #view-${name} input, #view-${name} select, #view-${name} textarea`)) {
            if (!el.offsetParent) continue;
            const r = el.getBoundingClientRect();
            const sideways = r.right > drawer.left && r.left < drawer.right;
            if (sideways && r.bottom > drawer.top) out.push(`${el.tagName} "${(el.textContent || el.id).trim().slice(0, 30)}" ends at ${Math.round(r.bottom)}, drawer starts at ${Math.round(drawer.top)}`);
          }
          return out;
        }, view);
        assert.deepEqual(covered, [], `${caption} at ${width}×${height}`);
        if (view === 'backup' || view === 'home') await page.screenshot({ path: artifact(`drawer-open-${view}-${width}x${height}.png`) });
      }
    }
    await page.close();
  });
});
