// Reads a Parquet file with DuckDB and reports what a consumer of the file sees.
// Usage: node read_parquet.js <file.parquet> <values.bin>
// Prints JSON (file metadata, schema, column chunk metadata, result column types) on stdout and
// writes every column's values to values.bin, column after column, as DuckDB holds them in
// memory (FLOAT/INTEGER 4 bytes, DOUBLE 8, BOOLEAN 1), so NaN payloads can be compared bit for bit.
'use strict';
const fs = require('fs');
const { DuckDBInstance } = require('@duckdb/node-api');
const bindings = require('@duckdb/node-bindings');

const WIDTH = { FLOAT: 4, DOUBLE: 8, INTEGER: 4, BOOLEAN: 1 };

function quote(text) {
  return "'" + text.replace(/'/g, "''") + "'";
}

async function main() {
  const [file, valuesPath] = process.argv.slice(2);
  if (!file || !valuesPath) throw new Error('usage: read_parquet.js <file.parquet> <values.bin>');
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const connection = await instance.connect();
  const q = quote(file);
  const rows = async (sql) => (await connection.runAndReadAll(sql)).getRowObjectsJson();

  const report = {
    file: (await rows(`SELECT * FROM parquet_file_metadata(${q})`))[0],
    key_value_metadata: await rows(`SELECT * FROM parquet_kv_metadata(${q})`),
    schema: await rows(`SELECT * FROM parquet_schema(${q})`),
    columns: await rows(`SELECT * FROM parquet_metadata(${q}) ORDER BY row_group_id, column_id`),
  };

  const result = await connection.run(`SELECT * FROM read_parquet(${q})`);
  const count = result.columnCount;
  report.result_columns = [];
  for (let c = 0; c < count; c++) {
    report.result_columns.push({ name: result.columnName(c), type: result.columnType(c).toString() });
  }
  const parts = report.result_columns.map(() => []);
  let rowCount = 0;
  let nulls = 0;
  for (;;) {
    const chunk = await result.fetchChunk();
    if (!chunk || chunk.rowCount === 0) break;
    const n = chunk.rowCount;
    for (let c = 0; c < count; c++) {
      const width = WIDTH[report.result_columns[c].type];
      if (!width) throw new Error('unexpected column type ' + report.result_columns[c].type);
      const vector = chunk.getColumnVector(c);
      for (let i = 0; i < n; i++) if (!vector.validity.itemValid(i)) nulls++;
      parts[c].push(Buffer.from(bindings.vector_get_data(vector.vector, n * width)));
    }
    rowCount += n;
  }
  report.row_count = rowCount;
  report.null_count = nulls;
  report.value_bytes = [];
  let offset = 0;
  const buffers = [];
  for (let c = 0; c < count; c++) {
    const column = Buffer.concat(parts[c]);
    report.value_bytes.push({ offset, length: column.length });
    offset += column.length;
    buffers.push(column);
  }
  fs.writeFileSync(valuesPath, Buffer.concat(buffers));
  process.stdout.write(JSON.stringify(report));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
