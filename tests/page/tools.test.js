'use strict';
// The Tools view in Chromium against the real service and a simulated phone: the status
// line follows the phone through working, Recovery, DFU and unplugged; the duplicate and
// message-storage cards and the catalogue's repair cards; layout and keyboard.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { SIM, artifact, tempDir, startKelvarn, launchChromium, openPage } = require('./support');
const { shootSizes, tabReachesAll } = require('./view-checks');

function simPhone(dir) {
  const r = spawnSync(SIM, ['make', dir, '--seed', '3', '--values-only'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stdout + r.stderr);
}

function setMode(dir, mode) {
  const r = spawnSync(SIM, ['set-mode', dir, mode], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stdout + r.stderr);
}

async function statusAfterRefresh(page) {
  await page.evaluate(() => refreshDevice(1));
  return page.evaluate(() => [document.querySelector('#toolsStatus .loctitle').textContent,
    document.querySelector('#toolsStatus .locsub').textContent,
    document.querySelector('#toolsStatus .locicon').style.background]);
}

describe('the Tools view', () => {
  let phones;
  let phone;
  let app;
  let browser;

  before(async () => {
    phones = tempDir('kv-tools-phones-');
    phone = path.join(phones, 'phone1');
    simPhone(phone);
    app = await startKelvarn({ phones });
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('names the phone state in one line as the phone goes from working to Recovery, DFU and away', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction(() => deviceConnected());
    await page.click('.nav[data-view="tools"]');
    const model = await page.evaluate(() => deviceModel());
    const ios = await page.evaluate(() => state.device.summary.iOS.split(/\s+/)[0]);
    const findMy = await page.evaluate(() => state.device.summary['Find My']);
    assert.ok(model, 'the simulated phone has a model');
    assert.deepEqual(await statusAfterRefresh(page),
      [model + ' · working normally', `iOS ${ios} · Find My ${findMy}`, 'rgb(22, 163, 74)']);

    setMode(phone, 'recovery');
    const [rTitle, rText, rColour] = await statusAfterRefresh(page);
    assert.match(rTitle, / · Recovery mode$/);
    assert.equal(rText, "Try 'Get out of Recovery mode' first. If it comes back here, use 'Repair iOS (keep data)'.");
    assert.equal(rColour, 'rgb(217, 119, 6)');
    await page.screenshot({ path: artifact('tools-recovery-1280x800.png') });

    setMode(phone, 'dfu');
    const [dTitle, dText] = await statusAfterRefresh(page);
    assert.match(dTitle, / · DFU mode$/);
    assert.equal(dText, "From DFU mode only 'Erase & reinstall iOS' works.");

    setMode(phone, 'off');
    const [nTitle, nText, nColour] = await statusAfterRefresh(page);
    assert.equal(nTitle, 'No iPhone connected');
    assert.match(nText, /^Plug the phone in\. A working phone: unlock it and tap Trust\./);
    assert.equal(nColour, 'rgb(148, 163, 184)');
    setMode(phone, 'normal');
    // The status line is redrawn by every device refresh, also while another view is shown.
    await page.click('.nav[data-view="home"]');
    await page.evaluate(() => refreshDevice(1));
    assert.equal(await page.textContent('#toolsStatus .loctitle'), model + ' · working normally');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows the duplicate and message-storage cards before the repair cards, and the backup way out', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.click('.nav[data-view="tools"]');
    const titles = await page.$$eval('#dupCards .card .alabel', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles, ['Duplicate contacts', 'Duplicate photos', 'Duplicate videos', 'Messages & message storage']);
    for (const id of ['scanDupContacts', 'scanDupPhotos', 'scanDupVideos', 'dupContacts', 'dupPhotos', 'dupVideos']) {
      assert.ok(await page.$('#' + id), id);
    }
    assert.deepEqual(await page.$$eval('#dupCards .tbullets b', (els) => els.map((e) => e.textContent)),
      ['Settings → General → iPhone Storage → Messages', 'Review Large Attachments', 'Settings → Messages → Keep Messages', 'Back up']);
    // The catalogue's tools cards follow in the view's own grid.
    const repair = await page.$$eval('#grid-tools .action .alabel', (els) => els.map((e) => e.textContent));
    assert.ok(repair.includes('Get out of Recovery mode') && repair.includes('Security check'), repair.join(', '));
    const order = await page.evaluate(() => document.getElementById('toolsRoot').compareDocumentPosition(document.getElementById('grid-tools')));
    assert.ok(order & 4 /* Node.DOCUMENT_POSITION_FOLLOWING */, 'the repair cards come after the status and duplicate cards');

    await page.waitForFunction(() => deviceConnected());
    await page.evaluate(() => refreshDevice(1));
    await shootSizes(page, 'tools', 'tools');
    await tabReachesAll(page, 'tools');

    await page.click('#toolsBackupFirst');
    assert.equal(await page.evaluate(() => visibleView()), 'backup');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
