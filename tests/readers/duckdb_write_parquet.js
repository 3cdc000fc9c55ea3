// Writes the rows of a Parquet file again with DuckDB's own writer (ZSTD) and prints both sizes
// and the writer's time (the best of five, the rows already in memory, one thread).
// Usage: node duckdb_write_parquet.js <ours.parquet> <duckdb.parquet>
'use strict';
const fs = require('fs');
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const [ours, theirs] = process.argv.slice(2);
  const quote = (t) => "'" + t.replace(/'/g, "''") + "'";
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const connection = await instance.connect();
  await connection.run(`CREATE TABLE lap AS SELECT * FROM read_parquet(${quote(ours)})`);
  let best = Infinity;
  for (let i = 0; i < 5; ++i) {
    const start = process.hrtime.bigint();
    await connection.run(`COPY lap TO ${quote(theirs)} (FORMAT parquet, COMPRESSION zstd)`);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  const same = await connection.runAndReadAll(
    `SELECT count(*) AS n FROM (SELECT * FROM read_parquet(${quote(ours)}) EXCEPT ALL SELECT * FROM read_parquet(${quote(theirs)}))`);
  process.stdout.write(JSON.stringify({
    ours_bytes: fs.statSync(ours).size,
    duckdb_zstd_bytes: fs.statSync(theirs).size,
    duckdb_write_ms: best.toFixed(2),
    rows_differing: String(same.getRowObjectsJson()[0].n),
  }) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
