// The dashboard's pure functions under Node's test runner.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const source = process.env.KESTRUNE_SOURCE_DIR || path.join(__dirname, '..', '..');
const logic = require(path.join(source, 'src/publishing/dashboard/dashboard-logic.js'));

const MINUS = '\u2212';
const NOW = 1_800_000_000; // seconds

// A series of `minutes` ending at `end` with one point every quarter hour
// (steps that binary floating point holds exactly), rising `ratePerHour`.
function ramp(minutes, ratePerHour, end = NOW, start = 70) {
  const points = [];
  for (let m = minutes; m >= 0; m -= 15) {
    points.push({ t: end - m * 60, v: start + ratePerHour * (minutes - m) / 60 });
  }
  return points;
}

test('dew point: Magnus formula in °F, no dew point without humidity', () => {
  const cases = [
    [70, 50, 50.5],
    [70, 100, 70.0],
    [32, 100, 32.0],
    [86, 60, 70.5],
    [70, 0, null],
    [70, -3, null],
    [NaN, 50, null],
    [70, Infinity, null],
  ];
  for (const [t, h, want] of cases) {
    const got = logic.calcDewPoint(t, h);
    if (want === null) assert.equal(got, null, `${t} °F ${h} %`);
    else assert.equal(got.toFixed(1), want.toFixed(1), `${t} °F ${h} %`);
  }
});

test('dew-point series pairs points by position at the temperature time', () => {
  const temps = [{ t: 10, v: 70 }, { t: 20, v: 70 }, { t: 30, v: 70 }];
  const hums = [{ t: 11, v: 100 }, { t: 21, v: 0 }];
  assert.deepEqual(logic.dewPointSeries(temps, hums).map((p) => [p.t, p.v.toFixed(1)]), [[10, '70.0']]);
});

test('trend: least-squares slope of the window, falling back to the last three points', () => {
  const linear = ramp(90, 1.2);
  const trend = logic.trendOf(linear, 3600);
  assert.ok(Math.abs(trend.rate - 1.2) < 1e-9);
  assert.ok(Math.abs(trend.spanMin - 60) < 1e-9);
  assert.ok(Math.abs(trend.change - 1.2) < 1e-9);
  assert.equal(trend.last, linear[linear.length - 1].v);

  // Only two points lie in the last 30 minutes: the last three are used, so
  // the older point's steeper rise shows in the slope.
  const sparse = [{ t: NOW - 7200, v: 60 }, { t: NOW - 3600, v: 66 }, { t: NOW - 1200, v: 67 }, { t: NOW, v: 68 }];
  const fallback = logic.trendOf(sparse, 1800);
  assert.ok(Math.abs(fallback.spanMin - 60) < 1e-9);
  const xs = [0, 40 / 60, 1], ys = [66, 67, 68];
  const n = 3, sx = xs.reduce((a, b) => a + b), sy = ys.reduce((a, b) => a + b);
  const sxy = xs.reduce((a, x, i) => a + x * ys[i], 0), sxx = xs.reduce((a, x) => a + x * x, 0);
  assert.ok(Math.abs(fallback.rate - (n * sxy - sx * sy) / (n * sxx - sx * sx)) < 1e-9);

  assert.equal(logic.trendOf([{ t: NOW, v: 1 }], 3600), null);
  assert.equal(logic.trendOf([], 3600), null);
  assert.equal(logic.trendOf([{ t: NOW, v: 1 }, { t: NOW, v: 2 }, { t: NOW, v: 3 }], 3600), null);
});

test('trend arrow and banner follow the thresholds and staleness', () => {
  const cases = [
    // minutes old, rate per hour, arrow, banner label
    { age: 21, rate: 3, arrow: null, banner: null },
    { age: 19, rate: 0.4, arrow: 'flat', banner: null },
    { age: 0, rate: -0.4, arrow: 'flat', banner: null },
    { age: 0, rate: 0.6, arrow: 'up', banner: 'Den Rising' },
    { age: 0, rate: 1.9, arrow: 'up', banner: 'Den Rising' },
    { age: 0, rate: 2.0, arrow: 'up', banner: 'Den Rising Fast' },
    { age: 0, rate: -1.0, arrow: 'down', banner: 'Den Falling' },
    { age: 0, rate: -2.4, arrow: 'down', banner: 'Den Falling Fast' },
  ];
  for (const c of cases) {
    const series = ramp(60, c.rate, NOW - c.age * 60);
    const arrow = logic.trendArrow(series, NOW);
    assert.equal(arrow ? arrow.direction : null, c.arrow, JSON.stringify(c));
    const banner = logic.trendBanner('Den', series, [{ t: NOW, v: 41.6 }], NOW);
    assert.equal(banner ? banner.label : null, c.banner, JSON.stringify(c));
  }
  assert.equal(logic.trendArrow([], NOW), null);
  assert.equal(logic.trendArrow(undefined, NOW), null);
});

test('trend thresholds hold for ramps whose slope rounds either way', () => {
  // One point a minute: most of these ramps do not sit exactly on the binary
  // grid, so the fitted rate lands a hair above or below the true one.
  const perMinute = (minutes, ratePerHour, start) => {
    const points = [];
    for (let i = 0; i <= minutes; i++) points.push({ t: NOW - (minutes - i) * 60, v: start + ratePerHour * i / 60 });
    return points;
  };
  const cases = [
    [0.5, 'up', 'Den Rising'], [-0.5, 'down', 'Den Falling'],
    [2.0, 'up', 'Den Rising Fast'], [-2.0, 'down', 'Den Falling Fast'],
    [0.49, 'flat', null], [1.99, 'up', 'Den Rising'],
  ];
  let roundedDown = 0, roundedUp = 0;
  for (const [rate, direction, label] of cases) {
    for (const minutes of [10, 20, 29, 30]) {
      for (const start of [40.1, 55.55, 68.3, 70, 71.7]) {
        const series = perMinute(minutes, rate, start);
        const fitted = logic.trendOf(series, logic.BANNER_WINDOW_SEC).rate;
        if (Math.abs(fitted) < Math.abs(rate)) roundedDown++;
        if (Math.abs(fitted) > Math.abs(rate)) roundedUp++;
        const where = rate + ' over ' + minutes + ' min from ' + start;
        assert.equal(logic.trendArrow(series, NOW).direction, direction, where);
        const banner = logic.trendBanner('Den', series, [], NOW);
        assert.equal(banner && banner.label, label, where);
      }
    }
  }
  assert.ok(roundedDown > 0 && roundedUp > 0, 'the ramps round both ways');
});

test('trend texts: signs, one decimal and minutes', () => {
  const falling = ramp(30, -2.5);
  const arrow = logic.trendArrow(falling, NOW);
  assert.equal(arrow.tooltip, MINUS + '1.3\u00B0 over the last 30 min');
  const banner = logic.trendBanner('Den', falling, [{ t: NOW, v: 41.6 }], NOW);
  assert.deepEqual(banner, {
    direction: 'down',
    fast: true,
    label: 'Den Falling Fast',
    detail: MINUS + '2.5\u00B0F/hr \u00B7 ' + MINUS + '1.3\u00B0 over the last 30 min',
    value: (70 - 1.25).toFixed(1) + '\u00B0',
    humidity: '42% RH',
  });
  const noHumidity = logic.trendBanner('Den', ramp(30, 1), [], NOW);
  assert.equal(noHumidity.humidity, '');
  assert.equal(noHumidity.detail, '+1.0\u00B0F/hr \u00B7 +0.5\u00B0 over the last 30 min');
  // A span under half a minute still reads "1 min".
  const quick = [{ t: NOW - 20, v: 70 }, { t: NOW - 10, v: 70.1 }, { t: NOW, v: 70.2 }];
  assert.match(logic.trendArrow(quick, NOW).tooltip, / 1 min$/);
});

test('pair view averages the two sensors and skips the second one\'s gaps', () => {
  const a = [0, 60, 120, 180, 1000, 2000, 2060].map((t) => ({ t, v: 70 }));
  const b = [{ t: 30, v: 60 }, { t: 90, v: 62 }, { t: 150, v: 64 }, { t: 2030, v: 66 }, { t: 2090, v: 66 }];
  // b's mean spacing is 515 s, so the largest gap is 1545 s: the stretch
  // 150..2030 (1880 s) gives no averaged points.
  const out = logic.averageSeries(a, b);
  assert.deepEqual(out.map((p) => [p.t, p.v]), [[60, 65.5], [120, 66.5], [2060, 68]]);
  assert.deepEqual(logic.averageSeries(a, []), []);
  assert.deepEqual(logic.averageSeries(undefined, b), []);
  // Equal neighbours in time give b's value, a single point covers only its time.
  assert.equal(logic.valueAt([{ t: 5, v: 1 }], 5, 300), 1);
  assert.equal(logic.valueAt([{ t: 5, v: 1 }], 6, 300), null);
  assert.equal(logic.valueAt([{ t: 0, v: 0 }, { t: 200, v: 10 }], 50, 300), 2.5);
  assert.equal(logic.valueAt([{ t: 0, v: 0 }, { t: 400, v: 10 }], 50, 300), null);
});

test('series by view, with names that look like object members', () => {
  const series = new Map([['Den', [{ t: 1, v: 70 }]], ['constructor', [{ t: 1, v: 71 }]],
                          ['Bedroom', [{ t: 1, v: 60 }]], ['Office', [{ t: 1, v: 62 }]]]);
  const favorites = new Set(['constructor', 'Nowhere']);
  assert.deepEqual([...logic.seriesForView('', series, favorites).keys()], ['Den', 'constructor', 'Bedroom', 'Office']);
  assert.deepEqual([...logic.seriesForView(logic.FAVORITES_VIEW, series, favorites).keys()], ['constructor']);
  assert.deepEqual([...logic.seriesForView('Den', series, favorites).keys()], ['Den']);
  assert.deepEqual([...logic.seriesForView('toString', series, favorites).keys()], []);
  const pair = logic.seriesForView(logic.SECRET_VIEW, series, favorites);
  assert.deepEqual([...pair.keys()], [logic.SECRET_LABEL]);
  assert.deepEqual(pair.get(logic.SECRET_LABEL), [{ t: 1, v: 61 }]);
});

test('history answers become Maps; bad points are dropped', () => {
  const answer = JSON.parse('{"temperature":{"__proto__":[{"t":1,"v":2}],"Den":[{"t":1,"v":"x"},{"t":2,"v":3}]},' +
                            '"humidity":[]}');
  const data = logic.parseHistory(answer);
  assert.deepEqual([...data.temperature.keys()], ['__proto__', 'Den']);
  assert.deepEqual(data.temperature.get('Den'), [{ t: 2, v: 3 }]);
  assert.equal(data.humidity.size, 0);
  assert.equal(logic.parseHistory(null).temperature.size, 0);
});

test('datasets: average line only for one series outside All Sensors; reference lines span all', () => {
  const colors = logic.colorMapFor(['Den', 'Attic']);
  const one = new Map([['Den', [{ t: 100, v: 70 }, { t: 200, v: 73 }]]]);
  const cases = [
    { view: '', series: one, labels: ['Den'] },
    { view: 'Den', series: one, labels: ['Den', 'avg 71.5'] },
    { view: logic.FAVORITES_VIEW, series: one, labels: ['Den', 'avg 71.5'] },
    { view: logic.FAVORITES_VIEW, series: new Map([...one, ['Attic', [{ t: 50, v: 90 }]]]), labels: ['Attic', 'Den'] },
    { view: 'Den', series: new Map([['Den', []]]), labels: ['Den'] },
  ];
  for (const c of cases) {
    assert.deepEqual(logic.buildDatasets(c.series, colors, c.view).map((d) => d.label), c.labels, c.view);
  }
  const [line, avg] = logic.buildDatasets(one, colors, 'Den');
  assert.deepEqual(line.data, [{ x: 100000, y: 70 }, { x: 200000, y: 73 }]);
  assert.equal(line.borderColor, colors.get('Den'));
  assert.equal(line.backgroundColor, colors.get('Den') + '18');
  assert.deepEqual(avg.data, [{ x: 100000, y: 71.5 }, { x: 200000, y: 71.5 }]);
  assert.deepEqual(avg.borderDash, [6, 4]);
  assert.equal(logic.buildDatasets(new Map([['Unknown', []]]), colors, '')[0].borderColor,
    logic.COLORS[logic.colorSlot('Unknown')]);
  assert.equal(logic.buildDatasets(new Map([['Attic', []]]), colors, '')[0].borderColor, colors.get('Attic'));

  const sets = logic.buildDatasets(new Map([...one, ['Attic', [{ t: 50, v: 90 }, { t: 150, v: 91 }]]]), colors, '');
  logic.addTempReferenceLines(sets);
  const refs = sets.filter((d) => d.kind === 'reference');
  assert.deepEqual(refs.map((d) => [d.label, d.data]), [
    ['70\u00B0F', [{ x: 50000, y: 70 }, { x: 200000, y: 70 }]],
    ['80\u00B0F', [{ x: 50000, y: 80 }, { x: 200000, y: 80 }]],
  ]);
  assert.equal(logic.addTempReferenceLines(logic.buildDatasets(new Map([['Den', []]]), colors, '')).length, 1);
});

test('legend order is the names\' code-point order, whatever order the answer had', () => {
  const names = ['b', 'B', '\u{1F600} emoji', '\uFF21 wide A', 'a', 'Z', '\u00E9t\u00E9', ''];
  const expected = ['', 'B', 'Z', 'a', 'b', '\u00E9t\u00E9', '\uFF21 wide A', '\u{1F600} emoji'];
  for (const order of [names, [...names].reverse()]) {
    const series = new Map(order.map((n) => [n, []]));
    assert.deepEqual(logic.buildDatasets(series, logic.colorMapFor(names), '').map((d) => d.label), expected);
  }
  // UTF-16 order would put U+1F600 (a surrogate pair) before U+FF21.
  assert.equal(logic.compareCodePoints('\u{1F600}', '\uFF21'), 1);
  assert.equal(logic.compareCodePoints('ab', 'a'), 1);
  assert.equal(logic.compareCodePoints('a', 'a'), 0);
});

test('colours follow the rule the desktop shares, whatever the other sensors are', () => {
  const shared = JSON.parse(require('node:fs').readFileSync(
    require('node:path').join(__dirname, '..', 'sensor-colours.json'), 'utf8'));
  assert.deepEqual(logic.COLORS, shared.palette);
  for (const [name, slot] of Object.entries(shared.ownSlots)) assert.equal(logic.colorSlot(name), slot, name);
  for (const history of shared.histories) {
    const map = logic.colorMapFor([...history.names].reverse());
    for (const [name, slot] of Object.entries(history.slots)) assert.equal(map.get(name), logic.COLORS[slot], name);
  }
  // A sensor renamed (to a name of a colour no other holds) or gone from the
  // history takes no other sensor's colour away; a name the map does not
  // hold still has its own colour.
  const before = logic.colorMapFor(['GVH5075_1234', 'GVH5075_ABCD', 'Living Room']);
  const renamed = logic.colorMapFor(['GVH5075_1234', 'Office', 'Living Room']);
  const gone = logic.colorMapFor(['GVH5075_1234']);
  for (const kept of ['GVH5075_1234', 'Living Room']) {
    assert.equal(renamed.get(kept), before.get(kept), kept);
    assert.equal(logic.colorOf(gone, kept), before.get(kept), kept);
  }
});

test('time unit by range', () => {
  const cases = { hour: 'minute', '6h': 'minute', today: 'hour', yesterday: 'hour', day: 'hour', month: 'day', year: 'month' };
  for (const [range, unit] of Object.entries(cases)) assert.equal(logic.timeUnitFor(range), unit, range);
});

test('a series of one point gets a dot drawn whole; longer ones draw no markers', () => {
  const colors = logic.colorMapFor(['Den']);
  const [single] = logic.buildDatasets(new Map([['Den', [{ t: 100, v: 70 }]]]), colors, '');
  assert.equal(single.pointRadius, logic.SINGLE_POINT_RADIUS);
  assert.ok(single.pointRadius >= 3);
  assert.equal(single.pointBackgroundColor, colors.get('Den'));
  assert.equal(single.clip, false);
  const [line] = logic.buildDatasets(new Map([['Den', [{ t: 100, v: 70 }, { t: 200, v: 71 }]]]), colors, '');
  assert.equal(line.pointRadius, 0);
  assert.equal('clip' in line, false);
});

test('no data: only sensor lines with points count', () => {
  const colors = logic.colorMapFor(['Den']);
  assert.equal(logic.hasSensorPoints([]), false);
  assert.equal(logic.hasSensorPoints(logic.buildDatasets(new Map([['Den', []]]), colors, 'Den')), false);
  assert.equal(logic.hasSensorPoints(logic.buildDatasets(new Map([['Den', [{ t: 1, v: 2 }]]]), colors, '')), true);
  const refsOnly = [{ kind: 'reference', data: [{ x: 1, y: 70 }, { x: 2, y: 70 }] }];
  assert.equal(logic.hasSensorPoints(refsOnly), false);
});

test('value axis: a flat series is padded around its middle; a wide one is left alone', () => {
  const cases = [
    // data limits -> axis limits
    [[68.7, 68.70000000000002], [67.7, 69.7]],
    [[68.7, 68.7], [67.7, 69.7]],
    [[0, 0], [-1, 1]],
    [[40, 41], [39.5, 41.5]],
    [[40, 42], [40, 42]],
    [[30, 90], [30, 90]],
  ];
  for (const [[min, max], [wantMin, wantMax]] of cases) {
    const got = logic.paddedValueRange(min, max);
    assert.ok(Math.abs(got.min - wantMin) < 1e-9 && Math.abs(got.max - wantMax) < 1e-9,
              min + '..' + max + ' gave ' + JSON.stringify(got));
  }
  // No data at all: the library's own limits stay.
  assert.deepEqual(logic.paddedValueRange(Infinity, -Infinity), { min: Infinity, max: -Infinity });
});

test('value-axis labels: the step\'s decimals, never more than the data\'s one', () => {
  const ticks = (...values) => values.map((value) => ({ value }));
  const cases = [
    [68.70000000000002, ticks(68.6, 68.70000000000002, 68.8), '68.7'],
    [68.7, ticks(68.7, 68.70000000000001), '68.7'],
    [69, ticks(68.5, 69, 69.5), '69.0'],
    [70, ticks(60, 70, 80), '70'],
    [68.75, ticks(68.7, 68.75, 68.8), '68.8'],
    [-0.04, ticks(-0.1, -0.04, 0.1), '0.0'],
    [72.3, ticks(72.3), '72.3'],
  ];
  for (const [value, list, want] of cases) assert.equal(logic.valueTickLabel(value, list), want, String(value));
});

test('time axis: window by range, from the first point, finer unit for short spans', () => {
  process.env.TZ = 'UTC';
  const HOUR = 3600000;
  const now = Date.UTC(2026, 11, 14, 20, 40); // 20:40 UTC
  const line = (...times) => [{ kind: 'sensor', data: times.map((x) => ({ x, y: 70 })) }];
  const cases = [
    // range, datasets, min, max, unit
    ['day', line(now - 26 * HOUR, now - HOUR), now - 24 * HOUR, now, 'hour'],
    ['day', line(now - 40 * 60000, now - 60000), now - 40 * 60000, now, 'minute'],
    ['today', line(now - 30 * 60000), Date.UTC(2026, 11, 14), now, 'hour'],
    ['yesterday', line(Date.UTC(2026, 11, 13, 23, 20), Date.UTC(2026, 11, 13, 23, 50)),
     Date.UTC(2026, 11, 13, 23, 20), Date.UTC(2026, 11, 14), 'minute'],
    ['yesterday', [], Date.UTC(2026, 11, 13), Date.UTC(2026, 11, 14), 'hour'],
    ['hour', line(now - 50 * 60000, now), now - 50 * 60000, now, 'minute'],
    ['month', line(now - 6 * HOUR), now - 6 * HOUR, now, 'hour'],
    ['month', line(now - 40 * 60000), now - 40 * 60000, now, 'minute'],
    ['month', line(now - 40 * 86400000, now - 2 * 86400000), now - 30 * 86400000, now, 'day'],
    ['year', line(now - 20 * 86400000), now - 20 * 86400000, now, 'day'],
    ['year', line(now - 400 * 86400000, now), now - 365 * 86400000, now, 'month'],
    // One reading right now: a minute of room before it.
    ['6h', line(now), now - 60000, now, 'minute'],
    // Readings ahead of the browser's clock stay on the axis.
    ['hour', line(now - 30 * 60000, now + 5 * 60000), now - 30 * 60000, now + 5 * 60000, 'minute'],
  ];
  for (const [range, datasets, min, max, unit] of cases) {
    assert.deepEqual(logic.timeAxis(range, datasets, now), { min, max, unit }, range);
  }
  // Average and reference lines do not move the axis.
  const withRefs = [...line(now - 2 * HOUR), { kind: 'reference', data: [{ x: now - 30 * HOUR, y: 70 }] }];
  assert.equal(logic.timeAxis('day', withRefs, now).min, now - 2 * HOUR);
});

test('upload and settings-write refusals say why', () => {
  const limitAnswer = '{"error":"The floor plan image is larger than the 32 MiB limit.","limitBytes":33554432}';
  const uploads = [
    [413, limitAnswer, 'The floor plan image is larger than the 32 MiB limit.'],
    [413, '{"limitBytes":16777216}', 'The floor plan image is larger than the 16 MiB limit.'],
    [413, '{"limitBytes":1572864}', 'The floor plan image is larger than the 1.5 MiB limit.'],
    [413, 'Payload Too Large', 'The floor plan image is larger than the 32 MiB limit.'],
    [413, '', 'The floor plan image is larger than the 32 MiB limit.'],
    [500, '{"error":"The disk is full."}', 'The disk is full.'],
    [500, 'Failed to save floor plan', 'Upload failed'],
    [400, 'Invalid data', 'Upload failed'],
  ];
  for (const [status, text, want] of uploads) assert.equal(logic.uploadFailure(status, text), want, text);
  assert.equal(logic.floorPlanTooLarge(logic.FLOOR_PLAN_MAX_BYTES), 'The floor plan image is larger than the 32 MiB limit.');

  const writes = [
    [500, '{"error":"Settings could not be written"}', 'Settings could not be written'],
    [400, 'Missing title', 'Missing title'],
    [503, '', 'HTTP 503'],
    [502, '<html><body>Bad gateway</body></html>', 'HTTP 502'],
    [500, '{"ok":false}', 'HTTP 500'],
  ];
  for (const [status, text, want] of writes) assert.equal(logic.writeFailure(status, text), want, text);
});

test('current rows: listed sensors with a last temperature, warmest first', () => {
  const temps = new Map([['A', [{ t: 1, v: 60 }]], ['B', [{ t: 1, v: 75 }, { t: 2, v: 72 }]], ['C', []], ['Z', [{ t: 1, v: 99 }]]]);
  const hums = new Map([['B', [{ t: 2, v: 40 }]]]);
  assert.deepEqual(logic.currentRows(['A', 'B', 'C', 'D'], temps, hums), [
    { name: 'B', temp: 72, hum: 40 },
    { name: 'A', temp: 60, hum: null },
  ]);
});

test('dew-point panel: attic by name in any case, indoor mean over favourites', () => {
  const temps = new Map([['ATTIC', [{ t: 1, v: 70 }]], ['Den', [{ t: 1, v: 70 }]], ['Hall', [{ t: 1, v: 70 }]],
                         ['Bare', [{ t: 1, v: 70 }]]]);
  const hums = new Map([['ATTIC', [{ t: 1, v: 100 }]], ['Den', [{ t: 1, v: 50 }]], ['Hall', [{ t: 1, v: 100 }]]]);
  const panel = logic.dewPointPanel(['ATTIC', 'Bare', 'Den', 'Hall'], temps, hums, new Set(['Den', 'Hall', 'Bare', 'Gone']));
  assert.equal(panel.attic.name, 'ATTIC');
  assert.equal(panel.attic.dewPoint.toFixed(1), '70.0');
  assert.equal(panel.indoor.toFixed(2), ((logic.calcDewPoint(70, 50) + 70) / 2).toFixed(2));
  assert.deepEqual(logic.dewPointPanel(['Den'], temps, hums, new Set()), { attic: null, indoor: null });
});

test('latest readings keep names the answer does not hold', () => {
  const latest = new Map([['Old', { temp: 1, hum: 2 }]]);
  logic.updateLatestReadings(latest, ['Old', 'Den', 'Hum'],
                             new Map([['Den', [{ t: 1, v: 70 }]]]), new Map([['Hum', []]]));
  assert.deepEqual([...latest], [['Old', { temp: 1, hum: 2 }], ['Den', { temp: 70, hum: null }],
                                 ['Hum', { temp: null, hum: null }]]);
});

test('favourites from storage', () => {
  assert.deepEqual([...logic.parseFavorites('["Den",3,"Hall"]')], ['Den', 'Hall']);
  for (const bad of [null, '', '{}', 'not json', '"Den"']) assert.equal(logic.parseFavorites(bad).size, 0, String(bad));
});

test('battery banner: below 15 %, lowest first', () => {
  const cases = [
    { sensors: [{ name: 'Den', battery: 9 }, { name: 'Hall', battery: 15 }], want: { title: 'Replace Battery', list: 'Den (9%)' } },
    {
      sensors: [{ name: 'A', battery: 14 }, { name: 'B', battery: 3 }, { name: 'C', battery: 80 }, { name: 'D', battery: 0 }],
      want: { title: 'Replace 3 Batteries', list: 'D (0%) \u00B7 B (3%) \u00B7 A (14%)' },
    },
    { sensors: [{ name: 'Den', battery: 15 }], want: null },
    { sensors: [], want: null },
    { sensors: [{ name: 'Den', battery: '3' }, { battery: 2 }, null], want: null },
  ];
  for (const c of cases) assert.deepEqual(logic.batteryBanner({ sensors: c.sensors }), c.want);
  assert.equal(logic.batteryBanner(null), null);
});

test('positions: round trip with any name, bad entries dropped', () => {
  const text = '{"__proto__":{"x":0.1,"y":0.2},"constructor":{"x":1,"y":0},"Den":{"x":"a","y":0},"Hall":null,"Gone":{"x":0.5,"y":0.5}}';
  const map = logic.parsePositions(text);
  assert.deepEqual([...map.keys()], ['__proto__', 'constructor', 'Gone']);
  const back = JSON.parse(logic.positionsJSON(map));
  assert.deepEqual(Object.keys(back), ['__proto__', 'constructor', 'Gone']);
  assert.deepEqual(back.__proto__, { x: 0.1, y: 0.2 });
  assert.equal(logic.parsePositions('not json').size, 0);
  assert.equal(logic.parsePositions('[1,2]').size, 0);
  assert.equal(logic.positionsJSON(new Map()), '{}');
});

test('dragging: nothing until the pointer moves more than 4 px, then clamped to the picture', () => {
  const start = { x: 0.5, y: 0.5 };
  const cases = [
    [4, -4, false, null],
    [5, 0, false, { x: 0.505, y: 0.5 }],
    [0, -5, false, { x: 0.5, y: 0.495 }],
    [2, 1, true, { x: 0.502, y: 0.501 }],
    [900, -900, false, { x: 1, y: 0 }],
  ];
  for (const [dx, dy, dragging, want] of cases) {
    const got = logic.dragPosition(start, dx, dy, 1000, 1000, dragging);
    if (want === null) assert.equal(got, null);
    else assert.deepEqual({ x: +got.x.toFixed(6), y: +got.y.toFixed(6) }, want);
  }
});

test('cached outside location: a day long, finite numbers only', () => {
  const now = 1_800_000_000_000;
  const hour = 3_600_000;
  const loc = (fields) => JSON.stringify(Object.assign({ lat: 45.5, lon: -73.6, at: now - 23 * hour }, fields));
  assert.deepEqual(logic.cachedLocation(loc({}), now), { lat: 45.5, lon: -73.6, at: now - 23 * hour });
  const unusable = [loc({ at: now - 25 * hour }), loc({ at: now - 24 * hour }), loc({ lat: 'x' }), loc({ lon: null }),
                    loc({ at: 'now' }), '{"lat":1e999,"lon":0,"at":1}', 'garbage', null, '[]'];
  for (const text of unusable) assert.equal(logic.cachedLocation(text, now), null, String(text));
  assert.equal(logic.forecastPath({ lat: 45.5, lon: -73.6 }),
               '/v1/forecast?latitude=45.5&longitude=-73.6&current=temperature_2m,relative_humidity_2m,dew_point_2m&temperature_unit=fahrenheit');
});

test('only the newest ticket wins', () => {
  const loads = logic.newestWins();
  const first = loads.take();
  const second = loads.take();
  assert.equal(loads.isNewest(first), false);
  assert.equal(loads.isNewest(second), true);
});
