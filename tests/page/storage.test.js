'use strict';
// The Storage view in Chromium against the real service, a plugged-in drive folder and a
// cloud account that is rclone serving WebDAV on 127.0.0.1: the empty states, the drive
// and account rows with their space, the backups in the cloud, downloading one back, and
// disconnecting the account.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { artifact, tempDir, startKelvarn, launchChromium, openPage } = require('./support');
const { shootSizes, tabReachesAll } = require('./view-checks');

const LONG_JOB = 'JOB-2024-with-a-rather-long-number_77';
const DRIVE = 'Shop SSD - the big grey one on the back shelf with a long name';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('rclone serve webdav did not start on ' + port);
}

// A job folder as the full backup leaves it, packed the way the cloud copy stores it.
function cloudTar(cloudDir, folderName) {
  const work = tempDir('kv-tar-');
  const udid = path.join(work, folderName, '00008110-0005080EAEA9F3E2');
  fs.mkdirSync(udid, { recursive: true });
  for (const f of ['Info.plist', 'Manifest.plist', 'Status.plist']) fs.writeFileSync(path.join(udid, f), '<plist/>');
  fs.writeFileSync(path.join(work, folderName, 'backup.json'), JSON.stringify({ success: true }, null, 2));
  const out = path.join(cloudDir, folderName + '.tar');
  const r = spawnSync('tar', ['--format=pax', '-cf', out, '-C', work, folderName]);
  if (r.status !== 0) throw new Error('tar failed: ' + r.stderr);
}

async function toastText(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && el.textContent === t;
  }, text, { timeout: 15000 });
}

describe('the Storage view', () => {
  let app;
  let browser;
  let rclone;
  let config;
  let drives;
  let webdav;
  let backups;

  before(async () => {
    const served = tempDir('kv-webdav-');
    backups = path.join(served, 'Tamberlyn', 'backups');
    fs.mkdirSync(backups, { recursive: true });
    cloudTar(backups, '1234_20240105_0930');
    cloudTar(backups, LONG_JOB + '_20240301_0900');
    fs.writeFileSync(path.join(backups, 'notes.txt'), 'not a backup');
    const port = await freePort();
    webdav = `http://127.0.0.1:${port}`;
    config = path.join(tempDir('kv-rclone-'), 'rclone.conf');
    fs.writeFileSync(config, '');
    rclone = spawn('rclone', ['serve', 'webdav', served, '--addr', `127.0.0.1:${port}`, '--config', config],
      { stdio: 'ignore' });
    await waitForPort(port);
    drives = tempDir('kv-drives-');
    app = await startKelvarn({ env: { RCLONE_CONFIG: config, KELVARN_DRIVE_DIRS: drives } });
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
    if (rclone) rclone.kill();
  });

  it('shows this computer, the drives and the cloud accounts, their backups, and downloads one back', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.click('.nav[data-view="storage"]');
    // Nothing plugged in and no account yet: the empty states, not an error.
    await page.waitForFunction(() => /No cloud account connected/.test(document.getElementById('stClouds').textContent));
    assert.equal(await page.textContent('#stClouds'),
      'No cloud account connected. Use Connect a cloud account below - Google Drive, Dropbox or OneDrive.');
    assert.equal(await page.textContent('#stClouds b'), 'Connect a cloud account');
    assert.match(await page.textContent('#stDrives'), /No external drive found\. Plug in a USB drive or SSD, or connect a network drive, then press Refresh\./);
    assert.equal(await page.isVisible('#cloudFiles'), false, 'no cloud backups card without an account');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: artifact('storage-empty-1280x800.png') });

    // A drive is plugged in and an account connected; Refresh shows both.
    fs.mkdirSync(path.join(drives, DRIVE));
    fs.writeFileSync(config, `[shopcloud]\ntype = webdav\nurl = ${webdav}\nvendor = other\n`);
    await page.click('#storageRefresh');
    await page.waitForFunction(() => document.querySelectorAll('#cloudList .cloudrow').length === 2, null, { timeout: 30000 });

    const rows = await page.$$eval('#stDrives .locrow', (els) => els.map((r) => [r.querySelector('.loctitle').textContent,
      r.querySelector('.locsub').textContent, !!r.querySelector('.ubar')]));
    assert.equal(rows.length, 2);
    assert.deepEqual(rows[0], ['This computer', app.home, true]);
    assert.equal(rows[1][0], DRIVE);
    assert.match(rows[1][1], new RegExp('^' + path.join(drives, DRIVE).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ' · [0-9.]+ [KMG]B free of [0-9.]+ [KMG]B$'));
    assert.equal(rows[1][2], true);

    const account = await page.$eval('#stClouds .locrow', (r) => [r.dataset.remote, r.querySelector('.loctitle').textContent,
      r.querySelector('.locsub').textContent, r.querySelector('button').textContent]);
    assert.equal(account[0], 'shopcloud');
    assert.equal(account[1], 'webdav');
    assert.match(account[2], /^(Connected|[0-9.]+ [KMG]B free( of [0-9.]+ [KMG]B)?) · folder Tamberlyn\/backups$/);
    assert.equal(account[3], 'Disconnect');

    // Only the .tar files, newest job folder name first, each with its size.
    const listed = await page.$$eval('#cloudList .cloudrow', (els) => els.map((r) => [r.querySelector('small').textContent,
      r.querySelector('.crname').textContent, r.querySelector('button').dataset.action]));
    const size = async (name) => page.evaluate((n) => fmtBytes(n), fs.statSync(path.join(backups, name)).size);
    assert.deepEqual(listed, [
      ['webdav', `${LONG_JOB}_20240301_0900.tar · ${await size(LONG_JOB + '_20240301_0900.tar')}`, 'clouddown'],
      ['webdav', `1234_20240105_0930.tar · ${await size('1234_20240105_0930.tar')}`, 'clouddown'],
    ]);
    assert.equal(await page.textContent('#cloudFiles h3'), 'Backups in the cloud');
    await shootSizes(page, 'storage', 'storage', '#cloudFiles');
    await tabReachesAll(page, 'storage');

    // Download: the job number comes from the file name and the account is chosen on the card.
    await page.evaluate(() => hook('busy', (on) => {
      if (on) setTimeout(() => { window.downloadsOff = Array.from(document.querySelectorAll('#cloudList button')).every((b) => b.disabled); });
    }));
    const started = page.waitForRequest((r) => r.url().endsWith('/api/run'));
    await page.click('#cloudList .cloudrow:nth-child(2) button');
    const sent = JSON.parse((await started).postData());
    assert.equal(await page.inputValue('#job'), '1234');
    assert.equal(sent.action, 'clouddown');
    assert.equal(sent.job, '1234');
    assert.equal(sent.remote, 'shopcloud');
    // While the download runs every Download button is off.
    await page.waitForFunction(() => window.downloadsOff !== undefined && !state.task, null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => window.downloadsOff), true);
    assert.equal(await page.textContent('#dstatus').then((t) => t.split(' ')[0]), 'Finished');
    const folder = path.join(app.home, 'backups', '1234_20240105_0930');
    assert.ok(fs.existsSync(path.join(folder, '00008110-0005080EAEA9F3E2', 'Manifest.plist')), 'the backup is back on this computer');
    assert.equal(JSON.parse(fs.readFileSync(path.join(folder, 'cloud.json'), 'utf8')).local_removed, false);
    assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('#cloudList button')).every((b) => !b.disabled)), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('takes the job number from a cloud file name only when it ends in the job folder date', async () => {
    const { page } = await openPage(browser, app.url);
    const cases = [
      ['1234_20240105_0930.tar', '1234'],
      ['A-7_x_20231231_2359.tar', 'A-7_x'],
      ['1234.tar', '1234.tar'],
      ['1234_2024010_0930.tar', '1234_2024010_0930.tar'],
      ['1234_20240105_0930.tar.gz', '1234_20240105_0930.tar.gz'],
    ];
    for (const [name, job] of cases) assert.equal(await page.evaluate((n) => cloudJob(n), name), job, name);
    await page.close();
  });

  it('remembers the SAVE TO drive, falls back when it is unplugged, and takes it again only at a later start', async () => {
    const drive = path.join(drives, DRIVE);
    const parked = drive + '-unplugged';
    const options = (page) => page.$$eval('#dest option', (els) => els.map((o) => [o.value, o.textContent]));
    let { page, problems } = await openPage(browser, app.url);
    await page.waitForFunction(() => document.querySelectorAll('#dest option').length === 2);
    const listed = await options(page);
    assert.match(listed[0][1], /^This computer · [0-9.]+ [KMG]B free$/);
    assert.equal(listed[0][0], '');
    assert.equal(listed[1][0], drive);
    assert.match(listed[1][1], new RegExp(`^${DRIVE} · [0-9.]+ [KMG]B free$`));
    await page.selectOption('#dest', drive);
    assert.equal(await page.evaluate(() => localStorage.getItem('kv_dest')), drive);

    // Unplugged while chosen: said once, and this computer is used.
    fs.renameSync(drive, parked);
    await page.evaluate(() => loadLocations());
    await toastText(page, "The 'Save to' drive was unplugged - using this computer.");
    assert.equal(await page.inputValue('#dest'), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('kv_dest')), drive, 'the choice is kept for later');
    await page.close();

    // A start without the drive falls back silently; plugging it in does not choose it.
    ({ page, problems } = await openPage(browser, app.url));
    await page.waitForFunction(() => state.destLoaded);
    assert.equal(await page.inputValue('#dest'), '');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('show')), false);
    fs.renameSync(parked, drive);
    await page.evaluate(() => loadLocations());
    assert.equal((await options(page)).length, 2);
    assert.equal(await page.inputValue('#dest'), '');
    await page.close();

    // The next start chooses it again.
    ({ page, problems } = await openPage(browser, app.url));
    await page.waitForFunction((d) => document.getElementById('dest').value === d, drive);
    await page.selectOption('#dest', '');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('disconnects an account after the confirmation and then shows no account', async () => {
    const { page, problems } = await openPage(browser, app.url);
    const asked = [];
    page.on('dialog', async (d) => { asked.push(d.message()); await (asked.length === 1 ? d.dismiss() : d.accept()); });
    await page.click('.nav[data-view="storage"]');
    await page.waitForSelector('#stClouds .locrow button');
    // Cancelled the first time: the account stays.
    await page.click('#stClouds .locrow button');
    assert.equal(fs.readFileSync(config, 'utf8').includes('[shopcloud]'), true);
    await page.click('#stClouds .locrow button');
    await toastText(page, 'Disconnected.');
    assert.deepEqual(asked, Array(2).fill('Disconnect this cloud account from the tool? Backups already in it are NOT deleted.'));
    await page.waitForFunction(() => /No cloud account connected/.test(document.getElementById('stClouds').textContent));
    assert.equal(await page.textContent('#cloudFiles'), '');
    assert.equal(fs.readFileSync(config, 'utf8').includes('[shopcloud]'), false);
    // The catalogue was reloaded: the cloud lists have no account to offer.
    assert.equal(await page.$eval('#opt_clouddown_remote', (s) => s.disabled && s.options[0].textContent), 'No cloud account connected yet');
    // A Download from a list drawn while the account was there starts nothing now.
    let runs = 0;
    await page.route('**/api/run', (r) => { runs += 1; r.fulfill({ status: 409, contentType: 'application/json', body: '{"error":"refused"}' }); });
    await page.evaluate(() => downloadCloud('shopcloud', '1234_20240105_0930.tar'));
    await toastText(page, 'The cloud account shopcloud is not connected any more - press Refresh.');
    assert.equal(runs, 0);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
