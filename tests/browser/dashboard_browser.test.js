// The dashboard page in Debian's chromium against the real web server
// (dashboard_test_server: a seeded history and a fake live list).
//
// Chart.js and its date adapter are served from the npm packages by request
// interception, the weather and geolocation services are stubbed, and every
// other request that is not for the test server is aborted: the page never
// reaches the internet.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn } = require('node:child_process');

const source = process.env.KESTRUNE_SOURCE_DIR || path.join(__dirname, '..', '..');
const peers = process.env.KESTRUNE_PEERS_DIR || path.join(source, 'tests', 'peers');
const serverPath = process.env.KESTRUNE_DASHBOARD_SERVER;
const { chromium } = require(path.join(peers, 'node_modules', 'playwright-core'));

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
               '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const GEO_ORIGIN = 'https://ipwho.is';
const WEATHER_ORIGIN = 'https://api.open-meteo.com';
const MARKUP_NAME = '<img src=x onerror=window.pwned=1>';
const SECRET_LABEL = 'Bedroom + Office Avg';
// The server's names in byte order.
const NAMES = [MARKUP_NAME, 'Attic', 'Bedroom', 'Den', 'Office'];
// The bound of every wait for the page or the server; generous, so a loaded
// machine (sanitizers, parallel tests) only makes the run slower.
const STEP_TIMEOUT = 60000;

// ---- the test server --------------------------------------------------------
let server;
let origin;

async function startServer() {
  const child = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the test server did not print its port')), STEP_TIMEOUT);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = text.match(/PORT (\d+)/);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on('exit', (code) => reject(new Error('the test server exited with ' + code)));
  });
  child.stdout.resume();
  return { child, port };
}

async function stopServer() {
  const exited = new Promise((resolve) => server.child.on('exit', (code, signal) => resolve({ code, signal })));
  server.child.stdin.end();
  const timer = setTimeout(() => server.child.kill('SIGKILL'), 20000);
  const result = await exited;
  clearTimeout(timer);
  return result;
}

async function serverText(pathname) {
  const response = await fetch(origin + pathname);
  return { status: response.status, type: response.headers.get('content-type'), body: Buffer.from(await response.arrayBuffer()) };
}

async function serverJSON(pathname) {
  return JSON.parse((await serverText(pathname)).body.toString('utf8'));
}

// ---- the browser --------------------------------------------------------------
function cdnFile(url) {
  const match = url.match(/^https:\/\/cdn\.jsdelivr\.net\/npm\/((?:@[^/]+\/)?[^@/]+)@([^/]+)\/(.+)$/);
  if (!match) return null;
  const [, pkg, version, file] = match;
  const dir = path.join(peers, 'node_modules', pkg);
  const installed = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
  assert.equal(installed, version, 'the page pins ' + pkg + '@' + version);
  return fs.readFileSync(path.join(dir, file));
}

// Opens a fresh browser profile. `options.charts` false aborts the chart
// scripts; `options.handle(route, url)` may answer a request of the page's own
// server first (return true when it did).
async function openBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: options.viewport || { width: 1280, height: 900 },
  });
  context.setDefaultTimeout(STEP_TIMEOUT);
  // The page's own refreshes (the minute data load, the outside weather) wait
  // until the test fires them through `__kestruneRefresh(interval)`: a slow run
  // never has one land in the middle of a step.
  await context.addInitScript(() => {
    const realSetInterval = window.setInterval;
    const refreshes = [];
    window.setInterval = (task, delay, ...args) => {
      if (delay < 60000) return realSetInterval(task, delay, ...args);
      refreshes.push({ task, delay, args });
      return -refreshes.length;
    };
    window.__kestruneRefresh = (delay) => {
      for (const r of refreshes) if (r.delay === delay) r.task(...r.args);
    };
  });
  const log = { requests: [], answered: [], aborted: [], errors: [], console: [], geo: 0, forecasts: [] };
  const entryOf = (request) => {
    const url = new URL(request.url());
    return url.origin === origin ? request.method() + ' ' + url.pathname + url.search : null;
  };
  // A request of the page's server counts as answered once its whole answer
  // has arrived, so the server has acted on it.
  context.on('requestfinished', (request) => {
    const entry = entryOf(request);
    if (entry) log.answered.push(entry);
  });
  await context.route('**/*', async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.origin === origin) {
      log.requests.push(request.method() + ' ' + url.pathname + url.search);
      if (options.handle && await options.handle(route, url)) return;
      return route.continue();
    }
    if (url.hostname === 'cdn.jsdelivr.net' && options.charts !== false) {
      const body = cdnFile(url.href);
      if (body) {
        return route.fulfill({ status: 200, body,
                               headers: { 'content-type': 'application/javascript', 'access-control-allow-origin': '*' } });
      }
    }
    if (url.origin === GEO_ORIGIN && url.pathname === '/') {
      log.geo++;
      return route.fulfill({ status: 200, json: { latitude: 45.5, longitude: -73.6 },
                             headers: { 'access-control-allow-origin': '*' } });
    }
    if (url.origin === WEATHER_ORIGIN && url.pathname === '/v1/forecast') {
      log.forecasts.push(url.search);
      return route.fulfill({
        status: 200,
        json: { current: { temperature_2m: 41.26, relative_humidity_2m: 87, dew_point_2m: 37.84 } },
        headers: { 'access-control-allow-origin': '*' },
      });
    }
    log.aborted.push(url.href);
    return route.abort();
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (error) => log.errors.push(error.message));
  page.on('console', (message) => log.console.push(message.type() + ': ' + message.text()));
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, page, log, close };
}

async function openDashboard(options) {
  const browser = await openBrowser(options);
  await browser.page.goto(origin + '/');
  // The start sequence has run its first data load when the rows are drawn.
  await browser.page.locator('#tab-floorplan .current-rows .row').first().waitFor();
  return browser;
}

function chartState(page, id) {
  return page.evaluate((canvasId) => {
    const chart = Chart.getChart(canvasId);
    return {
      labels: chart.data.datasets.map((d) => d.label),
      hidden: chart.data.datasets.filter((d, i) => !chart.isDatasetVisible(i)).map((d) => d.label),
      unit: chart.options.scales.x.time.unit,
    };
  }, id);
}

async function clickLegend(page, canvasId, label) {
  const point = await page.evaluate(([id, text]) => {
    const chart = Chart.getChart(id);
    const index = chart.legend.legendItems.findIndex((item) => item.text === text);
    const box = chart.legend.legendHitBoxes[index];
    const rect = chart.canvas.getBoundingClientRect();
    return { x: rect.left + box.left + box.width / 2, y: rect.top + box.top + box.height / 2 };
  }, [canvasId, label]);
  // The chart handles pointer events once per animation frame: let the move
  // and the click each be handled before going on.
  await page.mouse.move(point.x, point.y);
  await nextFrames(page);
  await page.mouse.down();
  await page.mouse.up();
  await nextFrames(page);
}

function nextFrames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// Waits until `entry` (e.g. "GET /api/data?range=day") has been answered at
// least `count` times in all.
async function waitForRequests(page, log, entry, count) {
  await waitUntil(page, () => log.answered.filter((r) => r === entry).length >= count,
                  () => 'no answered ' + entry + ' (asked: ' + log.requests.join(', ') + ')');
}

// Polls `done` until it holds, within the step bound.
async function waitUntil(page, done, message) {
  const deadline = Date.now() + STEP_TIMEOUT;
  while (!(await done())) {
    if (Date.now() > deadline) throw new Error(message());
    await page.waitForTimeout(20);
  }
}

// Fires the page's minute refresh.
function refresh(page) {
  return page.evaluate(() => window.__kestruneRefresh(60000));
}

function countOf(log, entry) {
  return log.requests.filter((r) => r === entry).length;
}

// ---- a small PNG ------------------------------------------------------------------
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function makePng(width, height) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([40 + (x % 50), 44, 52 + (y % 40)], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- the tests -----------------------------------------------------------------
test('dashboard page in chromium', { skip: !serverPath && 'KESTRUNE_DASHBOARD_SERVER is not set' }, async (t) => {
  server = await startServer();
  origin = 'http://127.0.0.1:' + server.port;
  t.after(async () => {
    if (server) await stopServer();
  });

  const { page, log, close } = await openDashboard();
  t.after(close);

  await t.test('first visit opens the floor plan; names stay text', async () => {
    // The first visit switches tabs once its first load has answered; on a
    // busy machine that can come after the first rows are drawn.
    await page.locator('#tab-charts').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.tab.active').textContent(), 'Floor Plan');
    assert.equal(await page.locator('#tab-charts').isHidden(), true);
    // The upload area shows once the page has asked whether a floor plan exists.
    await page.locator('#fpUpload').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#fpUpload').isVisible(), true);
    assert.equal(await page.locator('#fpEditBtn').isVisible(), false);
    const rows = await page.locator('#tab-floorplan .current-rows .row .name').allTextContents();
    assert.deepEqual(rows, ['Attic', 'Den', 'Office', 'Bedroom', MARKUP_NAME]);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('#tab-floorplan .current-rows img').count(), 0);
  });

  await t.test('battery banner lists the low sensors, lowest first', async () => {
    await page.locator('#batteryBanner').waitFor();
    assert.equal(await page.locator('#batteryTitle').textContent(), 'Replace 2 Batteries');
    assert.equal(await page.locator('#batteryList').textContent(), MARKUP_NAME + ' (5%) \u00B7 Den (9%)');
  });

  await t.test('outside rows come from the stubbed services', async () => {
    await page.locator('#tab-floorplan .current-outside .row').waitFor();
    assert.deepEqual(await page.locator('#tab-floorplan .current-outside .row span').allTextContents(),
                     ['', 'Outside', '87%', '41.3\u00B0']);
    assert.deepEqual(await page.locator('#tab-charts .dew-outside .row span').allTextContents(), ['Outside', '37.8\u00B0']);
    assert.equal(log.geo, 1);
    assert.deepEqual(log.forecasts, ['?latitude=45.5&longitude=-73.6&current=temperature_2m,relative_humidity_2m,dew_point_2m&temperature_unit=fahrenheit']);
    const cached = JSON.parse(await page.evaluate(() => localStorage.getItem('kesOutsideLoc')));
    assert.deepEqual([cached.lat, cached.lon], [45.5, -73.6]);
  });

  await t.test('charts show all sensors with the reference lines', async () => {
    await page.locator('.tab', { hasText: 'Charts' }).click();
    // The charts were made while their tab was hidden; wait for their layout.
    await page.waitForFunction(() => Chart.getChart('humChart').width > 100 && Chart.getChart('tempChart').width > 100);
    assert.equal(await page.locator('#sensorSelect').inputValue(), '');
    // The answer's series come in no particular order; the reference lines follow them.
    const temp = await chartState(page, 'tempChart');
    assert.deepEqual(temp.labels.slice(0, 5).sort(), NAMES);
    assert.deepEqual(temp.labels.slice(5), ['70\u00B0F', '80\u00B0F']);
    assert.equal(temp.unit, 'hour');
    const hum = await chartState(page, 'humChart');
    assert.deepEqual(hum.labels.sort(), NAMES);
    const options = await page.locator('#sensorSelect option').allTextContents();
    assert.deepEqual(options, ['All Sensors', ...NAMES]);
  });

  await t.test('a legend click hides a sensor in both charts, and it stays hidden', async () => {
    await clickLegend(page, 'tempChart', 'Den');
    assert.deepEqual((await chartState(page, 'tempChart')).hidden, ['Den']);
    assert.deepEqual((await chartState(page, 'humChart')).hidden, ['Den']);
    // A reference line hides only in its own chart.
    await clickLegend(page, 'tempChart', '80\u00B0F');
    assert.deepEqual((await chartState(page, 'tempChart')).hidden, ['Den', '80\u00B0F']);
    assert.deepEqual((await chartState(page, 'humChart')).hidden, ['Den']);
    // The refresh keeps both hidden.
    const before = countOf(log, 'GET /api/data?range=day');
    const batteries = countOf(log, 'GET /api/battery');
    await page.locator('#rangePicker button', { hasText: '1 Day' }).click();
    await waitForRequests(page, log, 'GET /api/battery', batteries + 1);
    assert.equal(countOf(log, 'GET /api/data?range=day'), before + 1);
    assert.deepEqual((await chartState(page, 'tempChart')).hidden, ['Den', '80\u00B0F']);
    // Showing it again from the lower chart shows it in both.
    await clickLegend(page, 'humChart', 'Den');
    assert.deepEqual((await chartState(page, 'tempChart')).hidden, ['80\u00B0F']);
    assert.deepEqual((await chartState(page, 'humChart')).hidden, []);
  });

  await t.test('"1 Month" also asks for range=hour, after the month', async () => {
    const start = log.requests.length;
    const battery = countOf(log, 'GET /api/battery');
    await page.locator('#rangePicker button', { hasText: '1 Month' }).click();
    await waitForRequests(page, log, 'GET /api/battery', battery + 1);
    const data = log.requests.slice(start).filter((r) => r.startsWith('GET /api/data'));
    assert.deepEqual(data, ['GET /api/data?range=month', 'GET /api/data?range=hour']);
    assert.equal((await chartState(page, 'tempChart')).unit, 'day');
    await page.locator('#rangePicker button', { hasText: '1 Day' }).click();
    await waitForRequests(page, log, 'GET /api/battery', battery + 2);
    assert.deepEqual(log.requests.slice(start).filter((r) => r.startsWith('GET /api/data')).slice(2),
                     ['GET /api/data?range=day']);
  });

  await t.test('the dew-point toggle switches the lower chart and is kept', async () => {
    await page.locator('.toggle button', { hasText: 'Dew Point' }).click();
    assert.equal(await page.locator('#humHeading').textContent(), 'Dew point \u00B0F');
    // The attic's air is dry (about 31 % RH) with a dew point near 50 °F.
    const atticLower = () => page.evaluate(() => {
      const values = Chart.getChart('humChart').data.datasets.find((d) => d.label === 'Attic').data.map((p) => p.y);
      return { count: values.length, min: Math.min(...values), max: Math.max(...values) };
    });
    const atticLowerWithin = async (low, high) => {
      let last;
      const within = async () => {
        last = await atticLower();
        return last.count > 0 && last.min > low && last.max < high;
      };
      await waitUntil(page, within, () => 'the attic\'s lower line is ' + JSON.stringify(last) +
                                          ', not within ' + low + '..' + high);
    };
    await atticLowerWithin(45, 55);
    assert.deepEqual((await chartState(page, 'humChart')).labels.sort(), NAMES);
    assert.equal(await page.evaluate(() => localStorage.getItem('kesShowDP')), 'true');
    await page.locator('.toggle button', { hasText: 'RH %' }).click();
    assert.equal(await page.locator('#humHeading').textContent(), 'Humidity %');
    await atticLowerWithin(25, 35);
    assert.equal(await page.evaluate(() => localStorage.getItem('kesShowDP')), 'false');
  });

  await t.test('a click on a "Current" row shows that sensor\'s graph', async () => {
    await page.locator('.tab', { hasText: 'Floor Plan' }).click();
    await page.locator('#tab-floorplan .current-rows .row', { hasText: 'Office' }).click();
    assert.equal(await page.locator('.tab.active').textContent(), 'Charts');
    assert.equal(await page.locator('#sensorSelect').inputValue(), 'Office');
    await page.waitForFunction(() => Chart.getChart('tempChart').data.datasets[0].label === 'Office');
    assert.equal(await page.locator('#backBtn').textContent(), 'All Sensors');
  });

  await t.test('a single sensor gets its average line and trend banner', async () => {
    await page.locator('#sensorSelect').selectOption('Den');
    // The banner may still show the sensor before until Den's load has answered.
    await page.locator('#trendBanner .trend-label', { hasText: /^Den / }).waitFor();
    assert.equal(await page.locator('.trend-label').textContent(), 'Den Rising Fast');
    const temp = await chartState(page, 'tempChart');
    assert.equal(temp.labels.length, 2);
    assert.match(temp.labels[1], /^avg \d+\.\d$/);
    assert.equal(await page.locator('#favBtn').getAttribute('title'), 'Add to favorites');
    await page.locator('#favBtn').click();
    assert.equal(await page.locator('#favBtn').getAttribute('title'), 'Remove from favorites');
    assert.equal(await page.evaluate(() => localStorage.getItem('kesFavorites')), '["Den"]');
    assert.equal(await page.locator('#backBtn').textContent(), 'Favorites');
    await page.locator('#backBtn').click();
    assert.equal(await page.locator('#sensorSelect').inputValue(), '__favorites__');
    await page.locator('#trendBanner').waitFor({ state: 'hidden' });

    // A visit with favourites starts on Favorites; one series gets its average
    // line and the reference lines.
    await page.reload();
    await page.locator('#tab-floorplan .current-rows .row').first().waitFor();
    assert.equal(await page.locator('.tab.active').textContent(), 'Floor Plan');
    assert.equal(await page.locator('#sensorSelect').inputValue(), '__favorites__');
    const labels = (await chartState(page, 'tempChart')).labels;
    assert.equal(labels.length, 4);
    assert.deepEqual([labels[0], labels[2], labels[3]], ['Den', '70\u00B0F', '80\u00B0F']);
    assert.match(labels[1], /^avg \d+\.\d$/);
  });

  await t.test('title editing: Enter saves, Escape restores, blanks give the default', async () => {
    const title = page.locator('#title');
    await title.click();
    await page.keyboard.type('Lab Hub s');
    await page.keyboard.press('Enter');
    assert.equal(await title.textContent(), 'Lab Hub s');
    assert.equal(await title.getAttribute('contenteditable'), 'false');
    assert.equal(await page.title(), 'Lab Hub s');
    assert.equal(await page.evaluate(() => localStorage.getItem('kesTitle')), 'Lab Hub s');
    // Typing "s" into the title did not open the pair view.
    assert.equal(await page.locator('#sensorSelect').inputValue(), '__favorites__');
    await waitForRequests(page, log, 'POST /api/title', 1);
    assert.deepEqual(await serverJSON('/api/title'), { title: 'Lab Hub s' });

    await title.click();
    await page.keyboard.type('Junk');
    await page.keyboard.press('Escape');
    assert.equal(await title.textContent(), 'Lab Hub s');
    assert.equal(await page.title(), 'Lab Hub s');
    await waitForRequests(page, log, 'POST /api/title', 2);
    assert.deepEqual(await serverJSON('/api/title'), { title: 'Lab Hub s' });

    await title.click();
    await page.keyboard.press('Delete');
    await page.keyboard.type('   ');
    await page.keyboard.press('Enter');
    assert.equal(await title.textContent(), 'Kestrune');
    await waitForRequests(page, log, 'POST /api/title', 3);
    assert.deepEqual(await serverJSON('/api/title'), { title: 'Kestrune' });
  });

  await t.test('the S key opens the pair view', async () => {
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('s');
    await page.waitForFunction(() => document.getElementById('sensorSelect').value === '__secret__');
    await page.waitForFunction((label) => Chart.getChart('tempChart').data.datasets[0].label === label, SECRET_LABEL);
    const labels = (await chartState(page, 'tempChart')).labels;
    assert.equal(labels.length, 2);
    assert.match(labels[1], /^avg /);
    assert.equal(await page.locator('#sensorSelect option:checked').textContent(), SECRET_LABEL);
  });

  const png = makePng(400, 300);

  await t.test('upload shows the picture and stores it on the server', async () => {
    await page.locator('.tab', { hasText: 'Floor Plan' }).click();
    await page.locator('#fpUploadInput').setInputFiles({ name: 'plan.png', mimeType: 'image/png', buffer: png });
    await page.locator('#fpArea').waitFor();
    await page.waitForFunction(() => document.getElementById('fpImage').naturalWidth === 400);
    assert.equal(await page.locator('#fpUpload').isHidden(), true);
    assert.equal(await page.locator('#fpEditBtn').textContent(), 'Edit Layout');
    assert.equal(await page.locator('#fpChangeImage').isHidden(), true);
    assert.equal(await page.locator('#fpUploadInput').inputValue(), '');
    const stored = await serverText('/api/floorplan');
    assert.equal(stored.status, 200);
    assert.equal(stored.type, 'image/png');
    assert.ok(stored.body.equals(png));
  });

  async function imageBox() {
    return page.locator('#fpImage').boundingBox();
  }

  async function storedPositions() {
    return serverJSON('/api/floorplan/positions');
  }

  await t.test('a pin is placed from its chip and dragged', async () => {
    await page.locator('#fpEditBtn').click();
    assert.equal(await page.locator('#fpEditBtn').textContent(), 'Done');
    assert.equal(await page.locator('#fpChangeImage').isVisible(), true);
    assert.deepEqual(await page.locator('.fp-chip').allTextContents(), NAMES);
    await page.locator('.fp-chip', { hasText: 'Den' }).click();
    assert.equal(await page.locator('.fp-hint').textContent(), 'Click on the floor plan to place "Den"');

    const box = await imageBox();
    const posts = countOf(log, 'POST /api/floorplan/positions');
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    await waitForRequests(page, log, 'POST /api/floorplan/positions', posts + 1);
    let stored = await storedPositions();
    assert.deepEqual(Object.keys(stored), ['Den']);
    assert.ok(Math.abs(stored.Den.x - 0.25) < 0.01 && Math.abs(stored.Den.y - 0.5) < 0.01, JSON.stringify(stored));
    const pin = page.locator('.fp-pin', { hasText: 'Den' });
    assert.match(await pin.textContent(), /^Den\d+\.\d\u00B0\d+%\u00D7$/);
    assert.equal(await page.locator('.fp-chip', { hasText: 'Den' }).count(), 0);

    // A press that moves 3 px only selects; the drag that follows posts once.
    const pinBox = await pin.boundingBox();
    const cx = pinBox.x + 8, cy = pinBox.y + pinBox.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.move(cx + 3, cy + 2);
    await page.mouse.up();
    assert.match(await pin.getAttribute('class'), /selected/);
    // The minute refresh that ends while the pin is held leaves it to the drag.
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    const batteries = countOf(log, 'GET /api/battery');
    await refresh(page);
    await waitForRequests(page, log, 'GET /api/battery', batteries + 1);
    await nextFrames(page);
    await page.mouse.move(cx + 50, cy + 10, { steps: 5 });
    await page.mouse.move(cx + 100, cy + 30, { steps: 5 });
    await page.mouse.up();
    await waitForRequests(page, log, 'POST /api/floorplan/positions', posts + 2);
    stored = await storedPositions();
    assert.ok(Math.abs(stored.Den.x - (0.25 + 100 / box.width)) < 0.01, JSON.stringify(stored));
    assert.ok(Math.abs(stored.Den.y - (0.5 + 30 / box.height)) < 0.01, JSON.stringify(stored));

    // Dragged past the right edge it stops at the edge.
    const moved = await pin.boundingBox();
    await page.mouse.move(moved.x + 8, moved.y + moved.height / 2);
    await page.mouse.down();
    await page.mouse.move(moved.x + 8 + box.width, moved.y + moved.height / 2, { steps: 5 });
    await page.mouse.up();
    await waitForRequests(page, log, 'POST /api/floorplan/positions', posts + 3);
    assert.equal(countOf(log, 'POST /api/floorplan/positions'), posts + 3);
    stored = await storedPositions();
    assert.equal(stored.Den.x, 1);

    // The pins redrawn while one is held (Enter on the edit button, twice)
    // end the hold: the next minute refresh draws the pins again.
    const held = await pin.boundingBox();
    await page.mouse.move(held.x + 8, held.y + held.height / 2);
    await page.mouse.down();
    await page.focus('#fpEditBtn');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.mouse.up();
    assert.equal(await page.locator('#fpEditBtn').textContent(), 'Done');
    await page.evaluate(() => { document.querySelector('.fp-pin').dataset.drawnBefore = 'yes'; });
    const loads = countOf(log, 'GET /api/battery');
    await refresh(page);
    await waitForRequests(page, log, 'GET /api/battery', loads + 1);
    await nextFrames(page);
    assert.equal(await page.locator('.fp-pin[data-drawn-before]').count(), 0, 'the refresh left the pins stale');
    assert.equal(await page.locator('.fp-pin').count(), 1);
  });

  await t.test('a click on a pin places nothing; the remove button unplaces', async () => {
    await page.locator('.fp-chip', { hasText: 'Attic' }).click();
    await page.locator('.fp-pin', { hasText: 'Den' }).click({ position: { x: 8, y: 8 } });
    assert.equal(await page.locator('.fp-pin').count(), 1);
    assert.deepEqual(Object.keys(await storedPositions()), ['Den']);

    const posts = countOf(log, 'POST /api/floorplan/positions');
    await page.locator('.fp-pin', { hasText: 'Den' }).locator('.fp-pin-remove').click();
    await waitForRequests(page, log, 'POST /api/floorplan/positions', posts + 1);
    assert.deepEqual(await storedPositions(), {});
    assert.equal(await page.locator('.fp-pin').count(), 0);
    assert.equal(await page.locator('.fp-chip', { hasText: 'Den' }).count(), 1);

    // Leave Attic placed for the page without charts below.
    await page.locator('.fp-chip', { hasText: 'Attic' }).click();
    const box = await imageBox();
    await page.mouse.click(box.x + box.width * 0.7, box.y + box.height * 0.3);
    await waitForRequests(page, log, 'POST /api/floorplan/positions', posts + 2);
    await page.locator('#fpEditBtn').click();
    assert.equal(await page.locator('#fpEditBtn').textContent(), 'Edit Layout');
    assert.equal(await page.locator('.fp-pin-remove').count(), 0);
    assert.equal(await page.locator('#fpUnplaced').isHidden(), true);
    await page.screenshot({ path: path.join(os.tmpdir(), 'dashboard-floorplan.png') });
  });

  await t.test('the page asked for nothing outside and raised no error', async () => {
    assert.deepEqual(log.aborted.filter((url) => !url.startsWith('data:')), []);
    assert.deepEqual(log.errors, []);
    // The browser's own line for the floor-plan probe's 404 before the upload is expected.
    const errors = log.console.filter((line) => line.startsWith('error') && !line.includes('status of 404'));
    assert.deepEqual(errors, []);
  });

  await t.test('without Chart.js the panels, banner and pins still render', async () => {
    const bare = await openDashboard({ charts: false });
    try {
      assert.equal(await bare.page.evaluate(() => typeof Chart), 'undefined');
      await bare.page.locator('#batteryBanner').waitFor();
      await bare.page.locator('.fp-pin', { hasText: 'Attic' }).waitFor();
      assert.match(await bare.page.locator('.fp-pin').textContent(), /^Attic\d+\.\d\u00B0\d+%$/);
      assert.equal(await bare.page.title(), 'Kestrune');
      assert.deepEqual(bare.log.errors, []);
    } finally {
      await bare.close();
    }
  });

  await t.test('after a failed positions load no positions are posted', async () => {
    const guarded = await openDashboard({
      handle: async (route, url) => {
        if (route.request().method() === 'GET' && url.pathname === '/api/floorplan/positions') {
          await route.fulfill({ status: 500, contentType: 'text/plain', body: 'broken' });
          return true;
        }
        return false;
      },
    });
    try {
      await guarded.page.locator('#fpEditBtn').click();
      await guarded.page.locator('.fp-chip', { hasText: 'Den' }).click();
      const box = await guarded.page.locator('#fpImage').boundingBox();
      const failed = guarded.page.waitForEvent('console', (m) => m.text().startsWith('Failed to save positions:'));
      await guarded.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await failed;
      assert.equal(countOf(guarded.log, 'POST /api/floorplan/positions'), 0);
      assert.deepEqual(Object.keys(await storedPositions()), ['Attic']);
    } finally {
      await guarded.close();
    }
  });

  await t.test('a late answer of an older load is not applied', async () => {
    let releaseFirst;
    let held = false;
    const slow = await openBrowser({
      handle: async (route, url) => {
        if (!held && url.pathname === '/api/data' && url.search === '?range=day') {
          held = true;
          await new Promise((resolve) => { releaseFirst = resolve; });
          await route.continue();
          return true;
        }
        return false;
      },
    });
    try {
      await slow.page.goto(origin + '/');
      await waitUntil(slow.page, () => slow.log.requests.includes('GET /api/data?range=day'),
                      () => 'the first load did not ask for its data');
      await slow.page.locator('.tab', { hasText: 'Charts' }).click();
      await slow.page.locator('#rangePicker button', { hasText: '1 Year' }).click();
      await slow.page.waitForFunction(() => typeof Chart !== 'undefined' && Chart.getChart('tempChart'));
      assert.equal((await chartState(slow.page, 'tempChart')).unit, 'month');
      releaseFirst();
      // The start sequence goes on once its load returns: the floor plan is probed.
      await waitUntil(slow.page, () => slow.log.requests.some((r) => r.startsWith('GET /api/floorplan?_=')),
                      () => 'the start sequence did not go on');
      // The year load runs on by itself (its hour data, then the battery levels);
      // let it end before counting.
      await waitForRequests(slow.page, slow.log, 'GET /api/battery', 1);
      // The older load stopped at its answer: one battery request, from the year load.
      assert.equal(countOf(slow.log, 'GET /api/battery'), 1);
      assert.equal((await chartState(slow.page, 'tempChart')).unit, 'month');
    } finally {
      await slow.close();
    }
  });

  await t.test('on a phone 320 px wide every range can be chosen; the legend is in code-point order', async () => {
    const phone = await openBrowser({ viewport: { width: 320, height: 640 } });
    try {
      await phone.page.goto(origin + '/');
      await phone.page.locator('#rangePicker button').first().waitFor({ state: 'attached' });
      await phone.page.locator('.tab', { hasText: 'Charts' }).click();
      await phone.page.locator('#rangePicker').waitFor();
      const width = await phone.page.evaluate(() => document.documentElement.clientWidth);
      assert.equal(width, 320);
      const buttons = phone.page.locator('#rangePicker button');
      assert.equal(await buttons.count(), 7);
      for (let i = 0; i < 7; i++) {
        const button = buttons.nth(i);
        const label = await button.textContent();
        // Both boxes at once: the row above may change as ranges are chosen.
        const [box, picker] = await button.evaluate((e) => [e, e.parentElement].map((n) => {
          const r = n.getBoundingClientRect();
          return { x: r.x, y: r.y, width: r.width, height: r.height };
        }));
        // Wholly on screen and inside the picker, which clips what sticks out.
        assert.ok(box.x >= 0 && box.x + box.width <= width, label + ' sticks out: ' + JSON.stringify(box));
        assert.ok(box.x >= picker.x - 0.5 && box.x + box.width <= picker.x + picker.width + 0.5
                  && box.y >= picker.y - 0.5 && box.y + box.height <= picker.y + picker.height + 0.5,
                  label + ' is clipped by the picker');
        assert.equal(await button.evaluate((e) => e.scrollWidth <= e.clientWidth), true, label + ' text is cut');
        await button.click();
        assert.match(await button.getAttribute('class'), /\bactive\b/, label);
      }
      // Nothing makes the page wider than the phone.
      assert.equal(await phone.page.evaluate(() => document.documentElement.scrollWidth), width);
      await phone.page.waitForFunction(() => typeof Chart !== 'undefined' && Chart.getChart('tempChart'));
      const sensorLines = await phone.page.evaluate(
        () => Chart.getChart('tempChart').data.datasets.filter((d) => d.kind === 'sensor').map((d) => d.label));
      assert.ok(sensorLines.length >= 2, JSON.stringify(sensorLines));
      assert.deepEqual(sensorLines, [...sensorLines].sort());
    } finally {
      await phone.close();
    }
  });

  const exit = await stopServer();
  server = null;
  assert.deepEqual(exit, { code: 0, signal: null });
});
