/*
 * Extracts the first entry of a downloaded zip archive into a file with libzip. Before any byte is
 * written, it checks that the entry is unencrypted, uses a supported method and declares exactly
 * the expected size. extract_installer opens the archive and inspects entry 0, then hands an
 * EntryReader to copy_entry. copy_entry streams the data in fixed pieces, insists on reaching the
 * entry's end, and only then closes the entry and the output file, so late errors are reported.
 */
#include "updater/installer_archive.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/file_open.h"

namespace korvat::updater {
namespace {

// Bytes per read; a 20000-byte entry is copied as 8192, 8192 and 3616.
constexpr std::size_t PIECE = 8192;

struct ArchiveCloser {
  // The archive is opened read-only, so it is dropped without writing anything back.
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Turns a libzip error code, as zip_open and zip_fclose give it, into its message.
std::string open_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The entry's data, read once; closing reports what the last read may not have.
class EntryReader {
 public:
  explicit EntryReader(zip_file_t* file) : file_(file) {}
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  // Closes an entry that is still open because an early return skipped close().
  ~EntryReader() {
    if (file_ != nullptr) zip_fclose(file_);
  }
  Result<std::size_t> read(std::uint8_t* out, std::size_t count) {
    const zip_int64_t n = zip_fread(file_, out, count);
    if (n < 0) return make_error(zip_file_strerror(file_));
    return static_cast<std::size_t>(n);
  }
  // Clears file_ first so the destructor does not close the entry a second time.
  Status close() {
    const int rc = zip_fclose(file_);
    file_ = nullptr;
    if (rc != 0) return make_error(open_error_text(rc));
    return {};
  }

 private:
  zip_file_t* file_;
};

Status copy_entry(EntryReader& entry, const std::filesystem::path& destination, std::uint64_t size_bytes) {
  std::unique_ptr<std::FILE, FileCloser> out(platform::open_file(destination, "wb"));
  if (!out) return make_error(platform::errno_text(errno));
  std::array<std::uint8_t, PIECE> buffer{};
  std::uint64_t remaining = size_bytes;
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    auto n = entry.read(buffer.data(), want);
    if (!n) return n.take_error();
    // A zero read before `remaining` reaches 0 means the data ended early; it is reported as
    // truncated below.
    if (*n == 0) break;
    if (std::fwrite(buffer.data(), 1, *n, out.get()) != *n)
      return make_error(platform::errno_text(errno));
    remaining -= *n;
  }
  if (remaining > 0) return make_error("Installer is truncated");
  // Read on to the entry's end: only there does the reader compare the CRC-32 and the length, and
  // an entry that goes on past its declared size is refused rather than cut short.
  auto more = entry.read(buffer.data(), 1);
  if (!more) return more.take_error();
  if (*more != 0) return make_error("Installer entry is longer than its declared size");
  if (auto s = entry.close(); !s) return s;
  // Released so the flush and close results can be checked; a failed flush still closes the file
  // once.
  std::FILE* file = out.release();
  if (std::fflush(file) != 0) {
    const int code = errno;
    std::fclose(file);
    return make_error(platform::errno_text(code));
  }
  if (std::fclose(file) != 0) return make_error(platform::errno_text(errno));
  return {};
}

}  // namespace

Status extract_installer(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         std::uint64_t size_bytes) {
  int code = 0;
  // libzip takes UTF-8 names everywhere (it converts them itself on Windows).
  const std::u8string archive_name = archive.u8string();
  std::unique_ptr<zip_t, ArchiveCloser> za(
      zip_open(reinterpret_cast<const char*>(archive_name.c_str()), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) return make_error(open_error_text(code));
  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  if (entries <= 0) return make_error("The archive has no entries");

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), 0, 0, &st) != 0) return make_error(zip_strerror(za.get()));
  // Each field is used only when its valid bit says libzip filled it in; a missing bit is refused
  // like a bad value.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || st.encryption_method != ZIP_EM_NONE)
    return make_error("The installer entry is encrypted");
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 || zip_compression_method_supported(st.comp_method, 0) == 0)
    return make_error(fmt::format("Unsupported compression method {}", st.comp_method));
  // A declared size other than the expected one stops the extraction before the output file is
  // created.
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size != size_bytes) return make_error("Installer has a wrong size");

  zip_file_t* file = zip_fopen_index(za.get(), 0, 0);
  if (file == nullptr) return make_error(zip_strerror(za.get()));
  EntryReader entry(file);
  return copy_entry(entry, destination, size_bytes);
}

}  // namespace korvat::updater
