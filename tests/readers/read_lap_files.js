// Reads the Parquet table of many lap files with DuckDB, in one process.
// Usage: node read_lap_files.js <column,column,...> <lap file>...
// A lap file is one format byte, a u32 LE header length, the header, then a Parquet file; the
// Parquet part is cut out into a temporary file for DuckDB. Prints one JSON array, one entry per
// file: {file, format, header_length, rows, columns: {name: [values]}} or {file, error}.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { DuckDBInstance } = require('@duckdb/node-api');

function quote(text) {
  return "'" + text.replace(/'/g, "''") + "'";
}

function number(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : String(value);
  if (typeof value === 'bigint') return Number(value);
  if (typeof value === 'boolean') return value ? 1 : 0;
  return value;
}

async function main() {
  const [columnList, ...files] = process.argv.slice(2);
  if (columnList === undefined) throw new Error('usage: read_lap_files.js <columns> <lap file>...');
  const wanted = columnList.split(',').filter((c) => c.length > 0);
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const connection = await instance.connect();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'lap-files-'));
  const out = [];
  try {
    for (const [i, file] of files.entries()) {
      const entry = { file };
      try {
        const bytes = fs.readFileSync(file);
        if (bytes.length < 5) throw new Error(`only ${bytes.length} bytes`);
        entry.format = bytes[0];
        entry.header_length = bytes.readUInt32LE(1);
        const start = 5 + entry.header_length;
        if (start > bytes.length) throw new Error('header runs past the end of the file');
        const table = path.join(scratch, `t${i}.parquet`);
        fs.writeFileSync(table, bytes.subarray(start));
        const q = quote(table);
        const count = (await connection.runAndReadAll(`SELECT count(*) AS n FROM read_parquet(${q})`)).getRows();
        entry.rows = number(count[0][0]);
        entry.columns = {};
        if (wanted.length > 0) {
          const select = wanted.map((c) => `"${c}"`).join(', ');
          const result = await connection.runAndReadAll(`SELECT ${select} FROM read_parquet(${q})`);
          const rows = result.getRows();
          wanted.forEach((c, k) => {
            entry.columns[c] = rows.map((r) => number(r[k]));
          });
        }
        fs.unlinkSync(table);
      } catch (e) {
        entry.error = String(e && e.message ? e.message : e);
      }
      out.push(entry);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
