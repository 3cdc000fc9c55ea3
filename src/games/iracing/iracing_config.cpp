/*
 * Switches on the sim's two disk telemetry keys in app.ini. The file is read whole, edited in
 * place by enable_disk_telemetry_keys, written to a temporary file beside it, and renamed over the
 * original. Nothing is written when the file cannot be read or needs no change. Failures are only
 * logged.
 */
#include "games/iracing/iracing_config.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "base/utf16.h"
#include "platform/os_error.h"
#include "platform/shared_file.h"
#include "runtime/log.h"

namespace korvat::games::iracing {
namespace {

constexpr std::string_view TARGET = "korvat_agent::games::iracing::iracing_config";
constexpr std::string_view KEYS[] = {"irsdkEnableDisk=", "irsdkAutoLogDisk="};

// The usual ASCII white space, except that a vertical tab is not counted.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Returns nothing on an open or read error; otherwise reads until a read returns zero bytes.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto file = platform::SharedFile::open_for_reading(path);
  if (!file) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

}  // namespace

// Each line is scanned, including a last one without a newline; the <= admits the empty segment
// after a final newline. After leading white space, a line must start with a key followed by at
// least one character. Only that first character is touched, and only when it is a digit other
// than 1: "  irsdkEnableDisk=0" becomes "=1", "=2" becomes "=1", and "=10" and "=x" stay as they
// are. The length never changes, so offsets stay valid.
bool enable_disk_telemetry_keys(std::string& ini) {
  bool changed = false;
  std::size_t line_start = 0;
  while (line_start <= ini.size()) {
    std::size_t line_end = ini.find('\n', line_start);
    if (line_end == std::string::npos) line_end = ini.size();
    std::size_t i = line_start;
    while (i < line_end && is_ascii_space(ini[i])) ++i;
    std::string_view rest(ini.data() + i, line_end - i);
    for (std::string_view key : KEYS) {
      if (rest.substr(0, key.size()) != key || rest.size() <= key.size()) continue;
      char& digit = ini[i + key.size()];
      if (digit >= '0' && digit <= '9' && digit != '1') {
        digit = '1';
        changed = true;
      }
    }
    line_start = line_end + 1;
  }
  return changed;
}

void enable_disk_telemetry(const std::filesystem::path& app_ini) {
  auto ini = read_whole(app_ini);
  if (!ini || !enable_disk_telemetry_keys(*ini)) return;
  // The original is replaced only after the temporary file was written in full.
  const auto temp = app_ini.parent_path() / APP_INI_TEMP_NAME;
  if (auto st = platform::write_file_flushed(temp, *ini); !st) {
    log::warn(TARGET, "iRacing: Failed to enable disk telemetry in {}: {}", path_to_utf8(app_ini),
              st.error().message);
    return;
  }
  std::error_code ec;
  std::filesystem::rename(temp, app_ini, ec);
  if (ec) {
    log::warn(TARGET, "iRacing: Failed to enable disk telemetry in {}: {}", path_to_utf8(app_ini),
              platform::error_code_text(ec));
    return;
  }
  log::info(TARGET, "iRacing: Enabled disk telemetry in {}", path_to_utf8(app_ini));
}

}  // namespace korvat::games::iracing
