'use strict';
// The Report view in Chromium against the real service and a simulated phone: the report
// card makes the customer's PDF, the job's report list shows it with its Open button, and
// the view holds its layout with long names.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { SIM, tempDir, startKelvarn, launchChromium, openPage } = require('./support');
const { shootSizes, tabReachesAll } = require('./view-checks');

const JOB = 'R-2024_customer-report-with-long-no';

describe('the Report view', () => {
  let app;
  let browser;
  let opened;

  before(async () => {
    const phones = tempDir('kv-report-phones-');
    const r = spawnSync(SIM, ['make', path.join(phones, 'phone1'), '--seed', '2', '--values-only'], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(r.stdout + r.stderr);
    // The report tool shows the finished PDF with xdg-open; this one only notes it.
    const bin = tempDir('kv-report-bin-');
    opened = path.join(bin, 'opened.txt');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    app = await startKelvarn({ phones, env: { PATH: bin + ':' + process.env.PATH } });
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
  });

  it('makes the PDF from the report card and lists it with an Open button', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.waitForFunction(() => deviceConnected());
    await page.fill('#job', JOB);
    await page.dispatchEvent('#job', 'change');
    await page.fill('#customer', 'Margaret Featherstonehaugh-Wolstenholme');
    await page.fill('#tech', 'Bartholomew');
    await page.click('.nav[data-view="report"]');
    await page.waitForFunction((j) => document.getElementById('files-report').textContent === `Nothing saved for job ${j} yet.`, JOB);
    assert.deepEqual(await page.$$eval('#grid-report .action .alabel', (els) => els.map((e) => e.textContent)), ['Customer report (PDF)']);

    await page.click('#card_report button[data-action="report"]');
    await page.waitForFunction(() => !state.task && /^Finished ✔/.test(document.getElementById('dstatus').textContent), null, { timeout: 90000 });
    await page.waitForSelector('#files-report .filerow');

    const reports = fs.readdirSync(path.join(app.home, 'reports'));
    assert.equal(reports.length, 1);
    assert.match(reports[0], new RegExp(`^Report_${JOB}_.*\\.pdf$`));
    const pdf = path.join(app.home, 'reports', reports[0]);
    assert.equal(fs.readFileSync(pdf).subarray(0, 5).toString(), '%PDF-');
    assert.equal(fs.readFileSync(opened, 'utf8').trim(), pdf, 'the tool showed the finished report');

    assert.equal(await page.textContent('#files-report h3'), `Files for job ${JOB}`);
    assert.deepEqual(await page.$$eval('#files-report .filerow', (rows) => rows.map((r) => [r.querySelector('small').textContent,
      r.querySelector('.fpath').textContent, r.querySelector('button').textContent])), [['Report', reports[0], 'Open']]);
    assert.match(await page.textContent('#last_report'), new RegExp(`✔ 1 report\\(s\\) - latest ${reports[0].replace(/\./g, '\\.')}`));

    const asked = page.waitForRequest((r) => r.url().endsWith('/api/open'));
    await page.click('#files-report .filerow button');
    assert.deepEqual(JSON.parse((await asked).postData()), { path: pdf });

    await page.click('.dhead button[title="Close"]');
    await shootSizes(page, 'report', 'report');
    await tabReachesAll(page, 'report');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
