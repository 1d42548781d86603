// The dashboard's pure functions: no DOM, no network, no clock of their own.
// The page inlines this file before its own script; Node's test runner loads
// it with require().
'use strict';

const DEFAULT_TITLE = 'Kestrune';

// The sensors' colours, the same ten as the desktop's charts, in the same
// order: each stands out on a dark card and on a light one.
const COLORS = ['#2a80cc', '#2ca02c', '#e0640b', '#9467bd', '#e5403a',
                '#17a2a0', '#8a8a00', '#cc4fa8', '#a5694f', '#7f7f7f'];

const RANGES = [
  ['hour', '1 Hour'], ['6h', '6 Hours'], ['today', 'Today'], ['yesterday', 'Yesterday'],
  ['day', '1 Day'], ['month', '1 Month'], ['year', '1 Year'],
];

const FINE_RANGES = ['hour', '6h', 'today', 'day'];
const TREND_WINDOW_SEC = 3600;
const BANNER_WINDOW_SEC = 1800;
const TREND_STEADY_RATE = 0.5;
const TREND_FAST_RATE = 2.0;
const TREND_STALE_SEC = 1200;
// A least-squares slope of an exact ramp lands a hair either side of its
// rate: thresholds are compared with this much room (°F per hour).
const TREND_RATE_TOLERANCE = 1e-6;

const FAVORITES_VIEW = '__favorites__';
const SECRET_VIEW = '__secret__';
const SECRET_SENSORS = ['Bedroom', 'Office'];
const SECRET_LABEL = 'Bedroom + Office Avg';

const LOW_BATTERY_PCT = 15;
const OUTSIDE_REFRESH_MS = 600000;
const LOCATION_CACHE_MS = 86400000;

// The history answer's values carry one decimal: value-axis labels never
// show more.
const VALUE_DECIMALS = 1;
// A value axis spans at least this much (°F or %), centred on the data, so a
// flat series sits in the middle instead of on an edge.
const MIN_VALUE_SPAN = 2;
// The dot of a series that has a single point (a line of one point draws nothing).
const SINGLE_POINT_RADIUS = 3.5;

// The largest floor-plan image the hub takes, for the check before sending
// and for a refusal that does not say its limit.
const FLOOR_PLAN_MAX_BYTES = 32 * 1024 * 1024;

const MINUS = '\u2212';
const DEGREE = '\u00B0';

// A JSON object of the server (parsed) as a Map, so that names such as
// "constructor" or "__proto__" are plain keys.
function objectToMap(object) {
  const map = new Map();
  if (object && typeof object === 'object' && !Array.isArray(object)) {
    for (const [key, value] of Object.entries(object)) map.set(key, value);
  }
  return map;
}

// One series of a history answer: the points with a finite time and value,
// as { t, v } in the order given.
function cleanSeries(points) {
  if (!Array.isArray(points)) return [];
  const out = [];
  for (const p of points) {
    if (p && Number.isFinite(p.t) && Number.isFinite(p.v)) out.push({ t: p.t, v: p.v });
  }
  return out;
}

// A history answer ({ temperature: {...}, humidity: {...} }) as two Maps of
// name -> series.
function parseHistory(answer) {
  const read = (object) => {
    const map = new Map();
    for (const [name, points] of objectToMap(object)) map.set(name, cleanSeries(points));
    return map;
  };
  const a = answer && typeof answer === 'object' ? answer : {};
  return { temperature: read(a.temperature), humidity: read(a.humidity) };
}

function lastValue(series) {
  return series && series.length ? series[series.length - 1].v : null;
}

// A name's own colour slot: 32-bit FNV-1a of its UTF-8 bytes. The desktop
// computes the same, so a sensor has one colour in both.
function colorSlot(name) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(name)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash % COLORS.length;
}

// The colours over every name of the history, in code-point order: a name
// takes its own slot, or while free slots are left the next free one after
// it. A sensor's colour does not depend on its place in the list, so
// renaming or losing another sensor leaves it alone (unless the two shared
// a slot).
function colorMapFor(names) {
  const map = new Map();
  const taken = new Set();
  for (const name of [...new Set(names)].sort(compareCodePoints)) {
    let slot = colorSlot(name);
    if (taken.size < COLORS.length) {
      while (taken.has(slot)) slot = (slot + 1) % COLORS.length;
      taken.add(slot);
    }
    map.set(name, COLORS[slot]);
  }
  return map;
}

function colorOf(colorMap, name) {
  return colorMap.get(name) || COLORS[colorSlot(String(name))];
}

// Dew point in °F from a temperature in °F and a relative humidity in %
// (Magnus formula). A humidity of 0 or less has no dew point.
function calcDewPoint(tempF, humidity) {
  if (!Number.isFinite(tempF) || !Number.isFinite(humidity) || humidity <= 0) return null;
  const t = (tempF - 32) * 5 / 9;
  const gamma = 17.625 * t / (243.04 + t) + Math.log(humidity / 100);
  const dewC = 243.04 * gamma / (17.625 - gamma);
  const dewF = dewC * 9 / 5 + 32;
  return Number.isFinite(dewF) ? dewF : null;
}

// The dew-point series: temperature and humidity points paired by position,
// at the temperature point's time.
function dewPointSeries(temps, hums) {
  const out = [];
  const n = Math.min(temps.length, hums.length);
  for (let i = 0; i < n; i++) {
    const dp = calcDewPoint(temps[i].v, hums[i].v);
    if (dp !== null) out.push({ t: temps[i].t, v: dp });
  }
  return out;
}

// Least-squares trend of the last `windowSec` seconds of an ascending series:
// { rate (°F per hour), change, spanMin, last } or null.
function trendOf(points, windowSec) {
  if (!points || points.length < 2) return null;
  const lastT = points[points.length - 1].t;
  let win = points.filter((p) => lastT - p.t <= windowSec);
  if (win.length < 3) win = points.slice(-3);
  if (win.length < 2) return null;
  const t0 = win[0].t;
  let sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const p of win) {
    const x = (p.t - t0) / 3600;
    sx += x; sy += p.v; sxy += x * p.v; sxx += x * x;
  }
  const n = win.length;
  const denom = n * sxx - sx * sx;
  if (denom === 0) return null;
  const rate = (n * sxy - sx * sy) / denom;
  const spanHours = (win[win.length - 1].t - t0) / 3600;
  return { rate, change: rate * spanHours, spanMin: spanHours * 60, last: win[win.length - 1].v };
}

// |rate| reaches `threshold`, give or take the rounding of the slope.
function rateReaches(rate, threshold) {
  return Math.abs(rate) >= threshold - TREND_RATE_TOLERANCE;
}

function isStale(points, nowSec) {
  return !points || points.length === 0 || nowSec - points[points.length - 1].t > TREND_STALE_SEC;
}

function signOf(value) {
  return value >= 0 ? '+' : MINUS;
}

function minutesText(spanMin) {
  return String(Math.max(1, Math.round(spanMin)));
}

// The arrow of a "Current" row: { direction: 'flat' | 'up' | 'down', tooltip }
// or null when there is nothing to show.
function trendArrow(points, nowSec) {
  if (!points || isStale(points, nowSec)) return null;
  const trend = trendOf(points, TREND_WINDOW_SEC);
  if (!trend) return null;
  const direction = !rateReaches(trend.rate, TREND_STEADY_RATE) ? 'flat' : trend.rate > 0 ? 'up' : 'down';
  const tooltip = signOf(trend.change) + Math.abs(trend.change).toFixed(1) + DEGREE +
      ' over the last ' + minutesText(trend.spanMin) + ' min';
  return { direction, tooltip };
}

// The trend banner of a single sensor, or null when it stays hidden.
function trendBanner(name, temps, hums, nowSec) {
  if (!temps || isStale(temps, nowSec)) return null;
  const trend = trendOf(temps, BANNER_WINDOW_SEC);
  if (!trend || !rateReaches(trend.rate, TREND_STEADY_RATE)) return null;
  const rising = trend.rate > 0;
  const fast = rateReaches(trend.rate, TREND_FAST_RATE);
  const label = name + ' ' + (rising ? 'Rising' : 'Falling') + (fast ? ' Fast' : '');
  const detail = signOf(trend.rate) + Math.abs(trend.rate).toFixed(1) + DEGREE + 'F/hr \u00B7 ' +
      signOf(trend.change) + Math.abs(trend.change).toFixed(1) + DEGREE + ' over the last ' +
      minutesText(trend.spanMin) + ' min';
  const hum = lastValue(hums);
  return {
    direction: rising ? 'up' : 'down',
    fast,
    label,
    detail,
    value: trend.last.toFixed(1) + DEGREE,
    humidity: hum === null ? '' : hum.toFixed(0) + '% RH',
  };
}

// b's value at time t: none outside b's span or across a gap wider than maxGap,
// else linear interpolation between the neighbours.
function valueAt(b, t, maxGap) {
  if (!b.length || t < b[0].t || t > b[b.length - 1].t) return null;
  let lo = 0, hi = b.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (b[mid].t <= t) lo = mid; else hi = mid;
  }
  const p = b[lo], q = b[hi];
  if (p.t === t) return p.v;
  if (q.t === t) return q.v;
  if (q.t === p.t) return p.v;
  if (q.t - p.t > maxGap) return null;
  return p.v + (q.v - p.v) * (t - p.t) / (q.t - p.t);
}

// The pair view's series: the mean of a and b at a's times.
function averageSeries(a, b) {
  if (!a || !b || !a.length || !b.length) return [];
  const spacing = b.length > 1 ? (b[b.length - 1].t - b[0].t) / (b.length - 1) : 0;
  const maxGap = Math.max(300, 3 * spacing);
  const out = [];
  for (const p of a) {
    const v = valueAt(b, p.t, maxGap);
    if (v !== null) out.push({ t: p.t, v: (p.v + v) / 2 });
  }
  return out;
}

// The series a view draws, as a Map of label -> series.
function seriesForView(view, series, favorites) {
  const out = new Map();
  if (view === '') {
    for (const [name, points] of series) out.set(name, points);
  } else if (view === FAVORITES_VIEW) {
    for (const [name, points] of series) if (favorites.has(name)) out.set(name, points);
  } else if (view === SECRET_VIEW) {
    out.set(SECRET_LABEL, averageSeries(series.get(SECRET_SENSORS[0]), series.get(SECRET_SENSORS[1])));
  } else if (series.has(view)) {
    out.set(view, series.get(view));
  }
  return out;
}

// The lower chart's series in dew-point mode: one per label with both series.
function dewPointSeriesMap(temps, hums) {
  const out = new Map();
  for (const [name, t] of temps) {
    if (hums.has(name)) out.set(name, dewPointSeries(t, hums.get(name)));
  }
  return out;
}

function lineDataset(label, points, color) {
  const single = points.length === 1;
  const dataset = {
    label,
    kind: 'sensor',
    data: points.map((p) => ({ x: p.t * 1000, y: p.v })),
    borderColor: color,
    backgroundColor: color + '18',
    tension: 0.2,
    pointRadius: single ? SINGLE_POINT_RADIUS : 0,
    pointBackgroundColor: color,
    borderWidth: 1.5,
    fill: false,
  };
  // A lone point may sit on the time axis' first instant: drawn whole.
  if (single) dataset.clip = false;
  return dataset;
}

// A level dashed line from x0 to x1, drawn beneath the sensor lines.
function flatLine(label, kind, x0, x1, y, color, dash) {
  return {
    label,
    kind,
    data: [{ x: x0, y }, { x: x1, y }],
    borderColor: color,
    backgroundColor: color,
    borderWidth: 1,
    borderDash: dash,
    pointRadius: 0,
    fill: false,
    order: 1,
  };
}

// Orders texts by Unicode code point (not by UTF-16 unit, which puts
// characters beyond U+FFFF before U+E000..U+FFFF).
function compareCodePoints(a, b) {
  const x = a[Symbol.iterator]();
  const y = b[Symbol.iterator]();
  for (;;) {
    const p = x.next();
    const q = y.next();
    if (p.done || q.done) return p.done === q.done ? 0 : (p.done ? -1 : 1);
    const cp = p.value.codePointAt(0);
    const cq = q.value.codePointAt(0);
    if (cp !== cq) return cp < cq ? -1 : 1;
  }
}

// Chart datasets for the series of a view, in the names' code-point order
// (the answer's member order is the server's and may change between runs);
// a view other than All Sensors with exactly one series also gets that
// series' average line.
function buildDatasets(seriesMap, colorMap, view) {
  const datasets = [];
  const labels = [...seriesMap.keys()].sort(compareCodePoints);
  for (const label of labels) datasets.push(lineDataset(label, seriesMap.get(label), colorOf(colorMap, label)));
  if (view !== '' && datasets.length === 1 && datasets[0].data.length) {
    const d = datasets[0];
    const mean = d.data.reduce((sum, p) => sum + p.y, 0) / d.data.length;
    datasets.push(flatLine('avg ' + mean.toFixed(1), 'average', d.data[0].x, d.data[d.data.length - 1].x,
                           mean, d.borderColor, [6, 4]));
  }
  return datasets;
}

// The 70 °F and 80 °F lines across all datasets' time span.
function addTempReferenceLines(datasets) {
  let first = Infinity, last = -Infinity;
  for (const d of datasets) {
    if (!d.data.length) continue;
    first = Math.min(first, d.data[0].x);
    last = Math.max(last, d.data[d.data.length - 1].x);
  }
  if (first === Infinity) return datasets;
  for (const temp of [70, 80]) {
    datasets.push(flatLine(temp + DEGREE + 'F', 'reference', first, last, temp, 'rgba(255,255,255,0.18)', [4, 4]));
  }
  return datasets;
}

// Whether any sensor line of `datasets` has a point to draw.
function hasSensorPoints(datasets) {
  return datasets.some((d) => d.kind === 'sensor' && d.data.length > 0);
}

// The value axis' data limits widened to at least MIN_VALUE_SPAN around their
// middle (limits that differ only by rounding count as one value).
function paddedValueRange(min, max) {
  if (!Number.isFinite(min) || !Number.isFinite(max) || max - min >= MIN_VALUE_SPAN) return { min, max };
  const middle = (min + max) / 2;
  return { min: middle - MIN_VALUE_SPAN / 2, max: middle + MIN_VALUE_SPAN / 2 };
}

// A value-axis label: as many decimals as the tick step needs, at most the
// data's own.
function valueTickLabel(value, ticks) {
  let step = Infinity;
  for (let i = 1; i < ticks.length; i++) {
    const gap = Math.abs(ticks[i].value - ticks[i - 1].value);
    if (gap > 1e-9) step = Math.min(step, gap);
  }
  const decimals = Number.isFinite(step)
    ? Math.min(VALUE_DECIMALS, Math.max(0, Math.ceil(-Math.log10(step) - 1e-9)))
    : VALUE_DECIMALS;
  const text = value.toFixed(decimals);
  return Number(text) === 0 ? (0).toFixed(decimals) : text;
}

const RANGE_LOOK_BACK_SEC = { hour: 3600, '6h': 21600, day: 86400, month: 2592000, year: 31536000 };
const UNIT_MS = { minute: 60000, hour: 3600000, day: 86400000, month: 2592000000 };
const FINER_UNIT = { hour: 'minute', day: 'hour', month: 'day' };
const MIN_TIME_SPAN_MS = 60000;

// The start of the local day holding `nowMs`, and of the day before.
function calendarBounds(nowMs) {
  const today = new Date(nowMs);
  today.setHours(0, 0, 0, 0);
  const yesterday = new Date(today);
  yesterday.setDate(yesterday.getDate() - 1);
  return { todayStart: today.getTime(), yesterdayStart: yesterday.getTime() };
}

// The time axis of a range: { min, max, unit } in ms. It runs from the later
// of the window's start and the first point to the window's end, like the
// desktop charts ("Today": the whole day so far). The end is never before the
// last point, as the browser's clock may lag the hub's. A span too short for
// two labels of the range's unit uses the next finer unit, so every range
// has time labels.
function timeAxis(range, datasets, nowMs) {
  let first = Infinity, last = -Infinity;
  for (const d of datasets) {
    if (d.kind !== 'sensor') continue;
    for (const p of d.data) {
      first = Math.min(first, p.x);
      last = Math.max(last, p.x);
    }
  }
  const calendar = calendarBounds(nowMs);
  let min, max;
  if (range === 'today') {
    min = calendar.todayStart;
    max = nowMs;
  } else if (range === 'yesterday') {
    min = Math.max(calendar.yesterdayStart, Number.isFinite(first) ? first : -Infinity);
    max = calendar.todayStart;
  } else {
    const lookBack = (RANGE_LOOK_BACK_SEC[range] || RANGE_LOOK_BACK_SEC.day) * 1000;
    min = Math.max(nowMs - lookBack, Number.isFinite(first) ? first : -Infinity);
    max = Math.max(nowMs, Number.isFinite(last) ? last : -Infinity);
  }
  if (max - min < MIN_TIME_SPAN_MS) min = max - MIN_TIME_SPAN_MS;
  let unit = timeUnitFor(range);
  while (FINER_UNIT[unit] && max - min < 2 * UNIT_MS[unit]) unit = FINER_UNIT[unit];
  return { min, max, unit };
}

function timeUnitFor(range) {
  switch (range) {
    case 'hour': case '6h': return 'minute';
    case 'today': case 'yesterday': case 'day': return 'hour';
    case 'month': return 'day';
    case 'year': return 'month';
    default: return 'hour';
  }
}

// The "Current" rows: names of allSensors with a last temperature, warmest first.
function currentRows(allSensors, temps, hums) {
  const rows = [];
  for (const name of allSensors) {
    const temp = lastValue(temps.get(name));
    if (temp === null) continue;
    rows.push({ name, temp, hum: lastValue(hums.get(name)) });
  }
  return rows.sort((a, b) => b.temp - a.temp);
}

// The "Dew point" panel: { attic: { name, dewPoint } | null, indoor: number | null }.
function dewPointPanel(allSensors, temps, hums, favorites) {
  const dewOf = (name) => calcDewPoint(lastValue(temps.get(name)), lastValue(hums.get(name)));
  const atticName = allSensors.find((name) => name.toLowerCase() === 'attic');
  let attic = null;
  if (atticName !== undefined) {
    const dp = dewOf(atticName);
    if (dp !== null) attic = { name: atticName, dewPoint: dp };
  }
  const indoorValues = [];
  for (const name of favorites) {
    const dp = dewOf(name);
    if (dp !== null) indoorValues.push(dp);
  }
  const indoor = indoorValues.length ? indoorValues.reduce((s, v) => s + v, 0) / indoorValues.length : null;
  return { attic, indoor };
}

// The last readings of every listed sensor that an answer holds.
function updateLatestReadings(latest, allSensors, temps, hums) {
  for (const name of allSensors) {
    if (!temps.has(name) && !hums.has(name)) continue;
    latest.set(name, { temp: lastValue(temps.get(name)), hum: lastValue(hums.get(name)) });
  }
  return latest;
}

function parseFavorites(text) {
  try {
    const list = JSON.parse(text || '[]');
    if (Array.isArray(list)) return new Set(list.filter((n) => typeof n === 'string'));
  } catch (e) { /* a damaged entry counts as no favourites */ }
  return new Set();
}

// The low-battery banner: { title, list } or null when no sensor is low.
function batteryBanner(answer) {
  const sensors = answer && Array.isArray(answer.sensors) ? answer.sensors : [];
  const low = sensors
    .filter((s) => s && typeof s.name === 'string' && Number.isFinite(s.battery) && s.battery < LOW_BATTERY_PCT)
    .sort((a, b) => a.battery - b.battery);
  if (!low.length) return null;
  return {
    title: low.length === 1 ? 'Replace Battery' : 'Replace ' + low.length + ' Batteries',
    list: low.map((s) => s.name + ' (' + s.battery + '%)').join(' \u00B7 '),
  };
}

// The floor-plan positions text (the server's "sensorPositions") as a Map of
// name -> { x, y }. Entries without finite coordinates are dropped.
function parsePositions(text) {
  let object;
  try { object = JSON.parse(text); } catch (e) { return new Map(); }
  const map = new Map();
  for (const [name, pos] of objectToMap(object)) {
    if (pos && Number.isFinite(pos.x) && Number.isFinite(pos.y)) map.set(name, { x: pos.x, y: pos.y });
  }
  return map;
}

function positionsJSON(positions) {
  const object = Object.create(null);
  for (const [name, pos] of positions) object[name] = { x: pos.x, y: pos.y };
  return JSON.stringify(object);
}

function clamp01(value) {
  return Math.min(1, Math.max(0, value));
}

// A pin's position during a drag; null while the pointer has moved 4 px or less.
function dragPosition(start, dx, dy, width, height, dragging) {
  if (!dragging && Math.abs(dx) <= 4 && Math.abs(dy) <= 4) return null;
  return { x: clamp01(start.x + dx / width), y: clamp01(start.y + dy / height) };
}

// The cached outside location when it is usable at `now` (ms), else null.
function cachedLocation(text, now) {
  let loc;
  try { loc = JSON.parse(text); } catch (e) { return null; }
  if (!loc || typeof loc !== 'object') return null;
  if (!Number.isFinite(loc.lat) || !Number.isFinite(loc.lon) || !Number.isFinite(loc.at)) return null;
  return now - loc.at < LOCATION_CACHE_MS ? { lat: loc.lat, lon: loc.lon, at: loc.at } : null;
}

// The size limit as the hub words it ("32 MiB").
function mebibytes(bytes) {
  return String(Math.round(bytes / 1048576 * 10) / 10) + ' MiB';
}

function floorPlanTooLarge(limitBytes) {
  return 'The floor plan image is larger than the ' + mebibytes(limitBytes) + ' limit.';
}

// The parsed JSON object of an answer's text, or null.
function answerObject(text) {
  try {
    const object = JSON.parse(text);
    return object && typeof object === 'object' && !Array.isArray(object) ? object : null;
  } catch (e) {
    return null;
  }
}

// Why a floor-plan upload was refused: the hub's own reason when it gives
// one; a size refusal names the limit (the answer's, else the known one).
function uploadFailure(status, text) {
  const answer = answerObject(text);
  const reason = answer && typeof answer.error === 'string' && answer.error ? answer.error : null;
  if (status === 413) {
    if (reason) return reason;
    const limit = answer && Number.isFinite(answer.limitBytes) && answer.limitBytes > 0
      ? answer.limitBytes : FLOOR_PLAN_MAX_BYTES;
    return floorPlanTooLarge(limit);
  }
  return reason || 'Upload failed';
}

// Why a settings write (title, positions) was refused: the JSON "error", the
// plain-text answer, or the status.
function writeFailure(status, text) {
  const answer = answerObject(text);
  if (answer && typeof answer.error === 'string' && answer.error) return answer.error;
  const plain = typeof text === 'string' ? text.trim() : '';
  if (plain && plain.length <= 200 && !plain.startsWith('<') && !answer) return plain;
  return 'HTTP ' + status;
}

function forecastPath(loc) {
  return '/v1/forecast?latitude=' + loc.lat + '&longitude=' + loc.lon +
      '&current=temperature_2m,relative_humidity_2m,dew_point_2m&temperature_unit=fahrenheit';
}

// Hands out tickets; only the newest ticket's answer is applied.
function newestWins() {
  let newest = 0;
  return {
    take() { return ++newest; },
    isNewest(ticket) { return ticket === newest; },
  };
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    DEFAULT_TITLE, COLORS, RANGES, FINE_RANGES, TREND_WINDOW_SEC, BANNER_WINDOW_SEC,
    TREND_STEADY_RATE, TREND_FAST_RATE, TREND_STALE_SEC, FAVORITES_VIEW, SECRET_VIEW,
    SECRET_SENSORS, SECRET_LABEL, LOW_BATTERY_PCT, OUTSIDE_REFRESH_MS, LOCATION_CACHE_MS,
    VALUE_DECIMALS, MIN_VALUE_SPAN, SINGLE_POINT_RADIUS, FLOOR_PLAN_MAX_BYTES,
    objectToMap, parseHistory, lastValue, colorSlot, colorMapFor, colorOf, calcDewPoint, dewPointSeries,
    trendOf, isStale, trendArrow, trendBanner, valueAt, averageSeries, seriesForView,
    dewPointSeriesMap, compareCodePoints, buildDatasets, addTempReferenceLines, timeUnitFor, currentRows,
    hasSensorPoints, paddedValueRange, valueTickLabel, calendarBounds, timeAxis,
    floorPlanTooLarge, uploadFailure, writeFailure,
    dewPointPanel, updateLatestReadings, parseFavorites, batteryBanner, parsePositions,
    positionsJSON, clamp01, dragPosition, cachedLocation, forecastPath, newestWins,
  };
}
