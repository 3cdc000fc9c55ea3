#pragma once
// DuckDB (through Node and tests/readers/read_parquet.js) as an independent Parquet reader.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvat::testing {

struct DuckDbTable {
  // parquet_file_metadata (one row), parquet_kv_metadata, parquet_schema, parquet_metadata rows.
  nlohmann::json file;
  nlohmann::json key_value_metadata;
  nlohmann::json schema;
  nlohmann::json columns;
  // The query result: column names and DuckDB types, the row count, how many cells were NULL.
  std::vector<std::string> result_names;
  std::vector<std::string> result_types;
  std::size_t row_count = 0;
  std::size_t null_count = 0;
  // Each result column's values as DuckDB holds them (FLOAT/INTEGER 4 bytes, DOUBLE 8, BOOLEAN 1).
  std::vector<std::vector<std::uint8_t>> values;
};

// Fails with a clear message when Node or the DuckDB package (scripts/setup.sh --test) is missing.
Result<DuckDbTable> read_parquet_with_duckdb(const std::filesystem::path& parquet_file);

// Writes `bytes` to `path` (helper for handing a table to the reader).
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace korvat::testing
