'use strict';
// The update bar in Chromium against the real service: a signed release record newer than
// this version brings the bar 4 s after load (red-tinted when critical), Download asks the
// service to open the release, and "Later" removes the bar.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { artifact, startKelvarn, launchChromium, openPage } = require('./support');
const { SIZES } = require('./view-checks');

const NOTES = 'Faster backups on iOS 18, the WhatsApp transfer counts Business chats, and a fix for drives that were ' +
  'reported as unplugged while a long export was still writing to them on busy shop computers';

describe('the update bar', () => {
  let app;
  let browser;
  let keys;

  // The release record as the release service signs it, kept as if fetched just now.
  function publish(release) {
    const body = Buffer.from(JSON.stringify(release)).toString('base64url');
    const sig = crypto.sign(null, Buffer.from(body), keys.privateKey).toString('base64url');
    fs.writeFileSync(path.join(app.home, 'settings', 'update.json'),
      JSON.stringify({ record: body + '.' + sig, fetched_at: 4102444800 }));
  }

  before(async () => {
    keys = crypto.generateKeyPairSync('ed25519');
    app = await startKelvarn();
    fs.mkdirSync(path.join(app.home, 'settings'), { recursive: true });
    fs.writeFileSync(path.join(app.home, 'settings', 'services.json'), JSON.stringify({
      update_url: 'https://127.0.0.1:9/never-fetched',
      update_public_key: keys.publicKey.export({ format: 'jwk' }).x,
    }));
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('appears for a newer release, opens it on Download and goes on Later', async () => {
    publish({ type: 'release', version: '1.4.0', notes: NOTES, url: 'https://example.invalid/brevane-1.4.0' });
    const { page, problems } = await openPage(browser, app.url);
    await page.waitForSelector('#updateBar', { timeout: 10000 });
    assert.equal(await page.textContent('#updateBar .ubtext'), 'Update available: version 1.4.0 - ' + NOTES);
    assert.equal(await page.textContent('#updateBar b'), '1.4.0');
    assert.equal(await page.evaluate(() => document.getElementById('updateBar').classList.contains('critical')), false);
    assert.equal(await page.evaluate(() => document.getElementById('main').firstElementChild.id), 'updateBar');

    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      await page.waitForTimeout(150);
      await page.screenshot({ path: artifact(`update-bar-${w}x${h}.png`) });
      const fit = await page.evaluate(() => {
        const bar = document.getElementById('updateBar').getBoundingClientRect();
        const inside = (el) => { const r = el.getBoundingClientRect(); return r.left >= bar.left && r.right <= bar.right && r.top >= bar.top && r.bottom <= bar.bottom; };
        const text = document.querySelector('#updateBar .ubtext').getBoundingClientRect();
        const open = document.getElementById('updateOpen').getBoundingClientRect();
        return [inside(document.getElementById('updateOpen')), inside(document.getElementById('updateLater')), text.right <= open.left,
          document.getElementById('main').scrollWidth <= document.getElementById('main').clientWidth];
      });
      assert.deepEqual(fit, [true, true, true, true], `${w}x${h}: buttons inside the bar, text beside them, no sideways scroll`);
    }

    // Both buttons are reached by Tab and show the focus.
    const focused = [];
    for (let i = 0; i < 40 && focused.length < 2; i++) {
      await page.keyboard.press('Tab');
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || !el.closest('#updateBar')) return null;
        const cs = getComputedStyle(el);
        return [el.id, cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0];
      });
      if (f && !focused.some((x) => x[0] === f[0])) focused.push(f);
    }
    assert.deepEqual(focused, [['updateOpen', true], ['updateLater', true]]);

    const answer = page.waitForResponse((r) => r.url().endsWith('/api/update/open'));
    await page.click('#updateOpen');
    assert.equal((await answer).status(), 200);
    assert.equal(await page.getAttribute('#updateLater', 'title'), 'Later');
    await page.click('#updateLater');
    assert.equal(await page.$('#updateBar'), null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('is red-tinted and says so for a critical release', async () => {
    publish({ type: 'release', version: '1.3.1', critical: true, url: 'https://example.invalid/brevane-1.3.1' });
    const { page, problems } = await openPage(browser, app.url);
    await page.waitForSelector('#updateBar', { timeout: 10000 });
    assert.equal(await page.textContent('#updateBar .ubtext'), 'Important update: version 1.3.1');
    assert.equal(await page.evaluate(() => document.getElementById('updateBar').classList.contains('critical')), true);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: artifact('update-bar-critical-1280x800.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
