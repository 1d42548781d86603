// The column-store anchor of the history benchmark: the same rows as the
// generated SQLite history, in a DuckDB file, and the same range queries.
//
//   node duckdb-anchor.js FILE SENSORS YEARS NEWEST warm|cold
//
// Generates FILE when it is missing (the values follow GeneratedHistory.h),
// then prints one JSON line: per range the median milliseconds of a few runs
// after a warm-up ("warm"), or the first year read of a fresh process on
// whatever the page cache holds ("cold": the caller drops the file's pages).
'use strict';

const fs = require('fs');
const path = require('path');
const { DuckDBInstance } = require(path.join(__dirname, 'node_modules', '@duckdb', 'node-api'));

const [file, sensorsArg, yearsArg, newestArg, mode] = process.argv.slice(2);
const sensors = Number(sensorsArg);
const minutes = Number(yearsArg) * 525600;
const newest = Number(newestArg);

const ranges = {
  hour: { lookBack: 3600, bucket: 0 },
  day: { lookBack: 86400, bucket: 0 },
  month: { lookBack: 2592000, bucket: 43200 },
  year: { lookBack: 31536000, bucket: 259200 },
};

function query(range, oneSensor) {
  const { lookBack, bucket } = ranges[range];
  const where = `timestamp >= ${newest - lookBack}` + (oneSensor ? ` AND name = 'Sensor 001'` : '');
  if (!bucket)
    return `SELECT name, timestamp, temp_f, humidity FROM readings WHERE ${where} ORDER BY name, timestamp`;
  return `SELECT name, (timestamp // ${bucket}) * ${bucket} AS b, avg(temp_f), avg(humidity)
          FROM readings WHERE ${where} GROUP BY name, b ORDER BY name, b`;
}

async function generate(connection) {
  const oldest = newest - (minutes - 1) * 60;
  // The same formulas as GeneratedHistory::tempF and ::humidity.
  await connection.run(`
    CREATE TABLE readings AS
    WITH m AS (SELECT ${oldest} + i * 60 AS t FROM range(${minutes}) r(i)),
         s AS (SELECT i AS s FROM range(${sensors}) r(i)),
         v AS (SELECT t, s, (t % 86400) / 86400.0 * 2 * pi() AS phase,
                      ((t // 60 * 7 + s * 13) % 5 - 2) * 0.1 AS noise FROM m, s)
    SELECT t AS timestamp, printf('Sensor %03d', s + 1) AS name,
           round((20 + (s % 10) * 0.5 + 3 * sin(phase) + noise) * 10) / 10 * 1.8 + 32 AS temp_f,
           round((45 + (s % 7) + 8 * cos(phase) + noise) * 10) / 10 AS humidity
    FROM v ORDER BY t, s`);
  await connection.run('CHECKPOINT');
}

async function timed(connection, sql) {
  const start = process.hrtime.bigint();
  const reader = await connection.runAndReadAll(sql);
  const rows = reader.getRows().length;
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, rows };
}

async function median(connection, sql) {
  await timed(connection, sql);
  const times = [];
  let rows = 0;
  for (let i = 0; i < 5; ++i) {
    const run = await timed(connection, sql);
    times.push(run.ms);
    rows = run.rows;
  }
  times.sort((a, b) => a - b);
  return { ms: times[2], rows };
}

async function main() {
  const start = process.hrtime.bigint();
  const fresh = !fs.existsSync(file);
  const instance = await DuckDBInstance.create(file);
  const connection = await instance.connect();
  const out = { threads: Number((await connection.runAndReadAll("SELECT current_setting('threads')")).getRows()[0][0]) };
  if (fresh) {
    const begun = Date.now();
    await generate(connection);
    out.generatedSeconds = (Date.now() - begun) / 1000;
  }
  if (mode === 'cold') {
    const first = await timed(connection, query('year', false));
    out.coldYearMs = Number(process.hrtime.bigint() - start) / 1e6;
    out.coldYearQueryMs = first.ms;
  } else {
    for (const range of Object.keys(ranges))
      out[range] = await median(connection, query(range, false));
    out.sensorYear = await median(connection, query('year', true));
  }
  out.bytes = fs.statSync(file).size;
  console.log(JSON.stringify(out));
  connection.closeSync();
  instance.closeSync?.();
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
