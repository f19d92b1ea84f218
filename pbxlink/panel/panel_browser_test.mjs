// The operator panel in a real browser: Debian's chromium, driven by playwright-core, against
// the real pbxlink binary, a real nats-server and ami-replay playing recorded phones
// registering and then an answered internal call. Saves a screenshot at each step.
//
// usage: node panel_browser_test.mjs PBXLINK AMI_REPLAY SOURCE_DIR SCREENSHOT_DIR
// Exits 77 (skipped) when chromium or playwright-core is not installed.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [pbxlinkBin, replayBin, sourceDir, shotDir] = process.argv.slice(2);
const chromiumPath = '/usr/bin/chromium';
const browserTools = path.join(sourceDir, 'testing', 'browser');
let chromium;
try {
  ({ chromium } = createRequire(path.join(browserTools, 'package.json'))('playwright-core'));
} catch {
  console.log('SKIP: playwright-core is not installed (scripts/install-deps.sh installs it)');
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) {
  console.log('SKIP: chromium is not installed');
  process.exit(77);
}

const children = [];
function start(cmd, args, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(cmd, args, { stdio: ['ignore', out, out] });
  children.push(child);
  return child;
}
function stopAll() {
  for (const c of children) {
    try { c.kill('SIGTERM'); } catch { /* already gone */ }
  }
}
process.on('exit', stopAll);

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}
async function waitFor(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'panel-test-'));
fs.mkdirSync(shotDir, { recursive: true });
const samples = path.join(sourceDir, 'testdata', 'ami', 'samples');
// The phones register, then six seconds later 201 calls 202, who answers (as recorded).
fs.writeFileSync(path.join(work, 'session.jsonl'),
                 fs.readFileSync(path.join(samples, 'phones-register.jsonl'), 'utf8') +
                 fs.readFileSync(path.join(samples, 'internal-answered.jsonl'), 'utf8'));

let browser;
let failed = false;
try {
  const natsPort = await freePort();
  const httpPort = await freePort();
  start('/usr/sbin/nats-server', ['-a', '127.0.0.1', '-p', String(natsPort)], path.join(work, 'nats.log'));
  const replayLog = path.join(work, 'ami-replay.log');
  start(replayBin, [path.join(work, 'session.jsonl'), '--user', 'panel', '--secret', 'panel-secret',
                    '--port', '0', '--speed', '1'], replayLog);
  const amiPort = await waitFor('ami-replay', () => {
    const m = fs.existsSync(replayLog) && fs.readFileSync(replayLog, 'utf8').match(/listening on 127\.0\.0\.1:(\d+)/);
    return m ? m[1] : null;
  });
  await waitFor('nats-server', () => portOpen(natsPort));

  // The browser starts first, so that the page is up before the replayed call rings.
  browser = await chromium.launch({
    executablePath: chromiumPath, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const commands = [];
  page.on('request', (req) => {
    if (req.url().includes('/pbx/invoke')) {
      commands.push({ url: req.url(), body: req.postData(), auth: req.headers().authorization });
    }
  });

  fs.writeFileSync(path.join(work, 'config.json'), JSON.stringify({
    ami: { user: 'panel', password: 'panel-secret', host: '127.0.0.1', port: amiPort },
    mq: { host: '127.0.0.1', port: String(natsPort) },
    database: { path: path.join(work, 'history.db') },
    files: path.join(work, 'files'),
    http: { port: String(httpPort), token: 'panel-token' },
    log_level: 4,
  }));
  fs.writeFileSync(path.join(work, 'headers.json'), '[]');
  start(pbxlinkBin, ['-c', path.join(work, 'config.json')], path.join(work, 'pbxlink.log'));
  await waitFor('the HTTP port', () => portOpen(httpPort));
  // Commands need the API token: the page is opened with it.
  await page.goto(`http://127.0.0.1:${httpPort}/panel/?token=panel-token`);
  await page.waitForSelector('#link[data-state="live"]');

  // Presence: the registered phones are reachable (green).
  await page.waitForSelector('#extensions li[data-number="202"].online', { timeout: 15000 });
  await page.screenshot({ path: path.join(shotDir, '1-phones-registered.png'), fullPage: true });

  // The call rings; 202's card turns amber.
  await page.waitForSelector('#calls td.state.Calling', { timeout: 20000 });
  await page.waitForSelector('#extensions li[data-number="202"].ringing');
  await page.screenshot({ path: path.join(shotDir, '2-ringing.png'), fullPage: true });

  // Answered: connected, with its actions; 202's card turns red.
  await page.waitForSelector('#calls td.state.Connected', { timeout: 20000 });
  await page.waitForSelector('#extensions li[data-number="202"].busy');
  const callId = await page.getAttribute('#calls tbody tr', 'data-call-id');
  await page.screenshot({ path: path.join(shotDir, '3-connected.png'), fullPage: true });

  // An action button sends the right command for this call.
  await page.click('#calls button[data-action="hangup"]');
  await waitFor('the hang-up command', () => commands.length > 0, 5000);
  const sent = commands[0];
  const url = new URL(sent.url);
  if (url.searchParams.get('command') !== 'provider.v1.cmd.calls.hangup') {
    throw new Error(`hang-up sent ${sent.url}`);
  }
  if (JSON.stringify(JSON.parse(sent.body)) !== JSON.stringify({ call_id: callId })) {
    throw new Error(`hang-up body ${sent.body}, expected call ${callId}`);
  }
  if (sent.auth !== 'Bearer panel-token') throw new Error(`hang-up sent authorization ${sent.auth}`);

  // A page opened while the call talks counts its duration from the call's start (it rang
  // three seconds before it was answered), as the page open since before does: not from when
  // it was opened.
  {
    const seconds = (text) => text.split(':').reduce((acc, part) => acc * 60 + Number(part), 0);
    const context = await browser.newContext();
    const late = await context.newPage();
    await late.goto(`http://127.0.0.1:${httpPort}/panel/?token=panel-token`);
    const cell = await late.waitForSelector(`#calls tr[data-call-id="${callId}"] td.duration`,
                                            { timeout: 4000 });
    const lateText = await cell.textContent();
    const earlyText = await page.textContent(`#calls tr[data-call-id="${callId}"] td.duration`);
    if (seconds(lateText) < 3 || Math.abs(seconds(lateText) - seconds(earlyText)) > 1) {
      throw new Error(`a page opened during the call shows ${lateText}, the page open since ` +
                      `it rang ${earlyText}`);
    }
    await late.screenshot({ path: path.join(shotDir, '3b-opened-during-the-call.png'), fullPage: true });
    await context.close();
  }

  // The recorded call ends: it leaves the list and shows in the history.
  await page.waitForSelector('#calls tbody tr', { state: 'detached', timeout: 30000 });
  await page.waitForSelector('#history tbody tr', { timeout: 15000 });
  await page.waitForSelector('#extensions li[data-number="202"].online');
  await page.screenshot({ path: path.join(shotDir, '4-finished.png'), fullPage: true });

  // Opened without the token, or with another one, the page gets no call data: its state is
  // refused, and it shows no extensions, no actions and no history.
  for (const [what, query] of [['no token', ''], ['another token', '?token=other']]) {
    const context = await browser.newContext();
    const other = await context.newPage();
    const stateAnswer = other.waitForResponse((r) => r.url().includes('/panel/api/state'));
    await other.goto(`http://127.0.0.1:${httpPort}/panel/${query}`);
    const answer = await stateAnswer;
    if (answer.status() !== 401) throw new Error(`${what}: the state answered ${answer.status()}`);
    const shown = await other.evaluate(() => ({
      me: !document.querySelector('#me').hidden,
      actions: !document.querySelector('#calls .actions-col').hidden,
      history: document.querySelectorAll('#history tbody tr').length,
      extensions: document.querySelectorAll('#extensions li').length,
    }));
    if (shown.me || shown.actions || shown.history !== 0 || shown.extensions !== 0) {
      throw new Error(`${what}: the page shows ${JSON.stringify(shown)}`);
    }
    await context.close();
  }
  const mine = await page.evaluate(() => !document.querySelector('#me').hidden);
  if (!mine) throw new Error('with the token the page hides its actions');

  // A phone-sized screen still shows everything.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(shotDir, '5-phone.png'), fullPage: true });
  console.log(`panel test passed; screenshots in ${shotDir}`);
} catch (err) {
  failed = true;
  console.log(`FAIL: ${err.message}`);
  for (const f of ['pbxlink.log', 'ami-replay.log']) {
    const p = path.join(work, f);
    if (fs.existsSync(p)) console.log(`--- ${f}\n${fs.readFileSync(p, 'utf8').slice(-3000)}`);
  }
} finally {
  if (browser) await browser.close();
  stopAll();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
