'use strict';
// Window mode on a display (run under Xvfb): the WebKitGTK window with the page in it,
// its size limits, and closing it ending the service and a running task's tool.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { EXE, artifact, makePhones, tempDir } = require('./support');

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// The "Brevane" top-level window: id, size and place, from the X server's own tree.
function findWindow() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const m = /^\s*(0x[0-9a-f]+) "Brevane": \([^)]*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/m.exec(tree);
  return m && { id: m[1], width: +m[2], height: +m[3], x: +m[4], y: +m[5] };
}

// The window's pixels as RGB, grabbed from the display by ffmpeg.
function grab(win, png) {
  const input = `${process.env.DISPLAY}+${win.x},${win.y}`;
  const size = `${win.width}x${win.height}`;
  if (png) {
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-draw_mouse', '0', '-video_size', size, '-i', input, '-frames:v', '1', png]);
  }
  return execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '0', '-video_size', size, '-i', input,
    '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 << 20 });
}

function pixel(raw, win, x, y) {
  const i = (y * win.width + x) * 3;
  return [raw[i], raw[i + 1], raw[i + 2]];
}

// Read from /proc, so the test needs no extra tools: the port `pid` listens on (and its
// socket)...
function listeningSocket(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target = '';
    try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch (e) { continue; }
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m) inodes.add(m[1]);
  }
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && f[1].startsWith('0100007F:') && inodes.has(f[9])) {
      return { port: parseInt(f[1].split(':')[1], 16), inode: f[9] };
    }
  }
  return { port: 0, inode: '' };
}

// Whether the listening socket `inode` is still open anywhere. The port itself proves
// nothing once the service is gone: other Kelvarns on this machine try the same port first.
function stillListening(inode) {
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .some((line) => { const f = line.trim().split(/\s+/); return f.length > 9 && f[3] === '0A' && f[9] === inode; });
}

// ...and its child processes.
function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch (e) { continue; }
    const ppid = +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1];
    if (ppid === pid) out.push(+name);
  }
  return out;
}

describe('window mode on a display', { skip: !process.env.DISPLAY && 'needs a display (run under xvfb-run)' }, () => {
  let proc;
  let phones;

  before(() => {
    phones = makePhones(1);
    const env = { ...process.env, KELVARN_HOME: tempDir('kv-home-'), KELVARN_SIM_PHONES: phones,
      KELVARN_DRIVE_DIRS: tempDir('kv-drives-'), KELVARN_NO_BROWSER: '1' };
    delete env.KELVARN_PAGE_DIR;
    proc = spawn(EXE, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    proc.output = '';
    proc.stdout.on('data', (c) => { proc.output += c; });
    proc.stderr.on('data', (c) => { proc.output += c; });
  });

  after(() => { if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); });

  // The word mark's blue box, looked for in its left padding (x 10 to 16), where no glyph
  // of the name lands whatever fonts the machine has.
  const markDrawn = (raw, w) => {
    for (let x = 10; x <= 16; x++) {
      const [r, g, b] = pixel(raw, w, x, 34);
      if (b > 200 && r < 110 && g < 130) return true;
    }
    return false;
  };

  it('shows the page in a 1440 × 940 window titled Brevane that cannot shrink below 1100 × 720', async (t) => {
    const t0 = Date.now();
    let win = null;
    for (let i = 0; i < 100 && !win; i++) { await sleep(200); win = findWindow(); }
    assert.ok(win, 'a window titled Brevane appeared\n' + proc.output);
    t.diagnostic(`window after ${Date.now() - t0} ms`);
    assert.deepEqual([win.width, win.height], [1440, 940]);
    // The window can be seen a moment before it is shown with its size limits.
    let hints = '';
    for (let i = 0; i < 50 && !/minimum size/.test(hints); i++) {
      if (i) await sleep(200);
      hints = execFileSync('xprop', ['-id', win.id, 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
    }
    assert.match(hints, /minimum size: 1100 by 720/);
    assert.doesNotMatch(proc.output, /running at/, 'no browser fallback with a display');

    // The page is drawn once the sidebar's word mark (blue) and the page background show.
    let raw;
    for (let i = 0; i < 90; i++) {
      await sleep(500);
      win = findWindow() || win;  // placed (centred) only once it is shown
      raw = grab(win);
      if (markDrawn(raw, win)) break;
    }
    t.diagnostic(`page drawn after ${Date.now() - t0} ms`);
    grab(win, artifact('window.png'));
    assert.ok(markDrawn(raw, win), 'the word mark is drawn: ' + pixel(raw, win, 12, 34));
    assert.deepEqual(pixel(raw, win, 120, 500), [0xF5, 0xF7, 0xFB], "the page background is drawn");
  });

  it('ends the service and a running tool when the window is closed by a terminate request', async (t) => {
    const { port, inode } = listeningSocket(proc.pid);
    assert.ok(port, 'the service listens on 127.0.0.1');
    const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
    const token = /const API_TOKEN = '([^']+)'/.exec(html)[1];
    const probe = spawnSync(EXE, ['--run', 'storage_cleanup', '--help'], { env: { ...process.env, BRV_TICKET: 'x' }, encoding: 'utf8' });
    let child = 0;
    let release = () => {};
    if (/is not part of this build yet/.test(probe.stdout)) {
      t.diagnostic('no app removal tool in this build: closing is checked without a running task');
    } else {
      const phone = path.join(phones, 'phone1');
      const apps = JSON.parse(fs.readFileSync(path.join(phone, 'apps.json'), 'utf8'));
      const bundle = Object.keys(apps).find((b) => (apps[b].ApplicationType || 'User') === 'User');
      const holder = spawn('flock', ['-x', path.join(phone, '.lock'), '-c', 'echo locked; exec sleep 300'], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
      await new Promise((r) => holder.stdout.once('data', r));
      release = () => { try { process.kill(-holder.pid, 'SIGKILL'); } catch (e) { /* gone */ } };
      const started = await fetch(`http://127.0.0.1:${port}/api/run`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-BRV-Token': token },
        body: JSON.stringify({ action: 'uninstall', bundles: [bundle], confirm: 'DELETE' }),
      });
      assert.equal(started.status, 200, await started.text());
      for (let i = 0; i < 50 && !child; i++) {
        await sleep(100);
        child = childrenOf(proc.pid)[0] || 0;
      }
      assert.ok(child, 'the tool runs as a child of the window process');
    }
    try {
      assert.equal(stillListening(inode), true);
      const code = await new Promise((resolve) => { proc.once('exit', resolve); proc.kill('SIGTERM'); });
      assert.equal(code, 0, proc.output);
      assert.equal(findWindow(), null, 'the window is gone');
      assert.equal(stillListening(inode), false, 'the service stopped');
      if (child) {
        let alive = true;
        for (let i = 0; i < 30 && alive; i++) {
          await sleep(100);
          // An ended child that nobody reaped yet shows as a zombie ("Z").
          try { alive = !/\) Z /.test(fs.readFileSync(`/proc/${child}/stat`, 'utf8')); } catch (e) { alive = false; }
        }
        assert.equal(alive, false, 'the running tool was ended');
      }
    } finally {
      release();
    }
  });
});

describe('a terminate request while the close question is open', { skip: !process.env.DISPLAY && 'needs a display (run under xvfb-run)' }, () => {
  let proc;

  before(() => {
    const env = { ...process.env, KELVARN_HOME: tempDir('kv-home-'), KELVARN_SIM_PHONES: tempDir('kv-nophones-'),
      KELVARN_DRIVE_DIRS: tempDir('kv-drives-'), KELVARN_NO_BROWSER: '1' };
    delete env.KELVARN_PAGE_DIR;
    proc = spawn(EXE, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    proc.output = '';
    proc.stdout.on('data', (c) => { proc.output += c; });
    proc.stderr.on('data', (c) => { proc.output += c; });
  });

  after(() => { if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); });

  it('closes the window and stops the service without waiting for an answer', async () => {
    let win = null;
    for (let i = 0; i < 100 && !win; i++) { await sleep(200); win = findWindow(); }
    assert.ok(win, 'a window titled Brevane appeared\n' + proc.output);
    let socket = { port: 0 };
    for (let i = 0; i < 50 && !socket.port; i++) { await sleep(100); socket = listeningSocket(proc.pid); }
    assert.ok(socket.port, 'the service listens');
    const { inode } = socket;

    // The close button: the window asks first and stays open.
    const before = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).split('\n').length;
    execFileSync(process.env.KELVARN_X11_CLOSE, [win.id]);
    let asked = false;
    for (let i = 0; i < 50 && !asked; i++) {
      await sleep(100);
      asked = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).split('\n').length > before;
    }
    assert.ok(asked, 'the close question is shown');
    assert.equal(proc.exitCode, null, 'the window waits for the answer');
    grab(findWindow() || win, artifact('window-close-question.png'));

    // Now a terminate request: it must end everything without an answer to the question.
    assert.equal(stillListening(inode), true);
    const code = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve('still running after 10 s'), 10000);
      proc.once('exit', (c) => { clearTimeout(timer); resolve(c); });
      proc.kill('SIGTERM');
    });
    assert.equal(code, 0, proc.output);
    assert.equal(findWindow(), null, 'the window is gone');
    assert.equal(stillListening(inode), false, 'the service stopped');
  });
});
