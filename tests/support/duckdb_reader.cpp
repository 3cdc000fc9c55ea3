/*
 * Lets tests check Parquet files against DuckDB. read_parquet_with_duckdb runs
 * tests/readers/read_parquet.js under node and parses the JSON report it prints on stdout. It then
 * slices the raw value bytes the script writes to a side file into one vector per result column,
 * using the report's offsets and lengths. A missing package, a failed run, a report that is not
 * JSON, or a value file shorter than announced all come back as Result errors.
 */
#include "support/duckdb_reader.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "support/run_process.h"
#include "support/temp_dir.h"

namespace korvat::testing {

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Result<DuckDbTable> read_parquet_with_duckdb(const std::filesystem::path& parquet_file) {
  const std::filesystem::path readers = source_dir() / "tests" / "readers";
  // Checked before spawning node, so a missing setup gives a message that says how to fix it
  // instead of a node error.
  if (!std::filesystem::exists(readers / "node_modules" / "@duckdb" / "node-api")) {
    return make_error(fmt::format(
        "DuckDB's node package is missing in {}: run scripts/setup.sh --test (or npm install there)",
        readers.string()));
  }
  // The values file lives in a temporary folder held by this call.
  TempDir dir;
  const std::filesystem::path values_path = dir / "values.bin";
  ProcessResult run = run_process({"node", (readers / "read_parquet.js").string(),
                                   std::filesystem::absolute(parquet_file).string(), values_path.string()},
                                  readers);
  if (run.exit_code != 0) {
    return make_error(fmt::format("DuckDB reader failed (exit {}): {}", run.exit_code, run.err));
  }
  // Parsing without exceptions gives a discarded value for bad JSON, which becomes the error
  // below.
  nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  if (report.is_discarded()) return make_error("DuckDB reader printed no JSON: " + run.out);

  DuckDbTable table;
  table.file = report["file"];
  table.key_value_metadata = report["key_value_metadata"];
  table.schema = report["schema"];
  table.columns = report["columns"];
  for (const auto& c : report["result_columns"]) {
    table.result_names.push_back(c["name"]);
    table.result_types.push_back(c["type"]);
  }
  table.row_count = report["row_count"];
  table.null_count = report["null_count"];

  std::ifstream in(values_path, std::ios::binary);
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& v : report["value_bytes"]) {
    const std::size_t offset = v["offset"];
    const std::size_t length = v["length"];
    // Bounds check before slicing: offset 8 with length 4 needs at least 12 bytes in the file.
    if (offset + length > all.size()) return make_error("DuckDB reader wrote fewer value bytes than announced");
    table.values.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(offset),
                              all.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  return table;
}

}  // namespace korvat::testing
