// sysop.test.mjs - the sysop's live view in a real browser: `tarnvale
// serve` with `web_sysop = true` on free loopback ports, headless Chromium
// (Debian's, driven by playwright-core) logging in to /sysop as an
// operator and broadcasting a notice that a caller on telnet reads; the
// view refuses a caller's login (not an operator), a POST without the
// session's token, and the session of an account that is no operator's
// any more.
//
//   TARNVALE_BINARY_DIR=build node --test web/test/sysop.test.mjs
//
// Chromium is found on PATH, or at TARNVALE_CHROMIUM. Every wait is bounded.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { chromium } from 'playwright-core';

const binaryDir = process.env.TARNVALE_BINARY_DIR || 'build';
const program = path.resolve(binaryDir, 'server', 'tarnvale');

function findChromium() {
  if (process.env.TARNVALE_CHROMIUM) return process.env.TARNVALE_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  throw new Error('no chromium on PATH (scripts/install-deps installs it) and TARNVALE_CHROMIUM unset');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A sysop's command on the data directory; the password (if any) on its
// standard input.
function tarnvale(dataDir, args, input = '') {
  return execFileSync(program, [...args, '--data-dir', dataDir], { input, encoding: 'utf8', timeout: 60000 });
}

async function startHost(dataDir) {
  const telnetPort = await freePort();
  const webPort = await freePort();
  const child = spawn(program, ['serve', '--data-dir', dataDir, '--listen', `127.0.0.1:${telnetPort}`,
    '--web', `127.0.0.1:${webPort}`, '--lines', '4'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${webPort}/`;
  const deadline = Date.now() + 20000;
  while (!output.includes(url)) {
    if (child.exitCode !== null) throw new Error(`the host ended: ${output}`);
    if (Date.now() > deadline) throw new Error(`the host did not start: ${output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return { child, url, telnetPort, log: () => output };
}

function stopHost(host) {
  return new Promise((resolve) => {
    if (host.child.exitCode !== null) return resolve(host.child.exitCode);
    const timer = setTimeout(() => host.child.kill('SIGKILL'), 10000);
    host.child.once('exit', (code) => { clearTimeout(timer); resolve(code); });
    host.child.kill('SIGTERM');
  });
}

// A caller on telnet: what the host sends, its telnet commands taken out
// (every option is left refused), as text; lines typed with CR.
class TelnetCaller {
  constructor(port) {
    this.text = '';
    this.seen = 0;
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.on('data', (data) => this.take(data));
    this.socket.on('error', () => {});
  }

  take(data) {
    for (let i = 0; i < data.length; i++) {
      const b = data[i];
      if (this.command !== undefined) {
        this.command.push(b);
        const [verb] = this.command;
        if (verb === 250) { // SB ... IAC SE
          const n = this.command.length;
          if (n >= 3 && this.command[n - 2] === 255 && b === 240) this.command = undefined;
        } else if (verb >= 251 && verb <= 254) {
          if (this.command.length === 2) this.command = undefined;
        } else {
          this.command = undefined;
        }
      } else if (b === 255) {
        this.command = [];
      } else {
        this.text += String.fromCharCode(b);
      }
    }
  }

  async waitFor(what, limit = 30000) {
    const deadline = Date.now() + limit;
    for (;;) {
      const at = this.text.indexOf(what, this.seen);
      if (at >= 0) {
        this.seen = at + what.length;
        return;
      }
      if (Date.now() > deadline) throw new Error(`the caller never read ${what}:\n${this.text.slice(-500)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  type(line) { this.socket.write(line + '\r'); }
  close() { this.socket.destroy(); }
}

test('the sysop view in headless Chromium', { timeout: 180000 }, async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvale-sysop-'));
  fs.writeFileSync(path.join(dataDir, 'tarnvale.toml'), 'web_sysop = true\n');
  tarnvale(dataDir, ['account', 'add', 'Ann', '--operator'], "ann's password\n");
  tarnvale(dataDir, ['account', 'add', 'Wes'], "wes's password\n");
  const host = await startHost(dataDir);
  const origin = new URL(host.url).origin;
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const caller = new TelnetCaller(host.telnetPort);
  try {
    // Wes calls in by telnet and waits at the host's menu.
    await caller.waitFor('User-id: ');
    caller.type('Wes');
    await caller.waitFor('Password: ');
    caller.type("wes's password");
    await caller.waitFor('Your choice: ');

    const context = await browser.newContext();
    const page = await context.newPage();
    const requested = [];
    const problems = [];
    page.on('request', (request) => requested.push(request.url()));
    // The refused login's own 403 is expected; anything else (a policy's
    // refusal above all) is a problem.
    page.on('console', (message) => {
      if (message.type() === 'error' && !/status of 403/.test(message.text())) problems.push(message.text());
    });
    page.on('pageerror', (error) => problems.push(String(error)));

    const first = await page.goto(`${host.url}sysop`);
    assert.equal(first.status(), 200);
    assert.match(first.headers()['content-security-policy'], /default-src 'none'/);
    async function logIn(user, password) {
      await page.fill('input[name=user]', user);
      await page.fill('input[name=password]', password);
      const [response] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      return response;
    }

    // A caller's right password is no operator's: refused, no session.
    const refused = await logIn('Wes', "wes's password");
    assert.equal(refused.status(), 403);
    assert.match(await page.textContent('[role=alert]'), /The login was refused\./);
    assert.deepEqual(await context.cookies(), []);

    // The operator gets in; the cookie is the script's to neither read nor send elsewhere.
    await logIn('Ann', "ann's password");
    assert.equal(new URL(page.url()).pathname, '/sysop');
    assert.match(await page.textContent('main'), /Logged in as Ann\./);
    const [cookie] = await context.cookies();
    assert.equal(cookie.name, 'tarnvale_sysop');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/sysop');
    assert.equal(cookie.secure, false, 'plain HTTP here: no TLS proxy in front');
    assert.equal(await page.evaluate(() => document.cookie), '');
    assert.match(await page.textContent('#who'), /^\s+\d+\s+Wes\s/m);
    assert.equal(await page.$$eval('script', (list) => list.length), 0);

    // A notice from the view reaches the caller on telnet.
    await page.fill('input[name=text]', 'Back in five minutes');
    await Promise.all([page.waitForNavigation(), page.click('text=Send to every caller')]);
    assert.match(await page.textContent('[role=status]'), /The notice reached 1 caller\./);
    await caller.waitFor('Notice from the sysop: Back in five minutes');

    // A POST with the session's cookie but without its token does nothing.
    const forged = await context.request.post(`${host.url}sysop/broadcast`, { form: { text: 'forged notice' } });
    assert.equal(forged.status(), 403);
    const token = await page.getAttribute('input[name=csrf]', 'value');
    const wrong = await context.request.post(`${host.url}sysop/broadcast`,
      { form: { text: 'forged notice', csrf: token.replace(/./, (c) => (c === '0' ? '1' : '0')) } });
    assert.equal(wrong.status(), 403);

    // The account stops being an operator: its session no longer opens the view.
    tarnvale(dataDir, ['account', 'operator', 'Ann', 'no']);
    const after = await page.goto(`${host.url}sysop`);
    assert.equal(after.status(), 200);
    assert.equal(await page.$('input[name=password]') !== null, true, 'the view stayed open');
    assert.doesNotMatch(await page.textContent('main'), /Logged in as/);
    const late = await context.request.post(`${host.url}sysop/broadcast`, { form: { text: 'forged notice', csrf: token } });
    assert.equal(late.status(), 403);

    // Nothing forged reached the caller, and the view loaded nothing from elsewhere.
    caller.type('');
    await new Promise((r) => setTimeout(r, 200));
    assert.ok(!caller.text.includes('forged'), 'a forged notice was sent');
    assert.deepEqual(requested.filter((u) => !u.startsWith(origin)), []);
    assert.deepEqual(problems, []);

    const audit = tarnvale(dataDir, ['audit']);
    assert.match(audit, /Sysop view: refused/);
    assert.match(audit, /Sysop view: login/);
    assert.match(audit, /Sysop: notice sent/);
  } catch (error) {
    error.message += `\n--- host log ---\n${host.log()}`;
    throw error;
  } finally {
    caller.close();
    await browser.close();
    await stopHost(host);
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
