// The dashboard page: title, tabs, charts, side panels, floor plan, battery
// banner and outside weather. The pure pieces come from dashboard-logic.js.
//
// Sensor names come from radio advertisements and are untrusted: they only
// ever reach the page as text (textContent, option text, attribute values),
// and every name-keyed piece of state is a Map.
'use strict';

const WEATHER_GEO_URL = 'https://ipwho.is/';
const WEATHER_FORECAST_URL = 'https://api.open-meteo.com';

// ---- shared state --------------------------------------------------------
let allSensors = [];
let sensorColorMap = new Map();
const latestReadings = new Map();
let favorites = parseFavorites(storageGet('kesFavorites'));
let currentRange = 'day';
let currentSensor = favorites.size ? FAVORITES_VIEW : '';
let showDewPoint = storageGet('kesShowDP') === 'true';
let tempChart = null;
let humChart = null;

let fpPositions = new Map();
let fpPositionsLoaded = false;
let fpHasImage = false;
let fpEditMode = false;
let fpSelectedSensor = null;
// The pin being pressed or dragged: the minute refresh leaves the pins alone
// while it is on the page. Any redraw replaces it, and that ends the hold.
let fpHeldPin = null;

const dataLoads = newestWins();
const batteryLoads = newestWins();
const outsideLoads = newestWins();

const $ = (id) => document.getElementById(id);

// Both tabs carry the same side column of "Current" and "Dew point" panels.
for (const side of document.querySelectorAll('aside.side')) side.append($('sidePanels').content.cloneNode(true));

function storageGet(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}

function storageSet(key, value) {
  try { localStorage.setItem(key, value); } catch (e) { /* storage may be full or off */ }
}

async function getJSON(url) {
  const response = await fetch(url, { cache: 'no-store' });
  if (!response.ok) throw new Error('HTTP ' + response.status);
  return response.json();
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A sensor name that may take a second line: it breaks after "_" or "-"
// ("GVH5075_" / "1234") before it breaks inside a word.
function appendBreakable(node, text) {
  for (const part of text.split(/(?<=[_-])/)) {
    if (node.childNodes.length) node.append(document.createElement('wbr'));
    node.append(part);
  }
}

function chartsAvailable() {
  return typeof Chart !== 'undefined';
}

// ---- failed settings writes ------------------------------------------------
// One line per kind of write ("title", "positions") under the title, until
// the next write of that kind is stored.
const writeNotices = new Map();

function setWriteNotice(kind, text) {
  if (text) writeNotices.set(kind, text);
  else writeNotices.delete(kind);
  const box = $('writeNotice');
  box.replaceChildren(...[...writeNotices.values()].map((line) => el('div', '', line)));
  box.hidden = writeNotices.size === 0;
}

// Posts a settings write; resolves to null when the hub stored it, else to
// the reason it did not.
async function postSetting(url, contentType, body) {
  let response;
  try {
    response = await fetch(url, { method: 'POST', headers: { 'Content-Type': contentType }, body });
  } catch (e) {
    return 'the hub did not answer';
  }
  if (response.ok) return null;
  let text = '';
  try { text = await response.text(); } catch (e) { /* the reason stays the status */ }
  return writeFailure(response.status, text);
}

// ---- title ---------------------------------------------------------------
const titleEl = $('title');
let titleEditing = false;
let titleEdits = 0; // finished edits: a title load that began before one is stale

function storedTitle() {
  return storageGet('kesTitle') || DEFAULT_TITLE;
}

function showTitle(title) {
  titleEl.textContent = title;
  document.title = title;
  storageSet('kesTitle', title);
}

async function loadTitle() {
  const edits = titleEdits;
  try {
    const answer = await getJSON('/api/title');
    if (edits !== titleEdits) return;
    const title = answer && typeof answer.title === 'string' && answer.title ? answer.title : DEFAULT_TITLE;
    if (!titleEditing) showTitle(title);
    else storageSet('kesTitle', title);
  } catch (e) { /* the stored title stays */ }
}

function startTitleEdit() {
  if (titleEditing) return;
  titleEditing = true;
  titleEl.contentEditable = 'true';
  titleEl.focus();
  const range = document.createRange();
  range.selectNodeContents(titleEl);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
}

function endTitleEdit() {
  if (!titleEditing) return;
  titleEditing = false;
  titleEdits++;
  titleEl.contentEditable = 'false';
  const title = titleEl.textContent.trim() || DEFAULT_TITLE;
  showTitle(title);
  // The title stays in browser storage either way; a refusal is shown.
  const edit = titleEdits;
  postSetting('/api/title', 'application/json', JSON.stringify({ title })).then((failure) => {
    if (edit === titleEdits) setWriteNotice('title', failure && 'The title was not saved: ' + failure);
  });
}

titleEl.addEventListener('click', startTitleEdit);
titleEl.addEventListener('blur', endTitleEdit);
titleEl.addEventListener('keydown', (event) => {
  if (!titleEditing) return;
  if (event.key === 'Enter') {
    event.preventDefault();
    titleEl.blur();
  } else if (event.key === 'Escape') {
    event.preventDefault();
    titleEl.textContent = storedTitle();
    titleEl.blur();
  }
});

// ---- tabs ----------------------------------------------------------------
function activeTab() {
  return $('tab-floorplan').hidden ? 'charts' : 'floorplan';
}

function switchTab(name) {
  for (const button of document.querySelectorAll('.tab')) {
    button.classList.toggle('active', button.dataset.tab === name);
  }
  $('tab-charts').hidden = name !== 'charts';
  $('tab-floorplan').hidden = name !== 'floorplan';
  if (name === 'floorplan') renderFloorPlan();
}

for (const button of document.querySelectorAll('.tab')) {
  button.addEventListener('click', () => switchTab(button.dataset.tab));
}

// ---- charts tab controls -------------------------------------------------
function renderRangePicker() {
  const picker = $('rangePicker');
  picker.replaceChildren();
  for (const [key, label] of RANGES) {
    const button = el('button', key === currentRange ? 'active' : '', label);
    button.type = 'button';
    button.dataset.range = key;
    button.addEventListener('click', () => {
      for (const b of picker.children) b.classList.toggle('active', b === button);
      currentRange = key;
      loadData();
    });
    picker.append(button);
  }
}

function renderSensorSelect() {
  const select = $('sensorSelect');
  if (!favorites.size && currentSensor === FAVORITES_VIEW) currentSensor = '';
  select.replaceChildren(new Option('All Sensors', ''));
  if (favorites.size) select.append(new Option('Favorites', FAVORITES_VIEW));
  for (const name of allSensors) select.append(new Option(name, name));
  if (currentSensor === SECRET_VIEW) select.append(new Option(SECRET_LABEL, SECRET_VIEW));
  select.value = currentSensor;
  updateFavBtn();
}

function isSingleSensorView() {
  return currentSensor !== '' && currentSensor !== FAVORITES_VIEW && currentSensor !== SECRET_VIEW;
}

function updateFavBtn() {
  const back = $('backBtn');
  back.hidden = !(isSingleSensorView() || currentSensor === SECRET_VIEW);
  back.textContent = favorites.size ? 'Favorites' : 'All Sensors';
  const star = $('favBtn');
  star.hidden = !isSingleSensorView();
  const on = favorites.has(currentSensor);
  star.classList.toggle('on', on);
  star.title = on ? 'Remove from favorites' : 'Add to favorites';
}

$('sensorSelect').addEventListener('change', (event) => {
  currentSensor = event.target.value;
  updateFavBtn();
  loadData();
});

$('favBtn').addEventListener('click', () => {
  if (!isSingleSensorView()) return;
  if (favorites.has(currentSensor)) favorites.delete(currentSensor);
  else favorites.add(currentSensor);
  storageSet('kesFavorites', JSON.stringify([...favorites]));
  renderSensorSelect();
});

$('backBtn').addEventListener('click', () => {
  currentSensor = favorites.size ? FAVORITES_VIEW : '';
  renderSensorSelect();
  loadData();
});

function applyDewPointToggle() {
  for (const button of document.querySelectorAll('.toggle button')) {
    button.classList.toggle('active', (button.dataset.dew === 'true') === showDewPoint);
  }
  $('humHeading').textContent = showDewPoint ? 'Dew point \u00B0F' : 'Humidity %';
}

for (const button of document.querySelectorAll('.toggle button')) {
  button.addEventListener('click', () => {
    showDewPoint = button.dataset.dew === 'true';
    storageSet('kesShowDP', showDewPoint ? 'true' : 'false');
    applyDewPointToggle();
    loadData();
  });
}

function showSensorGraph(name) {
  switchTab('charts');
  currentSensor = name;
  renderSensorSelect();
  window.scrollTo({ top: 0, behavior: 'smooth' });
  loadData();
}

function isEditable(node) {
  if (!node) return false;
  if (node.isContentEditable) return true;
  return ['INPUT', 'SELECT', 'TEXTAREA'].includes(node.tagName);
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 's' && event.key !== 'S') return;
  if (event.metaKey || event.ctrlKey || event.altKey) return;
  if (titleEditing || isEditable(document.activeElement)) return;
  switchTab('charts');
  currentSensor = SECRET_VIEW;
  renderSensorSelect();
  window.scrollTo({ top: 0, behavior: 'smooth' });
  loadData();
});

// ---- charts --------------------------------------------------------------
// Widens a flat value axis around its data (see paddedValueRange); it works
// on the limits of the shown lines, so it holds after legend clicks too.
const valueAxisPadding = {
  id: 'kesValueAxisPadding',
  afterDataLimits(chart, args) {
    const scale = args.scale;
    if (scale.axis !== 'y') return;
    const range = paddedValueRange(scale.min, scale.max);
    scale.min = range.min;
    scale.max = range.max;
  },
};

function chartOptions(axis) {
  const grid = 'rgba(255,255,255,0.04)';
  return {
    responsive: true,
    maintainAspectRatio: false,
    interaction: { mode: 'index', intersect: false },
    plugins: {
      legend: {
        position: 'bottom',
        labels: { color: '#a8a5a0', boxWidth: 14, boxHeight: 2, padding: 14 },
        onClick: legendClick,
      },
      tooltip: {
        backgroundColor: '#202124',
        titleColor: '#a8a5a0',
        bodyColor: '#e9e7e3',
        borderColor: '#2b2c30',
        borderWidth: 1,
        cornerRadius: 4,
        boxWidth: 8,
        boxHeight: 8,
        padding: 10,
        callbacks: {
          label: (ctx) => ctx.dataset.label + ': ' + Number(ctx.parsed.y).toFixed(1),
        },
      },
    },
    scales: {
      x: {
        type: 'time',
        min: axis.min,
        max: axis.max,
        time: { unit: axis.unit, tooltipFormat: 'PPp' },
        ticks: { maxTicksLimit: 8, color: '#6e6c68' },
        grid: { color: grid },
        border: { color: '#2b2c30' },
      },
      y: {
        // Lines and dots stay off the card's top and bottom edges.
        grace: '5%',
        ticks: {
          color: '#6e6c68',
          precision: VALUE_DECIMALS,
          callback: (value, index, ticks) => valueTickLabel(value, ticks),
        },
        grid: { color: grid },
        border: { display: false },
      },
    },
  };
}

function otherChart(chart) {
  return chart === tempChart ? humChart : tempChart;
}

// Hides or shows the clicked dataset; a sensor line takes the same state in
// the other chart.
function legendClick(event, item, legend) {
  const chart = legend.chart;
  const index = item.datasetIndex;
  const dataset = chart.data.datasets[index];
  const visible = !chart.isDatasetVisible(index);
  chart.setDatasetVisibility(index, visible);
  chart.update('none');
  if (dataset.kind !== 'sensor') return;
  const other = otherChart(chart);
  if (!other) return;
  other.data.datasets.forEach((d, i) => {
    if (d.kind === 'sensor' && d.label === dataset.label) other.setDatasetVisibility(i, visible);
  });
  other.update('none');
}

function makeChart(canvasId, datasets, axis) {
  // A chart left on the canvas by a drawing that failed half-way is dropped first.
  const stale = Chart.getChart(canvasId);
  if (stale) stale.destroy();
  return new Chart($(canvasId), {
    type: 'line', data: { datasets }, options: chartOptions(axis), plugins: [valueAxisPadding],
  });
}

function updateChart(chart, datasets, axis) {
  const hidden = new Set();
  chart.data.datasets.forEach((d, i) => {
    if (d.kind !== 'average' && !chart.isDatasetVisible(i)) hidden.add(d.label);
  });
  for (const d of datasets) if (d.kind !== 'average' && hidden.has(d.label)) d.hidden = true;
  chart.data.datasets = datasets;
  chart.options.scales.x.min = axis.min;
  chart.options.scales.x.max = axis.max;
  chart.options.scales.x.time.unit = axis.unit;
  chart.update('none');
}

// The line in a chart card in place of its chart ("No data", or why the
// charts cannot be drawn); none shows the chart.
function setChartNote(canvasId, text) {
  const box = $(canvasId).parentElement;
  const note = box.querySelector('.chart-note');
  note.textContent = text || '';
  note.hidden = !text;
  box.classList.toggle('noted', Boolean(text));
}

function showChartsFailure(reason) {
  const text = 'The charts cannot be drawn: ' + reason;
  setChartNote('tempChart', text);
  setChartNote('humChart', text);
}

const LIBRARY_MISSING = 'the charting library did not load.';

function drawCharts(tempSets, lowerSets) {
  if (!chartsAvailable()) {
    showChartsFailure(LIBRARY_MISSING);
    return;
  }
  try {
    // Both cards share one time axis.
    const axis = timeAxis(currentRange, [...tempSets, ...lowerSets], Date.now());
    if (!tempChart) {
      Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
      Chart.defaults.font.size = 11;
      tempChart = makeChart('tempChart', tempSets, axis);
      humChart = makeChart('humChart', lowerSets, axis);
    } else {
      updateChart(tempChart, tempSets, axis);
      updateChart(humChart, lowerSets, axis);
    }
    setChartNote('tempChart', hasSensorPoints(tempSets) ? null : 'No data');
    setChartNote('humChart', hasSensorPoints(lowerSets) ? null : 'No data');
  } catch (e) {
    console.error('Failed to draw charts:', e);
    // The next load makes both charts afresh; a chart whose making failed
    // half-way is on its canvas all the same, and would redraw on a resize.
    for (const id of ['tempChart', 'humChart']) {
      try {
        const chart = Chart.getChart(id);
        if (chart) chart.destroy();
      } catch (ignored) { /* already broken */ }
    }
    tempChart = humChart = null;
    showChartsFailure(e && e.message ? e.message : String(e));
  }
}

// ---- data load -----------------------------------------------------------
async function loadData() {
  const ticket = dataLoads.take();
  try {
    const data = parseHistory(await getJSON('/api/data?range=' + encodeURIComponent(currentRange)));
    if (!dataLoads.isNewest(ticket)) return;

    const temps = seriesForView(currentSensor, data.temperature, favorites);
    const hums = seriesForView(currentSensor, data.humidity, favorites);
    updateLatestReadings(latestReadings, allSensors, data.temperature, data.humidity);

    const tempSets = buildDatasets(temps, sensorColorMap, currentSensor);
    if (currentSensor === '' || currentSensor === FAVORITES_VIEW) addTempReferenceLines(tempSets);
    const lower = showDewPoint ? dewPointSeriesMap(temps, hums) : hums;
    drawCharts(tempSets, buildDatasets(lower, sensorColorMap, currentSensor));

    let trend = null;
    if (FINE_RANGES.includes(currentRange)) {
      trend = data;
    } else {
      try {
        trend = parseHistory(await getJSON('/api/data?range=hour'));
      } catch (e) {
        trend = null;
      }
      if (!dataLoads.isNewest(ticket)) return;
    }

    renderCurrentReadings(data, trend);
    renderSensorTrend(trend);
    renderDewPointPanel(data);

    await loadBatteryAlert();
    if (!dataLoads.isNewest(ticket)) return;
    if (activeTab() === 'floorplan' && !pinHeld()) renderFpPins();
  } catch (e) {
    console.error('Failed to load data:', e);
  }
}

// ---- side panels -------------------------------------------------------
function renderCurrentReadings(data, trend) {
  const nowSec = Date.now() / 1000;
  const rows = currentRows(allSensors, data.temperature, data.humidity);
  for (const container of document.querySelectorAll('.current-rows')) {
    container.replaceChildren();
    for (const row of rows) {
      const node = el('div', 'row');
      node.dataset.name = row.name;
      node.title = 'Show ' + row.name + ' graph';
      const bar = el('span', 'bar');
      bar.style.background = colorOf(sensorColorMap, row.name);
      const name = el('span', 'name');
      appendBreakable(name, row.name);
      name.title = row.name;
      const hum = el('span', 'hum', row.hum === null ? '' : row.hum.toFixed(0) + '%');
      const temp = el('span', 'temp');
      const arrow = trend ? trendArrow(trend.temperature.get(row.name), nowSec) : null;
      if (arrow) {
        const glyph = el('span', 'arrow ' + arrow.direction, '\u2192');
        glyph.title = arrow.tooltip;
        temp.append(glyph);
      }
      temp.append(row.temp.toFixed(1) + '\u00B0');
      node.append(bar, name, hum, temp);
      node.addEventListener('click', () => showSensorGraph(row.name));
      container.append(node);
    }
  }
}

function renderSensorTrend(trend) {
  const banner = $('trendBanner');
  const info = isSingleSensorView() && trend
    ? trendBanner(currentSensor, trend.temperature.get(currentSensor), trend.humidity.get(currentSensor), Date.now() / 1000)
    : null;
  if (!info) {
    banner.hidden = true;
    return;
  }
  banner.classList.toggle('falling', info.direction === 'down');
  const arrow = banner.querySelector('.trend-arrow');
  arrow.style.transform = info.direction === 'up' ? 'rotate(-45deg)' : 'rotate(45deg)';
  banner.querySelector('.trend-label').textContent = info.label;
  banner.querySelector('.trend-detail').textContent = info.detail;
  banner.querySelector('.trend-value').textContent = info.value;
  banner.querySelector('.trend-hum').textContent = info.humidity;
  banner.hidden = false;
}

function renderDewPointPanel(data) {
  const panel = dewPointPanel(allSensors, data.temperature, data.humidity, favorites);
  for (const container of document.querySelectorAll('.dew-rows')) {
    container.replaceChildren();
    if (panel.attic) {
      const row = el('div', 'row');
      const name = el('span', 'name', 'Attic');
      name.title = panel.attic.name;
      row.append(name);
      if (panel.indoor !== null) {
        const diff = panel.attic.dewPoint - panel.indoor;
        const text = (diff >= 0 ? '+' : '') + diff.toFixed(1);
        row.append(el('span', 'diff ' + (diff > 0 ? 'wetter' : 'drier'), text));
      }
      row.append(el('span', 'temp', panel.attic.dewPoint.toFixed(1) + '\u00B0'));
      container.append(row);
    }
    if (panel.indoor !== null) {
      const row = el('div', 'row');
      row.append(el('span', 'name', 'Avg Indoor'), el('span', 'temp', panel.indoor.toFixed(1) + '\u00B0'));
      container.append(row);
    }
    if (!container.children.length) {
      container.append(el('div', 'note', 'No data \u2014 add favorites & ensure Attic sensor is active.'));
    }
  }
}

// ---- outside weather -----------------------------------------------------
async function outsideLocation() {
  const cached = cachedLocation(storageGet('kesOutsideLoc'), Date.now());
  if (cached) return cached;
  const answer = await getJSON(WEATHER_GEO_URL);
  if (!answer || !Number.isFinite(answer.latitude) || !Number.isFinite(answer.longitude)) {
    throw new Error('No location');
  }
  const loc = { lat: answer.latitude, lon: answer.longitude, at: Date.now() };
  storageSet('kesOutsideLoc', JSON.stringify(loc));
  return loc;
}

function setOutsideRows(weather) {
  for (const container of document.querySelectorAll('.current-outside')) {
    container.replaceChildren();
    if (!weather) continue;
    const row = el('div', 'row');
    row.append(el('span', 'bar'), el('span', 'name', 'Outside'),
               el('span', 'hum', weather.hum.toFixed(0) + '%'),
               el('span', 'temp', weather.temp.toFixed(1) + '\u00B0'));
    container.append(row);
  }
  for (const container of document.querySelectorAll('.dew-outside')) {
    container.replaceChildren();
    if (!weather) continue;
    const row = el('div', 'row');
    row.append(el('span', 'name', 'Outside'), el('span', 'temp', weather.dew.toFixed(1) + '\u00B0'));
    container.append(row);
  }
}

async function loadOutside() {
  const ticket = outsideLoads.take();
  try {
    const loc = await outsideLocation();
    const answer = await getJSON(WEATHER_FORECAST_URL + forecastPath(loc));
    const current = answer && answer.current;
    const weather = current && {
      temp: current.temperature_2m,
      hum: current.relative_humidity_2m,
      dew: current.dew_point_2m,
    };
    if (!weather || ![weather.temp, weather.hum, weather.dew].every(Number.isFinite)) {
      throw new Error('No current weather');
    }
    if (outsideLoads.isNewest(ticket)) setOutsideRows(weather);
  } catch (e) {
    console.error('Failed to load outside weather:', e);
    if (outsideLoads.isNewest(ticket)) setOutsideRows(null);
  }
}

// ---- battery banner ------------------------------------------------------
async function loadBatteryAlert() {
  const ticket = batteryLoads.take();
  try {
    const banner = batteryBanner(await getJSON('/api/battery'));
    if (!batteryLoads.isNewest(ticket)) return;
    if (!banner) {
      $('batteryBanner').hidden = true;
      return;
    }
    $('batteryTitle').textContent = banner.title;
    $('batteryList').textContent = banner.list;
    $('batteryBanner').hidden = false;
  } catch (e) {
    console.error('Failed to load battery levels:', e);
  }
}

// ---- floor plan ----------------------------------------------------------
const fpImage = $('fpImage');

function floorPlanAddress() {
  return '/api/floorplan?_=' + Date.now();
}

function showFloorPlanArea() {
  $('fpUpload').hidden = fpHasImage;
  $('fpArea').hidden = !fpHasImage;
  $('fpEditBtn').hidden = !fpHasImage;
  $('fpChangeImage').hidden = !(fpHasImage && fpEditMode);
}

async function renderFloorPlan() {
  if (!fpHasImage) {
    let found = false;
    try {
      const response = await fetch(floorPlanAddress(), { cache: 'no-store' });
      found = response.ok;
    } catch (e) {
      found = false;
    }
    if (found && !fpHasImage) {
      fpHasImage = true;
      fpImage.src = floorPlanAddress();
    }
  }
  showFloorPlanArea();
  if (fpHasImage) {
    renderFpPins();
    renderFpUnplaced();
  }
}

async function loadPositions() {
  try {
    const response = await fetch('/api/floorplan/positions', { cache: 'no-store' });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    fpPositions = parsePositions(await response.text());
    fpPositionsLoaded = true;
  } catch (e) {
    // Saving stays blocked until a load succeeds, so the stored pins are never
    // replaced by an empty map.
    console.error('Failed to load positions:', e);
  }
}

const positionSaves = newestWins();

async function savePositions() {
  if (!fpPositionsLoaded) {
    console.error('Failed to save positions:', new Error('Positions not loaded yet'));
    return;
  }
  const ticket = positionSaves.take();
  const failure = await postSetting('/api/floorplan/positions', 'application/json', positionsJSON(fpPositions));
  if (failure) console.error('Failed to save positions:', failure);
  if (positionSaves.isNewest(ticket)) {
    setWriteNotice('positions', failure && 'The sensor positions were not saved: ' + failure);
  }
}

function placingSensor() {
  return fpEditMode && fpSelectedSensor !== null && !fpPositions.has(fpSelectedSensor);
}

function renderFpPins() {
  const layer = $('fpPins');
  layer.replaceChildren();
  fpImage.classList.toggle('placing', placingSensor());
  for (const name of allSensors) {
    const pos = fpPositions.get(name);
    if (!pos) continue;
    const pin = el('div', 'fp-pin');
    pin.dataset.name = name;
    pin.style.left = pos.x * 100 + '%';
    pin.style.top = pos.y * 100 + '%';
    pin.style.borderLeftColor = colorOf(sensorColorMap, name);
    pin.append(el('div', 'fp-pin-name', name));
    const reading = latestReadings.get(name);
    if (reading && reading.temp !== null) pin.append(el('div', 'fp-pin-temp', reading.temp.toFixed(1) + '\u00B0'));
    if (reading && reading.hum !== null) pin.append(el('div', 'fp-pin-hum', reading.hum.toFixed(0) + '%'));
    if (fpEditMode) {
      pin.classList.add('editing');
      pin.classList.toggle('selected', fpSelectedSensor === name);
      const remove = el('button', 'fp-pin-remove', '\u00D7');
      remove.type = 'button';
      remove.title = 'Remove from map';
      remove.addEventListener('pointerdown', (event) => event.stopPropagation());
      remove.addEventListener('click', (event) => {
        event.stopPropagation();
        fpPositions.delete(name);
        savePositions();
        fpSelectedSensor = null;
        renderFpPins();
        renderFpUnplaced();
      });
      pin.append(remove);
      makePinDraggable(pin, name);
    }
    layer.append(pin);
  }
  fpImage.onclick = (event) => {
    if (!placingSensor()) return;
    const rect = fpImage.getBoundingClientRect();
    if (!rect.width || !rect.height) return;
    fpPositions.set(fpSelectedSensor, {
      x: clamp01((event.clientX - rect.left) / rect.width),
      y: clamp01((event.clientY - rect.top) / rect.height),
    });
    fpSelectedSensor = null;
    savePositions();
    renderFpPins();
    renderFpUnplaced();
  };
}

function pinHeld() {
  return fpHeldPin !== null && fpHeldPin.isConnected;
}

function markSelectedPin() {
  for (const pin of $('fpPins').children) pin.classList.toggle('selected', pin.dataset.name === fpSelectedSensor);
}

function makePinDraggable(pin, name) {
  let drag = null;
  pin.addEventListener('pointerdown', (event) => {
    if (event.target.closest('.fp-pin-remove')) return;
    event.preventDefault();
    const pos = fpPositions.get(name) || { x: 0.5, y: 0.5 };
    drag = { pointerX: event.clientX, pointerY: event.clientY, start: { x: pos.x, y: pos.y }, moved: false };
    // From the press on: a refresh that replaced this pin would drop the drag.
    fpHeldPin = pin;
    fpSelectedSensor = name;
    pin.setPointerCapture(event.pointerId);
    markSelectedPin();
    renderFpUnplaced();
  });
  pin.addEventListener('pointermove', (event) => {
    if (!drag || !pin.hasPointerCapture(event.pointerId)) return;
    const rect = fpImage.getBoundingClientRect();
    if (!rect.width || !rect.height) return;
    const pos = dragPosition(drag.start, event.clientX - drag.pointerX, event.clientY - drag.pointerY,
                             rect.width, rect.height, drag.moved);
    if (!pos) return;
    if (!drag.moved) {
      drag.moved = true;
      pin.classList.add('dragging');
    }
    fpPositions.set(name, pos);
    pin.style.left = pos.x * 100 + '%';
    pin.style.top = pos.y * 100 + '%';
  });
  const finish = (event) => {
    if (!drag) return;
    const moved = drag.moved;
    drag = null;
    if (fpHeldPin === pin) fpHeldPin = null;
    pin.classList.remove('dragging');
    if (pin.hasPointerCapture(event.pointerId)) pin.releasePointerCapture(event.pointerId);
    if (moved) savePositions();
  };
  pin.addEventListener('pointerup', finish);
  pin.addEventListener('pointercancel', finish);
}

function renderFpUnplaced() {
  const panel = $('fpUnplaced');
  if (!fpEditMode) {
    panel.hidden = true;
    return;
  }
  const unplaced = allSensors.filter((name) => !fpPositions.has(name));
  panel.hidden = unplaced.length === 0;
  const chips = panel.querySelector('.fp-chips');
  chips.replaceChildren();
  for (const name of unplaced) {
    const chip = el('button', 'fp-chip' + (fpSelectedSensor === name ? ' selected' : ''));
    chip.type = 'button';
    chip.dataset.name = name;
    const bar = el('span', 'bar');
    bar.style.background = colorOf(sensorColorMap, name);
    chip.append(bar, el('span', '', name));
    chip.addEventListener('click', () => {
      fpSelectedSensor = fpSelectedSensor === name ? null : name;
      renderFpUnplaced();
      renderFpPins();
    });
    chips.append(chip);
  }
  const hint = panel.querySelector('.fp-hint');
  const showHint = fpSelectedSensor !== null && !fpPositions.has(fpSelectedSensor);
  hint.hidden = !showHint;
  hint.textContent = showHint ? 'Click on the floor plan to place "' + fpSelectedSensor + '"' : '';
}

function toggleFpEdit() {
  fpEditMode = !fpEditMode;
  const button = $('fpEditBtn');
  button.textContent = fpEditMode ? 'Done' : 'Edit Layout';
  button.classList.toggle('primary', !fpEditMode);
  $('fpChangeImage').hidden = !(fpHasImage && fpEditMode);
  if (!fpEditMode) fpSelectedSensor = null;
  renderFpPins();
  renderFpUnplaced();
}

async function uploadFloorPlan(file) {
  try {
    // The hub refuses a larger image; it is not sent in vain.
    if (file.size > FLOOR_PLAN_MAX_BYTES) throw new Error(floorPlanTooLarge(FLOOR_PLAN_MAX_BYTES));
    let response;
    try {
      response = await fetch('/api/floorplan', {
        method: 'POST',
        headers: { 'Content-Type': file.type || 'image/jpeg' },
        body: file,
      });
    } catch (e) {
      throw new Error('The hub closed the connection before it answered.');
    }
    if (!response.ok) {
      let text = '';
      try { text = await response.text(); } catch (e) { /* the status alone tells */ }
      throw new Error(uploadFailure(response.status, text));
    }
    fpHasImage = true;
    fpImage.src = floorPlanAddress();
    showFloorPlanArea();
    renderFpPins();
    renderFpUnplaced();
  } catch (e) {
    alert('Failed to upload floor plan: ' + e.message);
  }
}

function handleFloorPlanUpload(event) {
  const input = event.target;
  const file = input.files && input.files[0];
  if (!file) return;
  input.value = '';
  return uploadFloorPlan(file);
}

$('fpEditBtn').addEventListener('click', toggleFpEdit);
$('fpChangeInput').addEventListener('change', handleFloorPlanUpload);
$('fpUploadInput').addEventListener('change', handleFloorPlanUpload);
$('fpUploadInput').addEventListener('click', (event) => event.stopPropagation());
const uploadArea = $('fpUpload');
uploadArea.addEventListener('click', () => $('fpUploadInput').click());
uploadArea.addEventListener('dragover', (event) => {
  event.preventDefault();
  uploadArea.classList.add('dragover');
});
uploadArea.addEventListener('dragleave', () => uploadArea.classList.remove('dragover'));
uploadArea.addEventListener('drop', (event) => {
  event.preventDefault();
  uploadArea.classList.remove('dragover');
  const file = event.dataTransfer && event.dataTransfer.files[0];
  if (file && file.type.startsWith('image/')) uploadFloorPlan(file);
});

// ---- start ---------------------------------------------------------------
async function loadSensors() {
  try {
    const answer = await getJSON('/api/sensors');
    const names = answer && Array.isArray(answer.sensors) ? answer.sensors.filter((n) => typeof n === 'string') : [];
    allSensors = names;
    sensorColorMap = colorMapFor(names);
  } catch (e) {
    console.error('Failed to load sensors:', e);
  }
  renderSensorSelect();
}

async function start() {
  titleEl.textContent = storedTitle();
  applyDewPointToggle();
  renderRangePicker();
  renderSensorSelect();
  loadTitle();
  await loadSensors();
  await loadPositions();
  await loadData();
  await renderFloorPlan();
  setInterval(async () => {
    if (!fpPositionsLoaded) {
      await loadPositions();
      if (fpPositionsLoaded && activeTab() === 'floorplan') {
        renderFpPins();
        renderFpUnplaced();
      }
    }
    loadData();
  }, 60000);
  loadOutside();
  setInterval(loadOutside, OUTSIDE_REFRESH_MS);
}

if (!chartsAvailable()) {
  console.error('Failed to load the charting library; charts stay empty.');
  showChartsFailure(LIBRARY_MISSING);
}
start();
