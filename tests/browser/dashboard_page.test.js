// The page document as built: the charting library comes from the hub itself
// (the committed npm files, pinned by integrity), and every local file is inlined.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const source = process.env.KESTRUNE_SOURCE_DIR || path.join(__dirname, '..', '..');
const peers = process.env.KESTRUNE_PEERS_DIR || path.join(source, 'tests', 'peers');
const vendor = path.join(source, 'src/publishing/dashboard/vendor');
const page = fs.readFileSync(process.env.KESTRUNE_DASHBOARD_HTML ||
                             path.join(source, 'src/publishing/dashboard/index.html'), 'utf8');

// Served file -> the npm package and the file inside it that it must equal.
const LIBRARY = [
  { file: 'chart.umd.min.js', pkg: 'chart.js', major: 4, licence: 'LICENSE-chart.js.md' },
  { file: 'chartjs-adapter-date-fns.bundle.min.js', pkg: 'chartjs-adapter-date-fns', major: 3,
    licence: 'LICENSE-chartjs-adapter-date-fns.md' },
];

test('the charting library is the hub\'s own copy of the pinned npm files', () => {
  const scripts = [...page.matchAll(/<script src="([^"]+)" integrity="([^"]+)"><\/script>/g)];
  assert.deepEqual(scripts.map((m) => m[1]), LIBRARY.map((l) => '/vendor/' + l.file));
  for (const [i, [, , integrity]] of scripts.entries()) {
    const { file, pkg, major, licence } = LIBRARY[i];
    const bytes = fs.readFileSync(path.join(vendor, file));
    assert.equal(integrity, 'sha384-' + crypto.createHash('sha384').update(bytes).digest('base64'), file);
    const installed = path.join(peers, 'node_modules', pkg);
    const version = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8')).version;
    assert.equal(Number(version.split('.')[0]), major, pkg + ' ' + version);
    assert.ok(bytes.equals(fs.readFileSync(path.join(installed, 'dist', file))), file + ' is not ' + pkg + '@' + version);
    assert.match(fs.readFileSync(path.join(vendor, licence), 'utf8'), /MIT License/);
    assert.match(fs.readFileSync(path.join(vendor, 'README.md'), 'utf8'), new RegExp('\\| ' + file.replace(/\./g, '\\.') + ' \\| ' + pkg + ' ' + version + ' \\|'));
  }
  // The adapter's bundle carries date-fns, whose licence is kept too.
  assert.match(fs.readFileSync(path.join(vendor, 'LICENSE-date-fns.md'), 'utf8'), /Sasha Koss/);
  // Nothing the page loads comes from another host.
  const addresses = [...page.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
  assert.deepEqual(addresses.filter((a) => /^(?:[a-z]+:)?\/\//i.test(a)), []);
});

test('the built page inlines its style sheet and scripts', { skip: !process.env.KESTRUNE_DASHBOARD_HTML }, () => {
  assert.match(page, /<style>\n:root \{/);
  assert.match(page, /function calcDewPoint\(/);
  assert.match(page, /async function loadData\(/);
  assert.ok(page.indexOf('function calcDewPoint(') < page.indexOf('async function loadData('));
  assert.equal([...page.matchAll(/<script src=/g)].length, LIBRARY.length);
  assert.doesNotMatch(page, /<link rel="stylesheet"/);
});
