'use strict';
// The Manage view on a big backup, in Debian's Chromium against the real service: a
// camera roll of 50,000 photos and one chat of 250,000 messages (page_manage_fixture).
// Prints, each next to a reference measured in the same run, medians of interleaved runs:
//  - the photo grid scrolled from top to bottom: the most image elements in the document
//    at any frame (goal < 500), the longest frame (gap between animation frames, goal
//    < 100 ms) and the longest main-thread task in Chromium's performance trace; the
//    reference is the same scroll over an empty box of the same height;
//  - opening the chat: from the click to its newest 150 messages drawn (goal < 2 s),
//    next to the sqlite3 program reading the same 150 messages from the database;
//  - the page's JS heap after all of it (goal < 300 MB).
// Usage (from the source folder, after building Kelvarn and page_manage_fixture):
//   node bench/page/manage-bench.js [photos] [messages]
const path = require('node:path');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

const SRC = path.resolve(__dirname, '../..');
const BUILD = process.env.KELVARN_BUILD_DIR || path.join(SRC, 'build');
process.env.KELVARN_EXE = process.env.KELVARN_EXE || path.join(BUILD, 'Kelvarn');
const support = require(path.join(SRC, 'tests/page/support.js'));

const PHOTOS = Number(process.argv[2] || 50000);
const MESSAGES = Number(process.argv[3] || 250000);
const RUNS = Number(process.env.BENCH_RUNS || 3);

const median = (v) => { const s = [...v].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const fmt = (ms) => ms.toFixed(1) + ' ms';

// Scrolls #main from top to bottom by `step` px per animation frame, recording the
// longest gap between frames and the most <img> elements in the grid.
function scrollRun(page, step, sel) {
  return page.evaluate(([px, selector]) => new Promise((resolve) => {
    const main = document.getElementById('main');
    main.scrollTop = 0;
    const gaps = [];
    let last = 0;
    let most = 0;
    const tick = (now) => {
      gaps.push(now - last);
      last = now;
      most = Math.max(most, document.querySelectorAll(selector).length);
      if (main.scrollTop + main.clientHeight >= main.scrollHeight - 1) {
        gaps.sort((a, b) => a - b);
        resolve({ worst: gaps[gaps.length - 1], p95: gaps[Math.floor(gaps.length * 0.95)], most, frames: gaps.length });
        return;
      }
      main.scrollTop += px;
      requestAnimationFrame(tick);
    };
    // Two settled frames at the top first, so the jump back up is not counted.
    requestAnimationFrame(() => requestAnimationFrame((t) => { last = t; main.scrollTop += px; requestAnimationFrame(tick); }));
  }), [step, sel]);
}

async function traced(cdp, fn) {
  const events = [];
  const onData = (d) => events.push(...d.value);
  cdp.on('Tracing.dataCollected', onData);
  await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline', transferMode: 'ReportEvents' });
  const result = await fn();
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', onData);
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain')
    .map((e) => e.pid + ':' + e.tid));
  // Older Chromium names a main-thread task RunTask, newer ones ThreadControllerImpl::RunTask.
  const taskNames = new Set(['RunTask', 'ThreadControllerImpl::RunTask']);
  const tasks = events.filter((e) => taskNames.has(e.name) && e.ph === 'X' && e.dur && mains.has(e.pid + ':' + e.tid));
  const longest = tasks.reduce((m, e) => Math.max(m, e.dur / 1000), 0);
  return { ...result, longestTask: longest };
}

async function main() {
  const app = await support.startKelvarn({});
  const work = support.tempDir('kv-page-bench-');
  const fixture = path.join(BUILD, 'bench', 'page_manage_fixture');
  console.log(`Writing a backup of ${PHOTOS} photos and a ${MESSAGES}-message chat...`);
  let t = Date.now();
  const made = spawnSync(fixture, [app.home, work, String(PHOTOS), String(MESSAGES)], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(made.stderr || made.stdout);
  console.log(`  written in ${((Date.now() - t) / 1000).toFixed(1)} s`);

  const browser = await support.launchChromium();
  try {
    const { page } = await support.openPage(browser, app.url);
    await page.setViewportSize({ width: 1280, height: 800 });
    const cdp = await page.context().newCDPSession(page);
    t = Date.now();
    const s = await page.evaluate(() => openManage({ job: 'BENCH' }));
    if (!s || s.status !== 'ready') throw new Error('the session did not open: ' + JSON.stringify(s));
    console.log(`Session open until ready (service side): ${((Date.now() - t) / 1000).toFixed(1)} s, ` +
      `${s.counts.photos} photos, ${s.counts.chats} chat(s)`);
    await page.waitForSelector('#mgGrid .mgtile');
    const height = await page.evaluate(() => document.getElementById('mgGrid').offsetHeight);
    console.log(`Grid height ${height.toLocaleString('en-GB')} px`);

    // Interleaved: the grid, then the reference (an empty box of the same height).
    const grid = [];
    const ref = [];
    const step = 1600;
    for (let run = 0; run < RUNS; run++) {
      grid.push(await traced(cdp, () => scrollRun(page, step, '#mgGrid img')));
      await page.evaluate((h) => {
        const box = document.createElement('div');
        box.id = 'benchRef';
        box.style.height = h + 'px';
        document.getElementById('mgGrid').hidden = true;
        document.getElementById('mgGrid').after(box);
      }, height);
      ref.push(await traced(cdp, () => scrollRun(page, step, '#benchRef img')));
      await page.evaluate(() => { document.getElementById('benchRef').remove(); document.getElementById('mgGrid').hidden = false; });
    }
    const most = Math.max(...grid.map((g) => g.most));
    console.log(`\nPhoto grid, top to bottom at ${step} px a frame (${median(grid.map((g) => g.frames))} frames):`);
    console.log(`  most <img> in the document: ${most} (goal < 500)`);
    console.log(`  longest frame: ${fmt(median(grid.map((g) => g.worst)))}   empty box: ${fmt(median(ref.map((g) => g.worst)))}` +
      `   ratio ${(median(grid.map((g) => g.worst)) / median(ref.map((g) => g.worst))).toFixed(1)}x  (goal < 100 ms)`);
    console.log(`  95th percentile frame: ${fmt(median(grid.map((g) => g.p95)))}   empty box: ${fmt(median(ref.map((g) => g.p95)))}`);
    console.log(`  longest main-thread task (trace): ${fmt(median(grid.map((g) => g.longestTask)))}   empty box: ` +
      `${fmt(median(ref.map((g) => g.longestTask)))}`);

    // The chat, interleaved with sqlite3 reading the same newest page.
    await page.click('#mgSide .mgcat[data-cat="messages"]');
    await page.waitForSelector('#mgBody .mgcrow');
    const opens = [];
    const reads = [];
    for (let run = 0; run < RUNS; run++) {
      await page.evaluate(() => { const c = document.getElementById('mgConv'); if (c) c.innerHTML = ''; MG.open.messages = null; });
      const ms = await page.evaluate(() => new Promise((resolve) => {
        const t0 = performance.now();
        const done = () => {
          if (document.querySelectorAll('#mgConv .mgmsg').length === 150) {
            requestAnimationFrame(() => resolve(performance.now() - t0));
          } else setTimeout(done, 5);
        };
        document.querySelector('#mgBody .mgcrow .mgctext').click();
        done();
      }));
      opens.push(ms);
      const t1 = process.hrtime.bigint();
      const q = spawnSync('sqlite3', [path.join(work, 'sms.db'),
        'SELECT m.ROWID, m.text, m.date, m.is_from_me FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID ' +
        'WHERE j.chat_id = 1 ORDER BY m.date DESC LIMIT 150;'], { encoding: 'utf8' });
      if (q.status !== 0) throw new Error(q.stderr);
      reads.push(Number(process.hrtime.bigint() - t1) / 1e6);
    }
    console.log(`\nChat of ${MESSAGES.toLocaleString('en-GB')} messages, click to newest 150 drawn: ${fmt(median(opens))}` +
      `   sqlite3 same 150: ${fmt(median(reads))}   ratio ${(median(opens) / median(reads)).toFixed(1)}x  (goal < 2 s)`);
    // Three earlier pages by scrolling up, then the heap.
    for (let i = 0; i < 3; i++) {
      const n = await page.locator('#mgConv .mgmsg').count();
      await page.evaluate(() => { document.getElementById('mgConvScroll').scrollTop = 0; });
      await page.waitForFunction((k) => document.querySelectorAll('#mgConv .mgmsg').length > k, n);
    }
    const live = await cdp.send('Runtime.getHeapUsage');
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    console.log(`\nJS heap after the grid and the chat: ${(live.totalSize / 1e6).toFixed(1)} MB reserved, ` +
      `${(live.usedSize / 1e6).toFixed(1)} MB used, ${(heap.usedSize / 1e6).toFixed(1)} MB after a collection (goal < 300 MB)`);
  } finally {
    await browser.close();
    await app.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(app.home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
