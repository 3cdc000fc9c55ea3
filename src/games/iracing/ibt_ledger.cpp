/*
 * Keeps the set of handled .ibt names both in memory and in a text file. load reads every line
 * into the set. When the file is missing, load instead seeds the set from the openable files
 * already in the telemetry folder and writes the file out. remember adds one name to the set and
 * appends it as a line. If a write fails, the file can hold fewer names than the set.
 */
#include "games/iracing/ibt_ledger.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/text.h"
#include "games/iracing/ibt_collector.h"
#include "platform/file_open.h"
#include "platform/os_error.h"
#include "runtime/log.h"

namespace korvat::games::iracing {
namespace {

constexpr std::string_view TARGET = "korvat_agent::games::iracing::ibt_ledger";

// Deleter that closes on every early return. close_checked releases the pointer first so the file
// is not closed twice.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads errno at call time, so it must follow the failing C call directly.
Error last_error() { return make_error(platform::errno_text(errno)); }

// The fflush errno is saved before fclose can overwrite it, and a flush error takes precedence
// over a close error.
Status close_checked(File file) {
  std::FILE* f = file.release();
  const bool failed = std::fflush(f) != 0;
  const int code = errno;
  if (std::fclose(f) != 0 || failed) return make_error(platform::errno_text(failed ? code : errno));
  return {};
}

Status write_all(std::FILE* f, std::string_view bytes) {
  if (bytes.empty()) return {};
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return last_error();
  return {};
}

}  // namespace

// /data/sessions maps to /data/iracing_ibt_processed.txt. A bare "sessions" has an empty parent,
// so the file goes inside it. The root is its own parent.
std::filesystem::path IbtLedger::path_for(const std::filesystem::path& sessions_dir) {
  auto parent = sessions_dir.parent_path();
  if (parent.empty() || parent == sessions_dir) parent = sessions_dir;
  return parent / IBT_LEDGER_FILE_NAME;
}

Result<IbtLedger> IbtLedger::load(const std::filesystem::path& ledger_path,
                                  const std::filesystem::path& telemetry_dir) {
  IbtLedger ledger(ledger_path);
  // Cleared so that the ENOENT test below reflects this open alone.
  errno = 0;
  File in(platform::open_file(ledger_path, "rb"));
  if (in) {
    std::string text;
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) text.append(buffer, n);
    if (std::ferror(in.get())) return last_error();
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      std::size_t next = end == std::string::npos ? text.size() : end + 1;
      if (end == std::string::npos) end = text.size();
      else if (end > pos && text[end - 1] == '\r') --end;
      ledger.names_.insert(text.substr(pos, end - pos));
      pos = next;
    }
    return ledger;
  }
  // Any failure other than a missing file stops the load, so an unreadable ledger is never
  // replaced by a new seed.
  if (errno != ENOENT) return last_error();

  // First run: what is already there was driven before the agent was installed.
  for (const auto& path : list_ibt_files(telemetry_dir))
    if (is_file_openable(path)) ledger.names_.insert(file_name_string(path));
  // Names are written one per line in set order. Files that could not be opened at seeding time
  // are left out and get converted later.
  File out(platform::open_file(ledger_path, "wb"));
  if (!out) return last_error();
  for (const auto& name : ledger.names_) {
    if (auto st = write_all(out.get(), name); !st) return st.take_error();
    if (auto st = write_all(out.get(), "\n"); !st) return st.take_error();
  }
  if (auto st = close_checked(std::move(out)); !st) return st.take_error();
  log::info(TARGET, "iRacing: {} existing telemetry files will not be uploaded",
            ledger.names_.size());
  return ledger;
}

Status IbtLedger::remember(const std::string& name) {
  // Inserted before any I/O, so contains() is true even when the append fails.
  names_.insert(name);
  File f(platform::open_file(path_, "a+b"));
  if (!f) return last_error();
  // A ledger whose last line lacks its end would merge the new name into it.
  bool needs_line_end = false;
  // In "a+b" mode every write goes to the end whatever the position. The seeks only serve to read
  // the last byte: a file ending in "a.ibt" receives "\nb.ibt\n".
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return last_error();
  long size = std::ftell(f.get());
  if (size < 0) return last_error();
  if (size > 0) {
    if (std::fseek(f.get(), -1, SEEK_END) != 0) return last_error();
    int last = std::fgetc(f.get());
    if (last == EOF) return last_error();
    needs_line_end = last != '\n';
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return last_error();
  }
  std::string line;
  if (needs_line_end) line += '\n';
  line += name;
  line += '\n';
  if (auto st = write_all(f.get(), line); !st) return st;
  return close_checked(std::move(f));
}

}  // namespace korvat::games::iracing
