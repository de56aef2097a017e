'use strict';
// The Help view in Chromium against the real service and a loopback HTTPS support service:
// the assistant answering from the knowledge base as a chat, the way from an answer to the
// form, attachments (picked files, the log file, a screenshot that this display-less
// computer refuses), sending a request and its refusals, and the mail-route settings.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const { artifact, tempDir, startKelvarn, launchChromium, openPage } = require('./support');
const { shootSizes, tabReachesAll } = require('./view-checks');

// A 1 x 1 PNG, enough for a thumbnail.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const LONG_QUESTION = 'My iPhone keeps restarting on its own every few minutes while I make a backup of it for the customer, ' +
  'what does that mean and what should I do about it before the customer comes back this afternoon?';

async function toastText(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && (t instanceof RegExp ? t.test(el.textContent) : el.textContent === t);
  }, text, { timeout: 15000 });
}

async function botCount(page) {
  return page.$$eval('#helpMsgs .hcmsg.bot', (els) => els.length);
}

// The newest assistant bubble once one more than `before` is there.
async function nextBot(page, before) {
  await page.waitForFunction((n) => document.querySelectorAll('#helpMsgs .hcmsg.bot').length > n, before, { timeout: 15000 });
  return page.evaluate(() => {
    const all = document.querySelectorAll('#helpMsgs .hcmsg.bot');
    const b = all[all.length - 1];
    return {
      title: (b.querySelector('.hctitle') || {}).textContent || '',
      steps: Array.from(b.querySelectorAll('ol li')).map((li) => li.textContent),
      text: b.textContent,
      buttons: Array.from(b.querySelectorAll('.hcacts button')).map((x) => [x.textContent, x.className]),
    };
  });
}

// A private session bus with gnome-keyring's Secret Service, where the service keeps the
// mail password; resolves to the bus address and the two processes.
async function secretService() {
  const dir = tempDir('kv-keyring-');
  const env = { ...process.env, XDG_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: dir, HOME: dir };
  delete env.DISPLAY;
  fs.mkdirSync(env.XDG_DATA_HOME);
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    bus.stdout.on('data', (c) => { out += c; if (out.includes('\n')) resolve(out.split('\n')[0]); });
    bus.on('exit', () => reject(new Error('dbus-daemon ended')));
  });
  env.DBUS_SESSION_BUS_ADDRESS = address;
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('test-login');
  for (let i = 0; i < 150; i++) {
    const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' });
    if (/boolean true/.test(r.stdout)) return { address, stop: () => { keyring.kill(); bus.kill(); } };
    await new Promise((r2) => setTimeout(r2, 100));
  }
  keyring.kill();
  bus.kill();
  throw new Error('gnome-keyring-daemon did not start the Secret Service');
}

describe('the Help view', () => {
  let app;
  let browser;
  let support;
  let secrets;
  const tickets = [];
  let answerTicket = () => ({ ok: true, ref: 'BRV-10423' });

  before(async () => {
    // The support service, over HTTPS with its own certificate that the service is told to trust.
    const certs = tempDir('kv-support-');
    const key = path.join(certs, 'key.pem');
    const cert = path.join(certs, 'cert.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
    support = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const got = { action: new URL(req.url, 'https://x').searchParams.get('a'), body: JSON.parse(body || '{}') };
        tickets.push(got);
        Promise.resolve(answerTicket(got)).then((answer) => {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(answer));
        });
      });
    });
    await new Promise((resolve) => support.listen(0, '127.0.0.1', resolve));
    secrets = await secretService();
    app = await startKelvarn({ env: { SSL_CERT_FILE: cert, DBUS_SESSION_BUS_ADDRESS: secrets.address } });
    fs.mkdirSync(path.join(app.home, 'settings'), { recursive: true });
    fs.writeFileSync(path.join(app.home, 'settings', 'services.json'),
      JSON.stringify({ support_url: `https://127.0.0.1:${support.address().port}/api` }));
    browser = await launchChromium();
  });

  after(async () => {
    if (browser) await browser.close();
    if (app) await app.stop();
    if (support) support.close();
    if (secrets) secrets.stop();
  });

  it('answers questions from the knowledge base as a chat and leads on to the form', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.fill('#job', 'H-55');
    await page.fill('#tech', 'Priya');
    await page.click('.nav[data-view="help"]');
    await page.waitForSelector('#helpMsgs .hcmsg.bot');
    // The form takes the job and the technician from the job bar.
    assert.equal(await page.inputValue('#helpJob'), 'H-55');
    assert.equal(await page.inputValue('#helpName'), 'Priya');
    const hello = await nextBot(page, 0);
    assert.equal(hello.title, "Hi! I'm the help assistant.");
    assert.equal(hello.text, "Hi! I'm the help assistant.Ask me anything about using this app - backups, photos, recovery, WhatsApp, repairs." +
      "I work offline. If I can't help, send us a message with the form on the right.");
    assert.deepEqual(hello.buttons, [], 'the greeting offers no support button');
    assert.equal((await page.$$('#helpChips .hcchip')).length, 6);

    // A topic chip finds its own entry, with its page and follow-ups.
    let n = await botCount(page);
    await page.click('#helpChips .hcchip:has-text("How do I move WhatsApp to a new iPhone?")');
    const wa = await nextBot(page, n);
    assert.equal(wa.title, 'How do I move WhatsApp to a new iPhone?');
    assert.ok(wa.steps.length > 1, 'a many-line answer with follow-ups is a numbered list');
    assert.deepEqual(wa.buttons[0], ['Open this page →', 'hcgo']);
    assert.deepEqual(wa.buttons[wa.buttons.length - 1], ["Didn't help? Contact support", 'hcsup']);
    const mine = await page.$$eval('#helpMsgs .hcmsg.me', (els) => els.map((e) => e.textContent));
    assert.deepEqual(mine, ['How do I move WhatsApp to a new iPhone?']);
    await page.click('#helpMsgs .hcmsg.bot:last-child .hcgo');
    assert.equal(await page.evaluate(() => visibleView()), 'wat');
    await page.click('.nav[data-view="help"]');
    assert.equal(await page.inputValue('#helpJob'), 'H-55', 'the job stays as typed');

    // No match: a plain sentence and the strong support button; an empty question does nothing.
    n = await botCount(page);
    await page.fill('#helpQ', 'xyz qqq');
    await page.press('#helpQ', 'Enter');
    const none = await nextBot(page, n);
    assert.match(none.text, /^Sorry, I don't have an answer for that yet\./);
    assert.deepEqual(none.steps, []);
    assert.deepEqual(none.buttons, [['Contact support', 'hcsup strong']]);
    assert.equal(await page.inputValue('#helpQ'), '', 'the field is emptied');
    await page.fill('#helpQ', '   ');
    await page.click('#helpAskForm button[type="submit"]');
    await page.waitForTimeout(300);
    assert.equal(await botCount(page), n + 1);

    // To the form: the question is added once, after a blank line when there is text.
    await page.fill('#helpMsg', 'The backup stops at 40%.');
    await page.click('#helpMsgs .hcmsg.bot:last-child .hcsup');
    await toastText(page, 'Add the details, attach a screenshot or log file, then press Send.');
    assert.equal(await page.inputValue('#helpMsg'), 'The backup stops at 40%.\n\nQuestion for the assistant: xyz qqq\n');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'helpMsg');
    await page.click('#helpMsgs .hcmsg.bot:last-child .hcsup');
    assert.equal(await page.inputValue('#helpMsg'), 'The backup stops at 40%.\n\nQuestion for the assistant: xyz qqq\n');

    // Out of scope, and a long question for the screenshots.
    n = await botCount(page);
    await page.fill('#helpQ', 'what is the best alternative to this app');
    await page.press('#helpQ', 'Enter');
    const scope = await nextBot(page, n);
    assert.match(scope.text, /^I can only help with this Brevane/);
    assert.equal(scope.buttons[scope.buttons.length - 1][1], 'hcsup strong');
    n = await botCount(page);
    await page.fill('#helpQ', LONG_QUESTION);
    await page.press('#helpQ', 'Enter');
    await nextBot(page, n);
    await page.fill('#helpMsg', '');
    await shootSizes(page, 'help', 'help-chat', '#helpForm .hfsend');
    await tabReachesAll(page, 'help');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('keeps attachments: picked files within 25 MB, one log file, and a refused screenshot', async () => {
    const { page, problems } = await openPage(browser, app.url);
    const sizes = [[1, '1 KB'], [499, '1 KB'], [1500, '2 KB'], [1e6, '1000 KB'], [1000001, '1.0 MB'], [1.5e6, '1.5 MB'], [25e6, '25.0 MB']];
    for (const [bytes, text] of sizes) assert.equal(await page.evaluate((b) => fmtSize(b), bytes), text, String(bytes));

    await page.click('.nav[data-view="storage"]');
    await page.click('.nav[data-view="help"]');
    assert.equal(await page.textContent('#helpAtts'), 'No attachments yet.');
    // Big files as sparse files on disk: the browser reads them itself.
    const files = tempDir('kv-attach-');
    const sized = (name, bytes) => { const f = path.join(files, name); fs.writeFileSync(f, ''); fs.truncateSync(f, bytes); return f; };
    await page.setInputFiles('#helpFile', [
      { name: 'phone-screen.PNG', mimeType: 'image/png', buffer: PNG },
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('what the customer said') },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#helpAtts .hfatt').length === 2);
    await page.setInputFiles('#helpFile', [sized('too-big.mov', 25e6 + 1)]);
    await toastText(page, 'too-big.mov is too big (max 25 MB).');
    await page.waitForFunction(() => document.querySelectorAll('#helpAtts .hfatt').length === 2);
    await page.setInputFiles('#helpFile', [sized('exactly-25.bin', 25e6)]);
    await page.waitForFunction(() => document.querySelectorAll('#helpAtts .hfatt').length === 3);
    const chips = () => page.$$eval('#helpAtts .hfatt', (els) => els.map((c) => [c.querySelector('b').textContent,
      c.querySelector('small').textContent, c.querySelector('img') ? 'picture' : c.querySelector('[data-icon]').dataset.icon]));
    assert.deepEqual(await chips(), [['phone-screen.PNG', '1 KB', 'picture'], ['notes.txt', '1 KB', 'clip'], ['exactly-25.bin', '25.0 MB', 'clip']]);
    assert.equal(await page.inputValue('#helpFile'), '', 'the picker is reset so the same file can be picked again');
    await page.click('#helpAtts .hfatt:nth-child(3) .hfx');
    assert.equal((await chips()).length, 2);

    // Two log files: the second replaces the first.
    await page.click('#helpLogBtn');
    await toastText(page, 'Log file created and attached. Passwords and customer numbers are not included.');
    await page.click('#helpLogBtn');
    await page.waitForTimeout(300);
    await toastText(page, 'Log file created and attached. Passwords and customer numbers are not included.');
    const logs = await page.evaluate(() => HELP.att.filter((a) => a.server));
    assert.equal(logs.length, 1);
    assert.match(logs[0].name, /^Kelvarn_log_\d{8}_\d{6}.*\.zip$/);
    assert.equal(logs[0].label, 'Log file (recent jobs + app info)');
    assert.ok(fs.existsSync(path.join(app.home, 'support', logs[0].name)));
    assert.equal((await chips())[2][2], 'report', 'a ZIP shows the report icon');

    // The screenshot shows the view the technician came from, counting down over it; this
    // computer has no display to capture, which is said in a toast.
    await page.click('#helpShotBtn');
    await page.waitForFunction(() => !document.getElementById('helpCount').hidden && document.getElementById('helpCount').textContent === '3');
    assert.equal(await page.evaluate(() => visibleView()), 'storage');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('helpCount')).pointerEvents), 'none');
    await page.waitForFunction(() => visibleView() === 'help', null, { timeout: 10000 });
    assert.equal(await page.isVisible('#helpCount'), false);
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show') &&
      /screen/i.test(document.getElementById('toast').textContent));
    assert.equal((await chips()).length, 3, 'nothing attached');
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    await page.close();
  });

  it('sends a request to the support service and shows the ticket, or the refusal and the saved file', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.click('.nav[data-view="help"]');
    await page.waitForSelector('#helpMsgs .hcmsg.bot');
    await page.fill('#helpName', 'Priya Raman');
    await page.fill('#helpEmail', 'priya@shop.example');
    await page.fill('#helpJob', 'H-55');
    await page.selectOption('#helpTopic', 'Backup or restore');
    await page.fill('#helpMsg', 'The backup stops at 40% with "connection lost".');
    await page.setInputFiles('#helpFile', [{ name: 'phone-screen.png', mimeType: 'image/png', buffer: PNG }]);
    await page.waitForSelector('#helpAtts .hfatt');
    await page.click('#helpLogBtn');
    await page.waitForFunction(() => document.querySelectorAll('#helpAtts .hfatt').length === 2);

    const n = await botCount(page);
    await page.click('#helpSendBtn');
    await page.waitForFunction(() => /^✔ Sent/.test(document.getElementById('helpNote').textContent), null, { timeout: 30000 });
    assert.equal(await page.textContent('#helpNote'), "✔ Sent - ticket BRV-10423. We'll reply by email.");
    const sent = await nextBot(page, n);
    assert.equal(sent.title, 'Message sent ✔');
    assert.equal(sent.text, "Message sent ✔Your ticket number is BRV-10423 - a copy is on its way to priya@shop.example. " +
      "We'll reply by email, usually within one working day.");
    assert.equal(await page.inputValue('#helpMsg'), '', 'the message is emptied');
    assert.equal(await page.textContent('#helpAtts'), 'No attachments yet.');
    assert.equal(await page.inputValue('#helpName'), 'Priya Raman', 'name, e-mail, job and topic stay');
    assert.equal(await page.inputValue('#helpTopic'), 'Backup or restore');
    assert.equal(await page.isDisabled('#helpSendBtn'), false);

    const ticket = tickets[tickets.length - 1];
    assert.equal(ticket.action, 'ticket');
    assert.equal(ticket.body.name, 'Priya Raman');
    assert.equal(ticket.body.email, 'priya@shop.example');
    assert.equal(ticket.body.topic, 'Backup or restore');
    assert.match(ticket.body.message, /^The backup stops at 40% with "connection lost"\.\n\n---\nJob \/ session: H-55\n/);
    assert.deepEqual(ticket.body.files.map((f) => f.name).sort((a, b) => a.localeCompare(b)).map((x) => x.replace(/_\d{8}_\d{6}.*\.zip$/, '.zip')),
      ['Kelvarn_log.zip', 'phone-screen.png']);
    assert.deepEqual(Buffer.from(ticket.body.files.find((f) => f.name === 'phone-screen.png').data, 'base64'), PNG);

    // The form's own checks answer in the note, in red.
    await page.fill('#helpName', '');
    await page.fill('#helpMsg', 'Something else broke.');
    await page.click('#helpSendBtn');
    await page.waitForFunction(() => document.getElementById('helpNote').className.includes('bad'));
    assert.equal(await page.textContent('#helpNote'), 'Please fill in your name and describe the problem.');

    // A refusal by the support service: its text, and the saved request can be shown.
    answerTicket = () => ({ ok: false, code: 'blocked', error: 'This address is blocked from opening tickets.' });
    await page.fill('#helpName', 'Priya Raman');
    await page.click('#helpSendBtn');
    await page.waitForFunction(() => /blocked/.test(document.getElementById('helpNote').textContent), null, { timeout: 30000 });
    assert.equal(await page.textContent('#helpNote'), 'This address is blocked from opening tickets. Show saved file');
    assert.equal(await page.evaluate(() => document.getElementById('helpNote').className), 'hfnote bad');
    assert.equal(await page.inputValue('#helpMsg'), 'Something else broke.', 'nothing is emptied when not sent');
    const asked = page.waitForRequest((r) => r.url().endsWith('/api/open'));
    const opened = page.waitForResponse((r) => r.url().endsWith('/api/open'));
    await page.click('#helpNote .hflink');
    const zipRel = JSON.parse((await asked).postData()).path;
    assert.match(zipRel, /^support\/support_request_\d{8}_\d{6}.*\.zip$/);
    assert.ok(fs.existsSync(path.join(app.home, zipRel)));
    assert.equal((await opened).status(), 200);
    assert.equal(await page.evaluate(() => document.getElementById('helpMail').open), false);
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: artifact('help-refused-1280x800.png') });
    answerTicket = () => ({ ok: true, ref: 'BRV-10423' });
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    await page.close();
  });

  it('saves the mail route, asking for port 587 only for a Gmail server, and reports the test email', async () => {
    const { page, problems } = await openPage(browser, app.url);
    await page.click('.nav[data-view="help"]');
    await page.waitForSelector('#helpMsgs .hcmsg.bot');
    await page.click('#helpMail summary');
    assert.equal(await page.inputValue('#hsHost'), 'smtp.gmail.com');
    assert.equal(await page.textContent('#hsState'), 'Not set up yet');
    assert.equal(await page.getAttribute('#hsPass', 'autocomplete'), 'new-password');

    const bodies = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/help/settings') && r.method() === 'POST') bodies.push(JSON.parse(r.postData())); });
    await page.fill('#hsTo', 'help@brevane.example');
    await page.fill('#hsUser', 'frontdesk@gmail.com');
    await page.fill('#hsHost', 'smtp.GMAIL.com');
    await page.fill('#hsPass', 'abcd efgh ijkl mnop');
    await page.click('#hsSave');
    await toastText(page, 'Email settings saved.');
    await page.fill('#hsHost', 'mail.shop.example');
    await page.click('#hsSave');
    await page.waitForFunction(() => document.getElementById('hsHost').value === 'mail.shop.example' &&
      document.getElementById('toast').classList.contains('show'));
    await page.waitForTimeout(300);
    assert.deepEqual(bodies, [
      { to: 'help@brevane.example', user: 'frontdesk@gmail.com', host: 'smtp.GMAIL.com', password: 'abcd efgh ijkl mnop', port: 587 },
      { to: 'help@brevane.example', user: 'frontdesk@gmail.com', host: 'mail.shop.example', password: '' },
    ]);
    assert.equal(await page.inputValue('#hsPass'), '', 'the password field is emptied');
    assert.equal(await page.inputValue('#hsUser'), 'frontdesk@gmail.com', 'filled from the answer');
    const saved = await page.evaluate(() => api('/api/help/settings'));
    assert.equal(saved.password, undefined, 'the password never comes back to the page');
    assert.equal(saved.has_password, true);
    assert.equal(await page.getAttribute('#hsPass', 'placeholder'), '•••••••• (saved)');
    assert.equal(await page.textContent('#hsState'), '✔ Ready to send');
    assert.equal(await page.evaluate(() => document.getElementById('hsState').className), 'hsstate good');
    assert.ok(!fs.readFileSync(path.join(app.home, 'settings', 'support.json'), 'utf8').includes('abcd'), 'no password in the settings file');

    // The test goes through the support service first; refused there, its text is the state.
    // The answer waits until the page was seen saying that it is sending.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    answerTicket = () => held.then(() => ({ ok: false, code: 'blocked', error: 'Test tickets are not accepted.' }));
    await page.click('#hsTest');
    assert.equal(await page.textContent('#hsState'), 'Sending test…');
    release();
    await page.waitForFunction(() => document.getElementById('hsState').textContent !== 'Sending test…', null, { timeout: 30000 });
    assert.equal(await page.textContent('#hsState'), 'Test tickets are not accepted.');
    assert.equal(await page.evaluate(() => document.getElementById('hsState').className), 'hsstate bad');
    answerTicket = () => ({ ok: true, ref: 'BRV-1' });
    await page.click('#hsTest');
    await page.waitForFunction(() => /^✔/.test(document.getElementById('hsState').textContent), null, { timeout: 30000 });
    assert.equal(await page.textContent('#hsState'), '✔ Test email sent - check the inbox');
    assert.equal(tickets[tickets.length - 1].body.topic, 'Test email');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => document.getElementById('helpMail').scrollIntoView({ block: 'end' }));
    await page.screenshot({ path: artifact('help-mail-1280x800.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
