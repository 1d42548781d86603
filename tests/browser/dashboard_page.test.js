// The page document as built: CDN scripts pinned to the npm packages' exact
// files, and every local file inlined.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const source = process.env.KESTRUNE_SOURCE_DIR || path.join(__dirname, '..', '..');
const peers = process.env.KESTRUNE_PEERS_DIR || path.join(source, 'tests', 'peers');
const page = fs.readFileSync(process.env.KESTRUNE_DASHBOARD_HTML ||
                             path.join(source, 'src/publishing/dashboard/index.html'), 'utf8');

test('CDN scripts are pinned versions whose integrity matches the npm files', () => {
  const scripts = [...page.matchAll(/<script src="(https:[^"]+)" integrity="([^"]+)" crossorigin="anonymous"><\/script>/g)];
  assert.deepEqual(scripts.map((m) => m[1].split('/dist/')[0]), [
    'https://cdn.jsdelivr.net/npm/chart.js@4.6.3',
    'https://cdn.jsdelivr.net/npm/chartjs-adapter-date-fns@3.0.0',
  ]);
  for (const [, url, integrity] of scripts) {
    const [, pkg, file] = url.match(/^https:\/\/cdn\.jsdelivr\.net\/npm\/([^@]+)@[^/]+\/(.+)$/);
    const bytes = fs.readFileSync(path.join(peers, 'node_modules', pkg, file));
    const want = 'sha384-' + crypto.createHash('sha384').update(bytes).digest('base64');
    assert.equal(integrity, want, url);
  }
  // Nothing else comes from outside.
  assert.equal([...page.matchAll(/<script src=/g)].length, 2);
  assert.doesNotMatch(page, /<link rel="stylesheet"/);
});

test('the built page inlines its style sheet and scripts', { skip: !process.env.KESTRUNE_DASHBOARD_HTML }, () => {
  assert.match(page, /<style>\n:root \{/);
  assert.match(page, /function calcDewPoint\(/);
  assert.match(page, /async function loadData\(/);
  assert.ok(page.indexOf('function calcDewPoint(') < page.indexOf('async function loadData('));
});
