'use strict';
// What the page tests share: a real Kelvarn in window mode (browser fallback, no browser
// opened) on a private data folder, simulated phones made by kelvarn-sim, and Debian's
// Chromium driven by playwright-core.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const EXE = process.env.KELVARN_EXE;
const SIM = process.env.KELVARN_SIM;
const ARTIFACTS = process.env.KELVARN_ARTIFACTS ||
  path.join(process.env.KELVARN_BUILD_DIR || path.resolve(__dirname, '../../build'), 'test-artifacts');
const CHROMIUM = process.env.KELVARN_CHROMIUM || '/usr/bin/chromium';

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function artifact(name) {
  const dir = path.join(ARTIFACTS, 'page');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// `count` generated phones in a fresh folder (none: a folder with no phone in it).
function makePhones(count) {
  const dir = tempDir('kv-phones-');
  for (let i = 1; i <= count; i++) {
    const r = spawnSync(SIM, ['make', path.join(dir, 'phone' + i), '--seed', String(i)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`kelvarn-sim make failed (${r.status}): ${r.stdout}${r.stderr}`);
  }
  return dir;
}

// Starts Kelvarn in window mode with no display, so it takes the browser fallback, and
// resolves once it printed the address it serves.
function startKelvarn({ phones, env = {} } = {}) {
  const home = tempDir('kv-home-');
  const childEnv = {
    ...process.env,
    KELVARN_HOME: home,
    KELVARN_NO_BROWSER: '1',
    KELVARN_SIM_PHONES: phones || tempDir('kv-nophones-'),
    KELVARN_DRIVE_DIRS: tempDir('kv-drives-'),
    ...env,
  };
  if (!env.DISPLAY) delete childEnv.DISPLAY;
  delete childEnv.WAYLAND_DISPLAY;
  delete childEnv.KELVARN_PAGE_DIR;
  const proc = spawn(EXE, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error('no address printed:\n' + output)); }, 20000);
    const onData = (chunk) => {
      output += chunk;
      const m = /Brevane running at (http:\/\/127\.0\.0\.1:\d+) - press Ctrl\+C to stop/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve({
          url: m[1], proc, home, output: () => output,
          stop: () => stopProcess(proc),
        });
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (c) => { output += c; });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Kelvarn ended (${code}):\n${output}`)); });
  });
}

function stopProcess(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(proc.exitCode);
  return new Promise((resolve) => {
    const kill = setTimeout(() => proc.kill('SIGKILL'), 10000);
    proc.once('exit', (code) => { clearTimeout(kill); resolve(code); });
    proc.kill('SIGTERM');
  });
}

async function launchChromium() {
  return chromium.launchPersistentContext(tempDir('kv-chromium-'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 940 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A page of the service with every console error and uncaught script error collected.
async function openPage(context, url) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()} (${m.location().url})`); });
  page.on('pageerror', (e) => problems.push('script: ' + e.message));
  await page.goto(url);
  await page.waitForFunction(() => Object.keys(state.actions).length > 0);
  return { page, problems };
}

// Does what starts a task (`start`, e.g. a click) and resolves to the Activity status once
// that task, `action`, has ended. The status line alone would not do: it still reads the
// last task's "Finished ✔" until the start request is answered, and a short task can come
// and go between two looks at state.task; the page's own after-task hook counts them.
async function runTask(page, action, start, timeout = 120000) {
  const ended = await page.evaluate(() => {
    if (!window.endedTasks) {
      window.endedTasks = [];
      hook('afterTask', (r) => window.endedTasks.push(r.action));
    }
    return window.endedTasks.length;
  });
  await start();
  await page.waitForFunction((n) => window.endedTasks.length > n && !state.task, ended, { timeout });
  const actions = await page.evaluate((n) => window.endedTasks.slice(n), ended);
  if (actions.length !== 1 || actions[0] !== action) throw new Error(`expected the ${action} task to end, ended: ${actions.join(', ')}`);
  return page.textContent('#dstatus');
}

module.exports = { EXE, SIM, artifact, makePhones, startKelvarn, launchChromium, openPage, tempDir, runTask };
