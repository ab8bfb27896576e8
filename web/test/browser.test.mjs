// browser.test.mjs - a whole visit in a real browser: `tarnvale serve --web`
// on free loopback ports, headless Chromium (Debian's, driven by
// playwright-core) opening the page, signing up, paying for a game and
// making a move by typing on the page's terminal, the board read back from
// the terminal's own buffer, and a screenshot whose pixels show the board's
// box lines. Then the host goes away: the page keeps the last screen, says
// it is trying again and when, and calls the host again by itself once it
// is back; a call the host ends on purpose is made again only by the button.
// While the host is away the test puts players with chosen wins and losses
// into its data file; afterwards the standings and a player's page, read
// on a phone, show what Tarnvale's T and Y screens showed the caller.
//
//   TARNVALE_BINARY_DIR=build node --test web/test/browser.test.mjs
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

// `tarnvale serve` with a web port; resolves once it prints the page's
// address.
async function startHost(dataDir, ports) {
  const telnetPort = ports ? ports.telnet : await freePort();
  const webPort = ports ? ports.web : await freePort();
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
  return { child, url, ports: { telnet: telnetPort, web: webPort }, log: () => output };
}

function stopHost(host) {
  return new Promise((resolve) => {
    if (host.child.exitCode !== null) return resolve(host.child.exitCode);
    const timer = setTimeout(() => host.child.kill('SIGKILL'), 10000);
    host.child.once('exit', (code) => { clearTimeout(timer); resolve(code); });
    host.child.kill('SIGTERM');
  });
}

// The terminal's rows as text (1-based rows, columns first..last, 1-based).
async function screenRows(page, first = 1, last = 25, from = 1, to = 80) {
  return page.evaluate(({ first, last, from, to }) => {
    const buffer = window.tarnvale.term.buffer.active;
    const rows = [];
    for (let r = first; r <= last; r++) {
      const line = buffer.getLine(buffer.viewportY + r - 1);
      rows.push(line ? line.translateToString(false, from - 1, to) : '');
    }
    return rows.join('\n');
  }, { first, last, from, to });
}

async function waitFor(page, what, limit = 15000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const screen = await screenRows(page);
    if (typeof what === 'string' ? screen.includes(what) : what(screen)) return screen;
    if (Date.now() > deadline) throw new Error(`the screen never showed ${what}:\n${screen}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function type(page, keys) {
  await page.keyboard.type(keys);
  await page.keyboard.press('Enter');
}

// The whole of the terminal's buffer, scrolled-off lines too.
async function bufferText(page) {
  return page.evaluate(() => {
    const buffer = window.tarnvale.term.buffer.active;
    const rows = [];
    for (let r = 0; r < buffer.length; r++) rows.push(buffer.getLine(r).translateToString(true));
    return rows.join('\n');
  });
}

// Players put into the module's data file of host.db (the host stopped),
// each with an account, as the module stores them: ten digits of wins,
// the nines' complement of ten digits of losses, the user-id. A player
// who has a record already keeps their game; only the counts change.
function seedPlayers(dataDir, players) {
  const db = path.join(dataDir, 'host.db');
  const table = execFileSync('sqlite3', [db,
    "SELECT 'records_' || id FROM datafiles WHERE file = 'quarnell.dat' COLLATE NOCASE"], { encoding: 'utf8' }).trim();
  assert.match(table, /^records_\d+$/);
  const sql = ['BEGIN;'];
  for (const { id, wins, losses } of players) {
    const counts = String(wins).padStart(10, '0') +
      [...String(losses).padStart(10, '0')].map((d) => String(9 - Number(d))).join('');
    const record = Buffer.alloc(499);
    record.write(counts, 0, 'latin1');
    record.write(id, 20, 'latin1');
    record[219] = 1; // automatic play on
    const hex = (b) => Buffer.from(b, 'latin1').toString('hex');
    const quoted = id.replaceAll("'", "''");
    sql.push(`INSERT OR IGNORE INTO accounts (user_id, credits, created) VALUES ('${quoted}', 0, '2024-01-01 00:00:00');`);
    sql.push(`INSERT INTO ${table} (data, k0, k1) VALUES (X'${record.toString('hex')}', X'${hex(counts)}', X'${hex(id)}') ` +
      `ON CONFLICT (k1) DO UPDATE SET data = X'${hex(counts)}' || substr(data, 21), k0 = excluded.k0;`);
  }
  sql.push('COMMIT;');
  execFileSync('sqlite3', [db], { input: sql.join('\n') });
}

// The screenshot's pixels, counted by the browser on a blank page of its
// own (the host's page lets no data: image in). Lit: not the page's black.
// For each listed cell, ink is what differs from the cell's own background
// (its commonest colour): the longest horizontal and vertical runs of ink,
// as shares of the cell's width and height, and the ink pixels.
async function measure(page, png, cells) {
  return page.evaluate(async ({ data, cells, columns, rows }) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + data;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    const at = (x, y) => (y * image.width + x) * 4;
    let lit = 0;
    for (let i = 0; i < pixels.length; i += 4) if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 60) lit++;
    const cellWidth = image.width / columns;
    const cellHeight = image.height / rows;
    const runs = cells.map(({ row, column }) => {
      const x0 = Math.round((column - 1) * cellWidth), x1 = Math.round(column * cellWidth);
      const y0 = Math.round((row - 1) * cellHeight), y1 = Math.round(row * cellHeight);
      const counts = new Map();
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const i = at(x, y);
          const key = (pixels[i] >> 4) * 256 + (pixels[i + 1] >> 4) * 16 + (pixels[i + 2] >> 4);
          counts.set(key, (counts.get(key) || 0) + 1);
        }
      }
      const common = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
      const bg = [(common >> 8) * 16 + 8, ((common >> 4) & 15) * 16 + 8, (common & 15) * 16 + 8];
      const ink = (x, y) => {
        const i = at(x, y);
        return Math.abs(pixels[i] - bg[0]) + Math.abs(pixels[i + 1] - bg[1]) + Math.abs(pixels[i + 2] - bg[2]) > 120;
      };
      let across = 0, down = 0, count = 0;
      for (let y = y0; y < y1; y++) {
        let run = 0;
        for (let x = x0; x < x1; x++) {
          run = ink(x, y) ? run + 1 : 0;
          across = Math.max(across, run);
          if (run) count++;
        }
      }
      for (let x = x0; x < x1; x++) {
        let run = 0;
        for (let y = y0; y < y1; y++) { run = ink(x, y) ? run + 1 : 0; down = Math.max(down, run); }
      }
      return { across: across / (x1 - x0), down: down / (y1 - y0), count };
    });
    return { lit, area: image.width * image.height, runs };
  }, { data: png.toString('base64'), cells, columns: 80, rows: 25 });
}

test('a whole visit in headless Chromium', { timeout: 120000 }, async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnvale-browser-'));
  // A month of the winners report, as the monthly run writes it.
  fs.writeFileSync(path.join(dataDir, 'QUARNELL.TXT'),
    '\n\n----\nTarnvale Solitaire Winners for March\n\nBest Win Ratio: Ann                             Award: 350\n' +
    '\nPosition #  1  Player: Bob & Co                        Award: 200');
  let host = await startHost(dataDir);
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium's own sandbox, except as root, where it cannot start.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const requested = [];
    page.on('request', (request) => requested.push(request.url()));
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });

    await page.goto(host.url);
    await page.waitForFunction(() => window.tarnvale && window.tarnvale.connected, null, { timeout: 15000 });
    const size = await page.evaluate(() => [window.tarnvale.term.cols, window.tarnvale.term.rows]);
    assert.deepEqual(size, [80, 25]);
    const font = await page.evaluate(() => document.fonts.check('16px "Px437 IBM VGA8"'));
    assert.ok(font, 'the page font did not load');
    // The links to the public pages.
    await page.waitForSelector('#links:not([hidden]) a[href="winners"]', { timeout: 10000 });
    assert.ok(await page.isVisible('#links a[href="standings"]'));

    // Sign up.
    await waitFor(page, 'User-id: ');
    await type(page, 'new');
    await waitFor(page, 'New user-id: ');
    await type(page, 'Webber');
    await waitFor(page, 'Choose a password');
    await type(page, 'web secret 1');
    await waitFor(page, 'The same password again: ');
    // Keys as in a desktop terminal: a typing slip taken back with
    // Backspace, an arrow key that is no input at all.
    await page.keyboard.type('web secret 12');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Enter');
    let screen = await waitFor(page, 'Your choice: ');
    assert.ok(screen.includes('Webber on line 1, 1000 credits.'), screen);
    assert.ok(!screen.includes('web secret'), 'the password was echoed');

    // Pay for a game, automatic play off so that only our move changes
    // the board.
    await type(page, 'p');
    await waitFor(page, 'Automatic play: ON');
    await type(page, 'a');
    await waitFor(page, 'Automatic play: OFF');
    await type(page, 'p');
    await waitFor(page, 'A new game costs 10 credits');
    await type(page, 'y');
    screen = await waitFor(page, 'Your choice (? for help)');
    assert.ok(screen.includes('\u2500'), `no box lines on the board:\n${screen}`);

    // Column 1's top card (rows 10 to 13, columns 5 to 10) goes to the
    // first free tower, T1 (rows 1 to 4, columns 26 to 31).
    const card = await screenRows(page, 10, 13, 5, 10);
    const emptyTower = await screenRows(page, 1, 4, 26, 31);
    assert.notEqual(card, emptyTower);
    await type(page, '1 t');
    const deadline = Date.now() + 15000;
    while ((await screenRows(page, 1, 4, 26, 31)) !== card) {
      if (Date.now() > deadline) assert.fail(`T1 never showed the card:\n${card}\n${await screenRows(page)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.notEqual(await screenRows(page, 10, 13, 5, 10), card);
    await waitFor(page, 'Your choice (? for help)');

    // The screenshot: not blank, and the box lines are drawn as lines.
    const png = await page.locator('.xterm-screen').screenshot();
    fs.writeFileSync(path.join(dataDir, 'board.png'), png);
    if (process.env.TARNVALE_SCREENSHOT) fs.copyFileSync(path.join(dataDir, 'board.png'), process.env.TARNVALE_SCREENSHOT);
    const board = (await screenRows(page, 1, 17)).split('\n');
    const cells = { across: [], down: [], blank: [] };
    board.forEach((text, r) => {
      [...text].forEach((c, i) => {
        const cell = { row: r + 1, column: i + 1 };
        if (c === '\u2500' || c === '\u2550') cells.across.push(cell);
        else if (c === '\u2502' || c === '\u2551') cells.down.push(cell);
        else if (c === ' ') cells.blank.push(cell);
      });
    });
    assert.ok(cells.across.length > 10 && cells.down.length > 4, `too few box lines: ${board.join('\n')}`);
    const scratch = await browser.newPage();
    const measured = await measure(scratch, png, [...cells.across, ...cells.down, ...cells.blank]);
    const across = measured.runs.slice(0, cells.across.length);
    const down = measured.runs.slice(cells.across.length, cells.across.length + cells.down.length);
    const blank = measured.runs.slice(cells.across.length + cells.down.length);
    const share = (list, ok) => list.filter(ok).length / list.length;
    assert.ok(measured.lit / measured.area > 0.02, `the screenshot is blank: ${measured.lit} lit pixels`);
    assert.ok(share(across, (r) => r.across >= 0.9) > 0.9, 'horizontal box lines do not span their cells');
    assert.ok(share(down, (r) => r.down >= 0.9) > 0.9, 'vertical box lines do not span their cells');
    assert.ok(share(blank, (r) => r.count === 0) > 0.95, 'blank cells are not blank');

    // Everything came from the host itself.
    const origin = new URL(host.url).origin;
    const foreign = requested.filter((u) => !u.startsWith(origin) && !u.startsWith(origin.replace('http', 'ws')));
    assert.deepEqual(foreign, []);
    assert.deepEqual(problems, []);

    // The host goes away: its farewell is read, the board stays, and the
    // page says why it is calling again and when.
    await stopHost(host);
    await page.waitForSelector('#status:not([hidden])', { timeout: 10000 });
    await page.waitForFunction(() => /going down; trying again in \d+ s/.test(
      document.getElementById('status-text').textContent), null, { timeout: 10000 });
    // The screen as the host left it, farewell and all.
    const lastBoard = await screenRows(page);
    assert.ok(lastBoard.includes('\u2500'), `the board is gone at the farewell:\n${lastBoard}`);
    assert.ok(await page.isVisible('#reconnect'));
    // Each call that finds nobody says so, and the wait grows.
    const waits = [];
    const statusDeadline = Date.now() + 20000;
    while (waits.length < 2) {
      const text = await page.textContent('#status-text');
      const m = /^Tarnvale is not answering; trying again in (\d+) s\.$/.exec(text);
      if (m && !waits.includes(Number(m[1])) && (waits.length === 0 || Number(m[1]) > waits[0])) waits.push(Number(m[1]));
      if (Date.now() > statusDeadline) assert.fail(`the page never said it was trying again: ${text} ${waits}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(waits[1] > waits[0], `the wait did not grow: ${waits}`);
    assert.equal(await screenRows(page), lastBoard, 'the last screen was not kept');
    assert.ok((await screenRows(page)).includes('going down'), 'the farewell is not on the screen');

    // Players for the standings, a tie (the later record goes first), one
    // whose name needs escaping; Webber's record gets counts of its own.
    seedPlayers(dataDir, [
      { id: 'ANN', wins: 9, losses: 3 },
      { id: 'BOB', wins: 9, losses: 3 },
      { id: 'CY', wins: 8, losses: 1 },
      { id: "Ed & <O'Neil>", wins: 2, losses: 0 },
      { id: 'LOSER', wins: 0, losses: 4 },
      { id: 'Webber', wins: 3, losses: 2 },
    ]);

    // The host back on the same address: the page calls again by itself,
    // and the new account logs in.
    host = await startHost(dataDir, host.ports);
    await page.waitForFunction(() => window.tarnvale.connected, null, { timeout: 45000 });
    assert.ok(await page.isHidden('#status'));
    await waitFor(page, 'User-id: ');
    await type(page, 'Webber');
    await waitFor(page, 'Password: ');
    await type(page, 'web secret 1');
    await waitFor(page, 'Your choice: ');

    // Tarnvale's standings (T) and statistics (Y) as the caller reads them.
    await type(page, 'p');
    await waitFor(page, 'Automatic play');
    await type(page, 't');
    await waitFor(page, 'Enter a menu choice');
    const standingsScreen = await bufferText(page);
    const screenPlaces = [];
    for (const line of standingsScreen.split('\n')) {
      let m = /^ (.{30}) +(\d+) +(\d+) +(\d+)% +(\d+)$/.exec(line);
      if (m) screenPlaces.push([m[1].trimEnd(), m[2], m[3], `${m[4]}%`, m[5]]);
      m = /^ Give it a try, you could be number (\d+) !!$/.exec(line);
      if (m) screenPlaces.push(['free']);
    }
    assert.equal(screenPlaces.length, 10, standingsScreen);
    const best = /Best Player: (.{30}) {4}Current Bonus: (\d+) credits/.exec(standingsScreen);
    assert.ok(best, standingsScreen);
    await type(page, 'y');
    const statistics = /Your games this month: (\d+) won, (\d+) lost/.exec(await waitFor(page, 'Your games this month'));
    assert.ok(statistics);
    await type(page, 'x');
    await waitFor(page, 'Thanks for playing Tarnvale');
    await waitFor(page, 'Your choice: ');

    // A long paste reaches the host in pieces it takes: no hang-up.
    await page.evaluate(() => window.tarnvale.term.paste('x'.repeat(6000)));
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(await page.evaluate(() => window.tarnvale.connected), 'a long paste cost the connection');
    await type(page, 'g');
    await waitFor(page, '(Y/N)? ');
    await type(page, 'y');
    // A goodbye ends the call for good, until the caller asks again.
    await page.waitForSelector('#status:not([hidden])', { timeout: 10000 });
    assert.equal(await page.textContent('#status-text'), 'The call has ended.');
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(!(await page.evaluate(() => window.tarnvale.connected)), 'the page called again by itself');
    await page.click('#reconnect');
    await page.waitForFunction(() => window.tarnvale.connected, null, { timeout: 15000 });
    await waitFor(page, 'User-id: ');

    // The winners page on a phone: the report's month and awards, nothing
    // from elsewhere, nothing wider than the screen, no script.
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true });
    const phoneRequests = [];
    phone.on('request', (request) => phoneRequests.push(request.url()));
    const phoneProblems = [];
    phone.on('console', (message) => { if (message.type() === 'error') phoneProblems.push(message.text()); });
    await phone.goto(host.url + 'winners');
    assert.equal(await phone.textContent('h2'), 'March');
    const rows = await phone.$$eval('tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, [['Best win ratio', 'Ann', '350'], ['1', 'Bob & Co', '200']]);
    assert.equal(await phone.$$eval('script', (list) => list.length), 0);
    const fits = await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    assert.ok(fits, 'the winners page is wider than a phone');

    // The standings on the phone: the places, awards, best player and bonus
    // of the T screen, and the month's chart with its labels.
    await phone.goto(host.url + 'standings');
    const places = await phone.$$eval('table.standings tbody tr',
      (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(places.map((cells) => (cells.length === 2 ? ['free'] : cells.slice(1))), screenPlaces);
    assert.deepEqual(places.map((cells) => cells[0]), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
    const bestText = await phone.textContent('p.best');
    assert.ok(bestText.startsWith(`${best[1].trimEnd()}, `), bestText);
    assert.ok(bestText.endsWith(`Current bonus: ${best[2]} credits`), bestText);
    const chart = phone.locator('svg.chart[role="img"]');
    assert.equal(await chart.count(), 1);
    const labelledBy = await chart.getAttribute('aria-labelledby');
    const chartTitle = await phone.textContent(`svg.chart #${labelledBy.split(' ')[0]}`);
    assert.match(chartTitle, /^Jackpot and games in /);
    const chartText = await chart.textContent();
    for (const label of ['Jackpot (credits)', 'Games charged for, per day', 'Day of ']) assert.ok(chartText.includes(label), label);
    // Webber's paid game of today is a bar.
    assert.ok((await phone.locator('svg.chart rect').count()) >= 1, 'no bar for the game charged today');
    const box = await chart.boundingBox();
    assert.ok(box.width > 200 && box.width <= 390 && box.height > 100, JSON.stringify(box));
    assert.equal(await phone.$$eval('script', (list) => list.length), 0);
    assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'the standings page is wider than a phone');

    // The caller's own page from the standings' link: the Y screen's wins
    // and losses, and the place T gave them.
    await phone.click('table.standings a:text-is("Webber")');
    await phone.waitForURL(/\/players\/Webber$/);
    const figures = Object.fromEntries(await phone.$$eval('dl.player dt',
      (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
    const webberPlace = screenPlaces.findIndex((cells) => cells[0] === 'Webber') + 1;
    assert.ok(webberPlace > 0, JSON.stringify(screenPlaces));
    assert.deepEqual(figures, { Wins: statistics[1], Losses: statistics[2],
      Ratio: screenPlaces[webberPlace - 1][3], Place: String(webberPlace) });
    // A name that needs escaping comes back whole through its link.
    await phone.goto(host.url + 'standings');
    await phone.click('table.standings a:text-is("Ed & <O\'Neil>")');
    assert.equal(await phone.textContent('h1'), "Ed & <O'Neil>");
    assert.deepEqual(phoneRequests.filter((u) => !u.startsWith(origin)), []);
    assert.deepEqual(phoneProblems, []);
    // A name no one plays under: the page that says so, as a 404.
    const missing = await phone.goto(host.url + 'players/Nobody');
    assert.equal(missing.status(), 404);
    assert.equal(await phone.textContent('h1'), 'No such player');
  } finally {
    await browser.close();
    await stopHost(host);
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
