// SPDX-License-Identifier: GPL-3.0-or-later
// Browses a fixture tree served by a real ostrel in Debian's chromium (headless, through
// Playwright): the grid is styled by the built-in stylesheet, every thumbnail and icon loads,
// folder tiles and the [UP] tile navigate, file tiles download the exact bytes. Saves a screenshot
// of the grid and ends with "N passed, M failed"; the exit status is non-zero on any failure.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const OSTREL = path.resolve(process.env.OSTREL || path.join(__dirname, '..', '..', 'build', 'ostrel'));
const ARTIFACTS = path.resolve(process.env.BROWSER_ARTIFACTS || path.join(__dirname, 'artifacts'));
const ODD_NAME = 'odd &<>"\' name.txt';
const DEADLINE_MS = 240 * 1000;

let passed = 0;
let failed = 0;
function check(what, ok, detail) {
  if (ok) {
    passed++;
    console.log('ok   ' + what);
  } else {
    failed++;
    console.log('FAIL ' + what + (detail === undefined ? '' : ': ' + JSON.stringify(detail)));
  }
}

function token(relative) {
  return Buffer.from(relative, 'utf8').toString('base64');
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) {
        // not here
      }
    }
  }
  return null;
}

function ffmpeg(args) {
  childProcess.execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args],
                            {stdio: ['ignore', 'ignore', 'inherit'], timeout: 120000});
}

// The tree the browser sees: a picture of each format, a short video, a folder with a picture,
// a dot file, a name that needs HTML escaping and two plain files to download.
function makeFixture(root) {
  const base = path.join(root, 'tree');
  fs.mkdirSync(path.join(base, 'album'), {recursive: true});
  const still = (file, size) => ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=${size}:rate=1`,
                                        '-frames:v', '1', path.join(base, file)]);
  still('still.jpg', '320x200');
  still('still.png', '200x320');
  still('still.gif', '240x240');
  still('album/inner.png', '160x120');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=25', '-t', '1', '-pix_fmt', 'yuv420p',
          path.join(base, 'clip.mp4')]);
  fs.writeFileSync(path.join(base, '.hidden.txt'), 'dot file\n');
  fs.writeFileSync(path.join(base, ODD_NAME), 'odd name\n');
  const notes = Buffer.alloc(200000);
  for (let i = 0; i < notes.length; i++) notes[i] = (i * 7919 + (i >> 8)) & 0xff;
  fs.writeFileSync(path.join(base, 'notes.bin'), notes);
  return base;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, log) {
  const until = Date.now() + 20000;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error('ostrel exited early: ' + log.join(''));
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('ostrel did not start listening');
}

// Loads an address as a picture in the page; its natural size, or null when it does not load.
function pictureSize(page, url) {
  return page.evaluate((src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({width: img.naturalWidth, height: img.naturalHeight});
    img.onerror = () => resolve(null);
    img.src = src;
  }), url);
}

async function checkGrid(page, base, origin) {
  await page.goto(origin + '/', {waitUntil: 'load'});
  check('"/" leads to the listing of the base directory', page.url() === origin + '/path/', page.url());

  const tiles = await page.$$eval('.item', (items) => items.map((item) => {
    const style = getComputedStyle(item);
    const box = item.getBoundingClientRect();
    const thumb = item.querySelector('.thumb');
    const thumbBox = thumb.getBoundingClientRect();
    const thumbStyle = getComputedStyle(thumb);
    return {
      href: item.getAttribute('href'),
      title: item.getAttribute('title'),
      caption: item.querySelector('.caption').textContent,
      width: box.width - parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth),
      height: box.height - parseFloat(style.borderTopWidth) - parseFloat(style.borderBottomWidth),
      display: style.display,
      thumbClass: thumb.className,
      thumbWidth: thumbBox.width,
      thumbHeight: thumbBox.height,
      thumbLeft: thumbBox.left - box.left - parseFloat(style.borderLeftWidth),
      thumbTop: thumbBox.top - box.top - parseFloat(style.borderTopWidth),
      opacity: thumbStyle.opacity,
      backgroundImage: thumbStyle.backgroundImage,
      backgroundRepeat: thumbStyle.backgroundRepeat,
      backgroundPosition: thumbStyle.backgroundPosition,
    };
  }));
  const names = fs.readdirSync(base).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  check('one tile per entry, in byte order', JSON.stringify(tiles.map((t) => t.caption)) ===
        JSON.stringify(names), tiles.map((t) => t.caption));
  check('tiles are 110 x 150 inline blocks',
        tiles.length > 0 && tiles.every((t) => t.width === 110 && t.height === 150 &&
                                         t.display === 'inline-block'),
        tiles.map((t) => [t.caption, t.width, t.height, t.display]));
  check('picture boxes are 100 x 100 at 5, 5', tiles.every((t) =>
        t.thumbWidth === 100 && t.thumbHeight === 100 && t.thumbLeft === 5 && t.thumbTop === 5),
        tiles.map((t) => [t.thumbWidth, t.thumbHeight, t.thumbLeft, t.thumbTop]));
  const listStyle = await page.$eval('.item-list', (e) => {
    const s = getComputedStyle(e);
    return {overflowY: s.overflowY, textAlign: s.textAlign, fontSize: s.fontSize};
  });
  check('the container scrolls vertically and centres', listStyle.overflowY === 'scroll' &&
        listStyle.textAlign === 'center' && listStyle.fontSize === '11px', listStyle);

  const byName = Object.fromEntries(tiles.map((t) => [t.caption, t]));
  const odd = byName[ODD_NAME];
  check('a name with &<>"\' shows unchanged in caption and title', odd && odd.title === ODD_NAME);
  check('a dot file is drawn at half opacity', byName['.hidden.txt'] &&
        byName['.hidden.txt'].thumbClass === 'thumb hidden file' &&
        byName['.hidden.txt'].opacity === '0.5', byName['.hidden.txt']);

  // Thumbnails: centred and unrepeated although set inline; still pictures fill the box.
  for (const [name, still] of [['still.jpg', true], ['still.png', true], ['still.gif', true],
                               ['clip.mp4', false]]) {
    const tile = byName[name];
    const match = tile && /url\("([^"]+)"\)/.exec(tile.backgroundImage);
    const size = match ? await pictureSize(page, match[1]) : null;
    check(`thumbnail of ${name} loads`, size !== null && size.width === 100 &&
          (still ? size.height === 100 : size.height > 0 && size.height <= 100), size);
    check(`thumbnail of ${name} is centred and unrepeated`, tile &&
          tile.backgroundRepeat === 'no-repeat' && tile.backgroundPosition === '50% 50%', tile);
  }
  for (const [name, icon] of [['album', 'folder.png'], ['notes.bin', 'file.png']]) {
    const tile = byName[name];
    check(`${name} shows the ${icon} icon`, tile && tile.backgroundImage ===
          `url("${origin}/static/${icon}")`, tile && tile.backgroundImage);
    check(`${icon} loads as 100 x 100`, JSON.stringify(await pictureSize(page, '/static/' + icon)) ===
          JSON.stringify({width: 100, height: 100}));
  }
  // Every background the page names has finished loading before the picture is taken.
  await page.evaluate(() => Promise.all([...document.querySelectorAll('.thumb')].map((e) => {
    const m = /url\("([^"]+)"\)/.exec(getComputedStyle(e).backgroundImage);
    return m && new Promise((r) => { const i = new Image(); i.onload = i.onerror = r; i.src = m[1]; });
  })));
  await page.mouse.move(0, 700);
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  const shot = path.join(ARTIFACTS, 'grid.png');
  // The picture ends just below the last row of tiles, so that it stays small.
  const bottom = await page.$$eval('.item', (items) =>
    Math.max(...items.map((item) => item.getBoundingClientRect().bottom)));
  const width = page.viewportSize().width;
  await page.screenshot({path: shot, clip: {x: 0, y: 0, width, height: Math.ceil(bottom) + 8}});
  console.log('screenshot: ' + shot);
}

async function checkNavigation(page, origin) {
  await page.goto(origin + '/path/', {waitUntil: 'load'});
  await Promise.all([page.waitForURL(origin + '/path/' + token('album')),
                     page.click('a.item[title="album"]')]);
  const captions = await page.$$eval('.caption', (e) => e.map((c) => c.textContent));
  check('a folder tile opens its listing', JSON.stringify(captions) ===
        JSON.stringify(['[UP]', 'inner.png']), captions);
  await Promise.all([page.waitForURL(origin + '/path/'), page.click('a.item:not([title])')]);
  check('the [UP] tile returns to the base directory', page.url() === origin + '/path/', page.url());
}

async function checkDownloads(page, base, origin) {
  await page.goto(origin + '/path/', {waitUntil: 'load'});
  for (const name of ['notes.bin', 'still.gif']) {
    const [download] = await Promise.all([page.waitForEvent('download'),
                                          page.click(`a.item[title="${name}"]`)]);
    const file = await download.path();
    const same = file !== null && fs.readFileSync(file).equals(fs.readFileSync(path.join(base, name)));
    check(`clicking ${name} downloads its exact bytes`, same);
    check(`the download of ${name} is named ${name}`, download.suggestedFilename() === name,
          download.suggestedFilename());
  }
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-browser-'));
  let server = null;
  let context = null;
  const timer = setTimeout(() => {
    console.log('FAIL the test did not finish in time');
    if (server) server.kill('SIGKILL');
    process.exit(1);
  }, DEADLINE_MS);
  try {
    const {chromium} = require('playwright-core');
    const executablePath = findOnPath(['chromium', 'chromium-browser']);
    if (!executablePath) throw new Error('chromium not found on PATH');
    const base = makeFixture(root);
    const port = await freePort();
    const log = [];
    server = childProcess.spawn(OSTREL, ['-Basedir', base, '-Listen', `127.0.0.1:${port}`],
                                {stdio: ['ignore', 'ignore', 'pipe']});
    server.stderr.on('data', (d) => log.push(d.toString()));
    await waitForPort(port, server, log);

    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    if (process.getuid() === 0) args.push('--no-sandbox');
    context = await chromium.launchPersistentContext(path.join(root, 'profile'), {
      executablePath, headless: true, args, acceptDownloads: true,
      viewport: {width: 1000, height: 400},
    });
    const page = context.pages()[0] || await context.newPage();
    const origin = `http://127.0.0.1:${port}`;
    await checkGrid(page, base, origin);
    await checkNavigation(page, origin);
    await checkDownloads(page, base, origin);
    check('ostrel is still running', server.exitCode === null, log.join(''));
  } catch (e) {
    check('the test ran to its end', false, String(e && e.stack || e));
  } finally {
    clearTimeout(timer);
    if (context) await context.close().catch(() => {});
    if (server && server.exitCode === null) server.kill('SIGKILL');
    fs.rmSync(root, {recursive: true, force: true});
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
