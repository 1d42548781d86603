// The dashboard page in Debian's chromium against the real web server
// (dashboard_test_server: a seeded history and a fake live list).
//
// The page draws its charts with the library the server itself serves; the
// weather and geolocation services are stubbed, and every other request that
// is not for the test server is aborted: the page never reaches the internet
// (and the test runs in a network namespace without it).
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
const logic = require(path.join(source, 'src/publishing/dashboard/dashboard-logic.js'));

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
// Opens a fresh browser profile. `options.charts` false aborts the chart
// scripts; `options.handle(route, url)` may answer a request of the page's own
// server first (return true when it did); `options.init` runs in the page
// before its own scripts.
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
  if (options.init) await context.addInitScript(options.init);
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
      if (options.charts === false && url.pathname.startsWith('/vendor/')) return route.abort();
      if (options.handle && await options.handle(route, url)) return;
      return route.continue();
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
    const sensorLines = chart.data.datasets.filter((d) => d.kind === 'sensor');
    return {
      labels: chart.data.datasets.map((d) => d.label),
      hidden: chart.data.datasets.filter((d, i) => !chart.isDatasetVisible(i)).map((d) => d.label),
      unit: chart.options.scales.x.time.unit,
      // The most points of any sensor line: a minute per point for the
      // short ranges, a few buckets for "1 Month" and "1 Year" over 26 hours.
      points: Math.max(0, ...sensorLines.map((d) => d.data.length)),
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

// Per shown sensor line, the pixels of its colour inside the chart area: the
// line was really drawn, not only handed to the library.
function linePixels(page, canvasId) {
  return page.evaluate((id) => {
    const chart = Chart.getChart(id);
    const area = chart.chartArea;
    const ratio = chart.currentDevicePixelRatio;
    // Until its card is laid out the chart has no area (or one of no size),
    // and nothing is drawn yet.
    const width = area ? Math.ceil((area.right - area.left) * ratio) : 0;
    const height = area ? Math.ceil((area.bottom - area.top) * ratio) : 0;
    if (width < 1 || height < 1) return {};
    const image = chart.canvas.getContext('2d').getImageData(
      Math.floor(area.left * ratio), Math.floor(area.top * ratio), width, height).data;
    const counts = {};
    chart.data.datasets.forEach((d, i) => {
      if (d.kind !== 'sensor' || !chart.isDatasetVisible(i)) return;
      const [r, g, b] = [1, 3, 5].map((k) => parseInt(d.borderColor.slice(k, k + 2), 16));
      let n = 0;
      for (let p = 0; p < image.length; p += 4) {
        if (image[p + 3] > 128 && Math.abs(image[p] - r) < 28 && Math.abs(image[p + 1] - g) < 28
            && Math.abs(image[p + 2] - b) < 28) n++;
      }
      counts[d.label] = n;
    });
    return counts;
  }, canvasId);
}

// Waits until every shown sensor line of the chart has at least `least`
// pixels of its colour on the canvas.
async function waitForDrawnLines(page, canvasId, least) {
  let last;
  await waitUntil(page, async () => {
    last = await linePixels(page, canvasId);
    const counts = Object.values(last);
    return counts.length > 0 && counts.every((n) => n >= least);
  }, () => canvasId + ' lines drawn: ' + JSON.stringify(last));
  return last;
}

// The text of each chart card's note, or null while the card shows its chart.
function chartNotes(page) {
  return page.evaluate(() => ['tempChart', 'humChart'].map((id) => {
    const box = document.getElementById(id).parentElement;
    const note = box.querySelector('.chart-note');
    const canvasShown = getComputedStyle(document.getElementById(id)).visibility !== 'hidden';
    return note.hidden ? (canvasShown ? null : 'canvas hidden without a note') : note.textContent;
  }));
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
    // Every sensor's line is on both canvases, drawn by the library the hub served.
    for (const id of ['tempChart', 'humChart']) {
      const drawn = await waitForDrawnLines(page, id, 100);
      assert.deepEqual(Object.keys(drawn).sort(), NAMES, id);
    }
    assert.deepEqual(await chartNotes(page), [null, null]);
    assert.ok(log.requests.includes('GET /vendor/chart.umd.min.js'), log.requests.join(', '));
    assert.ok(log.requests.includes('GET /vendor/chartjs-adapter-date-fns.bundle.min.js'), log.requests.join(', '));
  });

  await t.test('the server serves the charting library as scripts, unchanged', async () => {
    const vendor = path.join(source, 'src/publishing/dashboard/vendor');
    for (const file of ['chart.umd.min.js', 'chartjs-adapter-date-fns.bundle.min.js']) {
      const answer = await serverText('/vendor/' + file);
      assert.equal(answer.status, 200, file);
      assert.equal(answer.type, 'text/javascript; charset=utf-8', file);
      assert.ok(answer.body.equals(fs.readFileSync(path.join(vendor, file))), file);
    }
    for (const missing of ['/vendor/', '/vendor/README.md', '/vendor/LICENSE-chart.js.md', '/Vendor/chart.umd.min.js',
                           '/vendor/chart.umd.min.js/']) {
      assert.equal((await serverText(missing)).status, 404, missing);
    }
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
    // 26 hours of readings in half-day buckets, on an axis of hours (too short for days).
    const month = await chartState(page, 'tempChart');
    assert.ok(month.points >= 2 && month.points <= 4, JSON.stringify(month));
    assert.equal(month.unit, 'hour');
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

  await t.test('without Chart.js the panels, banner and pins still render; the cards say why', async () => {
    const bare = await openDashboard({ charts: false });
    try {
      assert.equal(await bare.page.evaluate(() => typeof Chart), 'undefined');
      await bare.page.locator('#batteryBanner').waitFor();
      await bare.page.locator('.fp-pin', { hasText: 'Attic' }).waitFor();
      assert.match(await bare.page.locator('.fp-pin').textContent(), /^Attic\d+\.\d\u00B0\d+%$/);
      assert.equal(await bare.page.title(), 'Kestrune');
      assert.deepEqual(bare.log.errors, []);
      await bare.page.locator('.tab', { hasText: 'Charts' }).click();
      const why = 'The charts cannot be drawn: the charting library did not load.';
      assert.deepEqual(await chartNotes(bare.page), [why, why]);
      assert.equal(await bare.page.locator('.chart-note', { hasText: why }).first().isVisible(), true);
      await bare.page.screenshot({ path: path.join(os.tmpdir(), 'dashboard-charts-no-library.png') });
    } finally {
      await bare.close();
    }
  });

  await t.test('a drawing that throws is reported in the cards; the panels still render', async () => {
    const broken = await openBrowser({
      init: () => {
        // The library loads, but every drawing fails.
        let chart;
        Object.defineProperty(window, 'Chart', {
          configurable: true,
          get: () => chart,
          set: (value) => {
            chart = value;
            chart.prototype.update = () => { throw new Error('drawing broke'); };
          },
        });
      },
    });
    try {
      await broken.page.goto(origin + '/');
      await broken.page.locator('#batteryBanner').waitFor();
      await broken.page.locator('.tab', { hasText: 'Charts' }).click();
      const why = 'The charts cannot be drawn: drawing broke';
      await broken.page.locator('.chart-note', { hasText: why }).first().waitFor();
      assert.deepEqual(await chartNotes(broken.page), [why, why]);
      // The next load tries again, and says so again.
      await broken.page.locator('#rangePicker button', { hasText: '1 Hour' }).click();
      await waitForRequests(broken.page, broken.log, 'GET /api/battery', 2);
      assert.deepEqual(await chartNotes(broken.page), [why, why]);
      assert.deepEqual(broken.log.errors, []);
    } finally {
      await broken.close();
    }
  });

  // ---- charts over made-up history answers -----------------------------------
  const nowSec = () => Math.floor(Date.now() / 1000);
  // `count` readings of `value`, one a minute, the last `endAgo` seconds ago.
  const steady = (value, count, endAgo = 60) =>
    Array.from({ length: count }, (_, i) => ({ t: nowSec() - endAgo - (count - 1 - i) * 60, v: value }));

  // A dashboard whose sensor list and history answers are `sensors` and
  // `answers[range]` (an empty answer for the other ranges), on the Charts tab.
  async function openWithHistory(sensors, answers, viewport) {
    const browser = await openBrowser({
      viewport,
      handle: async (route, url) => {
        if (url.pathname === '/api/sensors') {
          await route.fulfill({ json: { sensors } });
          return true;
        }
        if (url.pathname === '/api/data') {
          const make = answers[url.searchParams.get('range')];
          await route.fulfill({ json: make ? make() : { temperature: {}, humidity: {} } });
          return true;
        }
        return false;
      },
    });
    await browser.page.goto(origin + '/');
    // The first load ends with the battery banner, which moves the tabs down.
    await waitForRequests(browser.page, browser.log, 'GET /api/battery', 1);
    await browser.page.locator('#batteryBanner').waitFor();
    await browser.page.locator('.tab', { hasText: 'Charts' }).click();
    return browser;
  }

  // Chooses a range and waits for its load to end (its battery request).
  async function chooseRange(browser, label) {
    const batteries = countOf(browser.log, 'GET /api/battery');
    await browser.page.locator('#rangePicker button', { hasText: label }).click();
    await waitForRequests(browser.page, browser.log, 'GET /api/battery', batteries + 1);
  }

  function axes(page, id) {
    return page.evaluate((canvasId) => {
      const chart = Chart.getChart(canvasId);
      const area = chart.chartArea;
      return {
        area: { top: area.top, bottom: area.bottom, left: area.left, right: area.right },
        yLabels: chart.scales.y.ticks.map((tick) => String(tick.label)),
        xLabels: chart.scales.x.ticks.map((tick) => String(tick.label ?? '')).filter((label) => label.trim()),
        lines: chart.data.datasets.map((d, i) => ({
          label: d.label,
          points: chart.getDatasetMeta(i).data.map((e) => ({ x: e.x, y: e.y })),
        })),
      };
    }, id);
  }

  await t.test('a flat series sits mid-chart, with its average, under one-decimal labels', async () => {
    // Sixty equal readings: their mean is a hair off the readings.
    const flat = await openWithHistory(['Flat'], {
      day: () => ({ temperature: { Flat: steady(68.7, 60) }, humidity: { Flat: steady(45.3, 60) } }),
    });
    try {
      await flat.page.locator('#sensorSelect').selectOption('Flat');
      await flat.page.waitForFunction(() => Chart.getChart('humChart').data.datasets.length === 2
                                            && Chart.getChart('tempChart').data.datasets[0].label === 'Flat');
      for (const id of ['tempChart', 'humChart']) {
        await waitForDrawnLines(flat.page, id, 50);
        const { area, yLabels, lines } = await axes(flat.page, id);
        assert.ok(yLabels.length >= 3, id + ' ' + JSON.stringify(yLabels));
        for (const label of yLabels) assert.match(label, /^-?\d+(\.\d)?$/, id + ' ' + JSON.stringify(yLabels));
        assert.equal(new Set(yLabels).size, yLabels.length, id + ' ' + JSON.stringify(yLabels));
        const [line, average] = lines;
        assert.match(average.label, /^avg (68\.7|45\.3)$/);
        const height = area.bottom - area.top;
        for (const p of [...line.points, ...average.points]) {
          assert.ok(Math.abs(p.y - line.points[0].y) < 1, id + ': the lines part: ' + JSON.stringify(lines));
          assert.ok(p.y > area.top + height / 4 && p.y < area.bottom - height / 4,
                    id + ': the line is at ' + p.y + ' in ' + JSON.stringify(area));
        }
      }
      assert.deepEqual(await chartNotes(flat.page), [null, null]);
    } finally {
      await flat.close();
    }
  });

  await t.test('one reading per sensor shows as a dot in "1 Month" and "1 Year"', async () => {
    const single = (agoSec, temp, hum) => () => ({
      temperature: { Attic: [{ t: nowSec() - agoSec, v: temp }], Den: [{ t: nowSec() - agoSec, v: temp - 6 }] },
      humidity: { Attic: [{ t: nowSec() - agoSec, v: hum }], Den: [{ t: nowSec() - agoSec, v: hum + 10 }] },
    });
    const dots = await openWithHistory(['Attic', 'Den'], {
      month: single(6 * 3600, 80.2, 30), year: single(2 * 86400, 79.5, 33),
    });
    try {
      for (const range of ['1 Month', '1 Year']) {
        await chooseRange(dots, range);
        for (const id of ['tempChart', 'humChart']) {
          const drawn = await waitForDrawnLines(dots.page, id, 10);
          assert.deepEqual(Object.keys(drawn).sort(), ['Attic', 'Den'], range + ' ' + id);
          const { area, xLabels, lines } = await axes(dots.page, id);
          for (const line of lines.filter((l) => !l.label.includes('\u00B0F'))) {
            const [p] = line.points;
            // The time axis starts at the reading; the value axis has room around it.
            assert.ok(p.x >= area.left - 0.5 && p.x <= area.right + 0.5 && p.y > area.top + 2 && p.y < area.bottom - 2,
                      range + ' ' + id + ' ' + line.label + ' at ' + JSON.stringify(p) + ' in ' + JSON.stringify(area));
          }
          assert.ok(xLabels.length >= 2, range + ' ' + id + ' time labels ' + JSON.stringify(xLabels));
        }
      }
    } finally {
      await dots.close();
    }
  });

  await t.test('a range without readings says "No data" in both cards', async () => {
    const empty = await openWithHistory(['Attic'], {
      day: () => ({ temperature: { Attic: steady(70.2, 30) }, humidity: { Attic: steady(40, 30) } }),
    });
    try {
      await waitForDrawnLines(empty.page, 'tempChart', 20);
      await chooseRange(empty, 'Yesterday');
      assert.deepEqual(await chartNotes(empty.page), ['No data', 'No data']);
      assert.equal(await empty.page.locator('.chart-note', { hasText: 'No data' }).first().isVisible(), true);
      // A single sensor without readings in the window is as empty.
      await chooseRange(empty, '1 Day');
      assert.deepEqual(await chartNotes(empty.page), [null, null]);
      // The choice of sensor loads the day again; its answer must not land
      // after the range's and be taken for it.
      const batteries = countOf(empty.log, 'GET /api/battery');
      await empty.page.locator('#sensorSelect').selectOption('Attic');
      await waitForRequests(empty.page, empty.log, 'GET /api/battery', batteries + 1);
      await chooseRange(empty, '6 Hours');
      assert.deepEqual(await chartNotes(empty.page), ['No data', 'No data']);
    } finally {
      await empty.close();
    }
  });

  await t.test('every range has time labels, also with under an hour of readings', async () => {
    const shortHistory = () => ({ temperature: { Attic: steady(70.2, 40) }, humidity: { Attic: steady(40, 40) } });
    const lastEvening = () => {
      const midnight = new Date();
      midnight.setHours(0, 0, 0, 0);
      const end = Math.floor(midnight.getTime() / 1000) - 600;
      const points = (v) => Array.from({ length: 30 }, (_, i) => ({ t: end - (29 - i) * 60, v }));
      return { temperature: { Attic: points(69.1) }, humidity: { Attic: points(41) } };
    };
    const short = await openWithHistory(['Attic'], {
      hour: shortHistory, '6h': shortHistory, today: shortHistory, yesterday: lastEvening, day: shortHistory,
      month: shortHistory, year: shortHistory,
    });
    try {
      for (const [, label] of [['hour', '1 Hour'], ['6h', '6 Hours'], ['today', 'Today'], ['yesterday', 'Yesterday'],
                               ['day', '1 Day'], ['month', '1 Month'], ['year', '1 Year']]) {
        await chooseRange(short, label);
        await waitForDrawnLines(short.page, 'tempChart', 5);
        for (const id of ['tempChart', 'humChart']) {
          const { xLabels } = await axes(short.page, id);
          assert.ok(xLabels.length >= 2, label + ' ' + id + ' time labels ' + JSON.stringify(xLabels));
        }
      }
    } finally {
      await short.close();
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

  await t.test('an image over the limit is refused with the limit; failed writes are shown', async () => {
    const limitAnswer = '{"error":"The floor plan image is larger than the 32 MiB limit.","limitBytes":33554432}';
    let upload = 'refuse';
    let writes = 'fail';
    const picky = await openDashboard({
      handle: async (route, url) => {
        const method = route.request().method();
        if (method === 'POST' && url.pathname === '/api/floorplan') {
          if (upload === 'refuse') await route.fulfill({ status: 413, contentType: 'application/json', body: limitAnswer });
          else if (upload === 'refuse-bare') await route.fulfill({ status: 413, contentType: 'text/plain', body: 'Payload Too Large' });
          else await route.abort('connectionreset');
          return true;
        }
        if (method === 'POST' && (url.pathname === '/api/title' || url.pathname === '/api/floorplan/positions')
            && writes === 'fail') {
          await route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Settings could not be written"}' });
          return true;
        }
        return false;
      },
    });
    const alerts = [];
    picky.page.on('dialog', (dialog) => {
      alerts.push(dialog.message());
      dialog.accept();
    });
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-upload-'));
    try {
      const pickFile = async (file) => {
        const before = alerts.length;
        await picky.page.locator('#fpChangeInput').setInputFiles(file);
        await waitUntil(picky.page, () => alerts.length > before, () => 'no alert for ' + JSON.stringify(file.name || file));
        return alerts[alerts.length - 1];
      };
      // Too large by a byte: refused in the page, nothing is sent.
      const huge = path.join(folder, 'huge.png');
      fs.writeFileSync(huge, '');
      fs.truncateSync(huge, 32 * 1024 * 1024 + 1);
      const posts = countOf(picky.log, 'POST /api/floorplan');
      assert.equal(await pickFile(huge), 'Failed to upload floor plan: The floor plan image is larger than the 32 MiB limit.');
      assert.equal(countOf(picky.log, 'POST /api/floorplan'), posts);

      // The hub's refusal, with and without its reason; a cut connection.
      const small = { name: 'plan.png', mimeType: 'image/png', buffer: makePng(20, 10) };
      const cases = [
        ['refuse', 'Failed to upload floor plan: The floor plan image is larger than the 32 MiB limit.'],
        ['refuse-bare', 'Failed to upload floor plan: The floor plan image is larger than the 32 MiB limit.'],
        ['cut', 'Failed to upload floor plan: The hub closed the connection before it answered.'],
      ];
      for (const [mode, want] of cases) {
        upload = mode;
        assert.equal(await pickFile(small), want, mode);
      }
      assert.equal(countOf(picky.log, 'POST /api/floorplan'), posts + 3);
      // The picture already on the server stays shown.
      assert.equal(await picky.page.locator('#fpArea').isVisible(), true);

      // A title the hub did not store is shown as not saved, until one is.
      const notice = picky.page.locator('#writeNotice');
      assert.equal(await notice.isHidden(), true);
      await picky.page.locator('#title').click();
      await picky.page.keyboard.type(' Two');
      await picky.page.keyboard.press('Enter');
      await notice.waitFor();
      assert.equal(await notice.textContent(), 'The title was not saved: Settings could not be written');
      // A pin that could not be stored says so as well.
      await picky.page.locator('#fpEditBtn').click();
      await picky.page.locator('.fp-chip', { hasText: 'Den' }).click();
      const box = await picky.page.locator('#fpImage').boundingBox();
      await picky.page.mouse.click(box.x + box.width / 3, box.y + box.height / 3);
      await picky.page.locator('#writeNotice div', { hasText: 'The sensor positions were not saved: Settings could not be written' }).waitFor();
      assert.equal(await notice.locator('div').count(), 2);
      await picky.page.screenshot({ path: path.join(os.tmpdir(), 'dashboard-write-failed.png') });

      writes = 'pass';
      const titlePosts = countOf(picky.log, 'POST /api/title');
      await picky.page.locator('#title').click();
      await picky.page.keyboard.press('Enter');
      await waitForRequests(picky.page, picky.log, 'POST /api/title', titlePosts + 1);
      await picky.page.locator('#writeNotice div', { hasText: 'title' }).waitFor({ state: 'detached' });
      assert.equal(await notice.textContent(), 'The sensor positions were not saved: Settings could not be written');
      // Put the positions back as the steps below expect them.
      await picky.page.locator('.fp-pin', { hasText: 'Den' }).locator('.fp-pin-remove').click();
      await notice.waitFor({ state: 'hidden' });
      assert.deepEqual(Object.keys(await storedPositions()), ['Attic']);
    } finally {
      await picky.close();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

  await t.test('at 1280 px the "Current" rows show alike names whole, in their sensors\' colours', async () => {
    const sensors = ['GVH5075_1234', 'GVH5075_ABCD', 'GVH5075_9F3E', 'Living Room'];
    const series = (v) => Object.fromEntries(sensors.map((name, i) => [name, steady(v + i, 3)]));
    const browser = await openWithHistory(sensors, { day: () => ({ temperature: series(70), humidity: series(40) }) },
      { width: 1280, height: 900 });
    try {
      const names = browser.page.locator('#tab-charts .current-rows .row .name');
      await names.first().waitFor();
      const shown = await names.evaluateAll((nodes) => nodes.map((n) => ({
        text: n.textContent, whole: n.scrollWidth <= n.clientWidth && n.scrollHeight <= n.clientHeight + 1,
        color: getComputedStyle(n.previousElementSibling).backgroundColor,
      })));
      assert.deepEqual(shown.map((n) => n.text).sort(), [...sensors].sort());
      for (const n of shown) assert.ok(n.whole, n.text + ' is cut');
      // The page's colours are the shared rule's over the history's names.
      const colors = Object.fromEntries(logic.colorMapFor(sensors));
      const rgb = (hex) => 'rgb(' + [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ') + ')';
      for (const n of shown) assert.equal(n.color, rgb(colors[n.text]), n.text);
      assert.equal(new Set(shown.map((n) => n.color)).size, sensors.length);
    } finally {
      await browser.close();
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
      assert.ok((await chartState(slow.page, 'tempChart')).points <= 2);
      releaseFirst();
      // The start sequence goes on once its load returns: the floor plan is probed.
      await waitUntil(slow.page, () => slow.log.requests.some((r) => r.startsWith('GET /api/floorplan?_=')),
                      () => 'the start sequence did not go on');
      // The year load runs on by itself (its hour data, then the battery levels);
      // let it end before counting.
      await waitForRequests(slow.page, slow.log, 'GET /api/battery', 1);
      // The older load stopped at its answer: one battery request, from the year load.
      assert.equal(countOf(slow.log, 'GET /api/battery'), 1);
      assert.ok((await chartState(slow.page, 'tempChart')).points <= 2);
    } finally {
      await slow.close();
    }
  });

  await t.test('on a phone 320 px wide every range can be chosen; the legend is in code-point order', async () => {
    const phone = await openBrowser({ viewport: { width: 320, height: 640 } });
    try {
      await phone.page.goto(origin + '/');
      await phone.page.locator('#rangePicker button').first().waitFor({ state: 'attached' });
      // The battery banner comes with the first load and moves the tabs down:
      // a click aimed before it shows could land on the banner.
      await phone.page.locator('#batteryBanner').waitFor();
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
