/*
 * Emulates the HKCU registry calls on a directory tree. A key is an open directory descriptor,
 * reached one escaped component at a time with O_NOFOLLOW. Each value is a file holding a 4-byte
 * little-endian type followed by its data. Key::Impl keeps that descriptor and the access mask
 * given at open, which the value calls check as Windows would. Every errno is translated by
 * windows_code, so callers get Windows codes and error_text words on both builds. Writes go
 * through a randomly named temporary file that is synced and then renamed over the value file.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/hive_posix.h"
#include "platform/random.h"
#include "platform/registry_messages.h"

// The hive: one directory per key path component, one file "<name>.value" per value holding the
// type (u32 LE) and the raw bytes. Names are escaped so that they never hold '/', '.', '%' or
// control characters: no name can leave its key's directory, and no value file, temp file or
// key directory can take another's name.

namespace korvat::platform::registry {

namespace {

// Size of the little-endian type header at the start of every value file.
constexpr std::size_t TYPE_BYTES = 4;
constexpr char VALUE_SUFFIX[] = ".value";

// Owns one descriptor and closes it on destruction or reset; release hands it over without
// closing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Windows system error code for an errno value.
int windows_code(int err) {
  // Any errno not listed becomes 31, the generic failure. EISDIR and ELOOP count as denied: they
  // come from a directory where a file is wanted, or from a symbolic link refused by O_NOFOLLOW.
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case ENOSPC:
    case EDQUOT:
      return 112;  // ERROR_DISK_FULL
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

// E.g. '.' (0x2E) becomes "%2E".
void append_escaped_byte(std::string& out, unsigned value) {
  out += fmt::format("%{:02X}", value);
}

// A valid surrogate pair becomes its UTF-8 character and a lone surrogate becomes %uXXXX.
// Controls, DEL, '%', '/', '\' and '.' become %XX. Escaping '%' keeps the mapping one-to-one.
// Escaping '.' means no escaped name is "." or "..", and none can contain ".value" or ".tmp.".
std::string escape_name(std::u16string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    // E.g. U+1F600 arrives as D83D DE00 and is written as its four UTF-8 bytes.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      out += utf16_to_utf8(name.substr(i, 2));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Kept apart from U+FFFD, so two distinct names never share a file.
      out += fmt::format("%u{:04X}", static_cast<unsigned>(u));
    } else if (u < 0x20 || u == 0x7F || u == u'%' || u == u'/' || u == u'\\' || u == u'.') {
      append_escaped_byte(out, u);
    } else {
      out += utf16_to_utf8(name.substr(i, 1));
    }
  }
  return out;
}

std::string value_file_name(std::u16string_view name) { return escape_name(name) + VALUE_SUFFIX; }

// Splits on backslashes and drops empty parts, so "A\B", "\A\\B" and "A\B\" all give A and B. An
// empty subkey gives no parts and opens the hive root itself.
std::vector<std::string> key_components(std::u16string_view subkey) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= lets the text after the last backslash be taken; start passes size only after that.
  while (start <= subkey.size()) {
    std::size_t end = subkey.find(u'\\', start);
    if (end == std::u16string_view::npos) end = subkey.size();
    if (end > start) parts.push_back(escape_name(subkey.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

// O_NOFOLLOW stops a symbolic link inside the hive from leading a key elsewhere; on failure out is
// left untouched.
int open_directory(int dir_fd, const char* name, int& out) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return windows_code(errno);
  out = fd;
  return ERROR_SUCCESS;
}

// Opens (and with `create` makes) the key's directory.
int open_key_directory(std::u16string_view subkey, bool create, int& out) {
  const auto root = hive_root();
  // With no usable root from the environment the hive cannot be found, reported as a missing path.
  if (!root) return ERROR_PATH_NOT_FOUND;
  if (create) {
    // Only create makes the root, each missing level with mode 0700. An open on a hive never
    // written to fails with the translated ENOENT.
    if (const int err = make_private_directories(*root); err != 0) return windows_code(err);
  }
  // The root itself may be reached through a symbolic link the user chose.
  Fd dir(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return windows_code(errno);
  for (const std::string& part : key_components(subkey)) {
    if (create) {
      // An existing directory (EEXIST) is just opened; the fsync after a new one makes its entry
      // durable in the parent.
      if (::mkdirat(dir.get(), part.c_str(), 0700) == 0) {
        ::fsync(dir.get());
      } else if (errno != EEXIST) {
        return windows_code(errno);
      }
    }
    int next = -1;
    if (const int rc = open_directory(dir.get(), part.c_str(), next); rc != ERROR_SUCCESS) return rc;
    // The old descriptor moves into parent and closes at the end of this iteration, after next was
    // opened through it.
    Fd parent(dir.release());
    dir.reset(next);
  }
  out = dir.release();
  return ERROR_SUCCESS;
}

int read_whole(int fd, std::vector<std::uint8_t>& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return windows_code(errno);
  // Anything but a regular file, such as a directory named like a value file, is reported as
  // access denied.
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  out.clear();
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return windows_code(errno);
    }
    if (n == 0) return ERROR_SUCCESS;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
}

int write_whole(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return windows_code(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Sixteen random hex digits follow ".tmp.", so writers of the same value pick different names.
// Since escaped names hold no '.', a temp name never equals a value file name.
std::string temp_file_name(std::u16string_view name) {
  std::array<std::uint8_t, 8> nonce{};
  (void)fill_random(nonce);
  std::string out = escape_name(name) + ".tmp.";
  for (std::uint8_t b : nonce) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// fd is the key's directory. access is the mask from open, tested against KEY_QUERY_VALUE and
// KEY_SET_VALUE before each value call.
struct Key::Impl {
  int fd = -1;
  std::uint32_t access = 0;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;
bool Key::is_open() const { return impl_ && impl_->fd >= 0; }

// Uses KORVAT_REGISTRY_ROOT when it is nonempty, even if relative. Otherwise XDG_CONFIG_HOME or
// HOME is used, but only when absolute. E.g. HOME=/home/u gives /home/u/.config/korvat/registry.
std::optional<std::filesystem::path> hive_root() {
  if (const char* root = std::getenv("KORVAT_REGISTRY_ROOT"); root != nullptr && root[0] != '\0')
    return std::filesystem::path(root);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / "korvat" / "registry";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".config" / "korvat" / "registry";
  return std::nullopt;
}

// Returns an errno value, 0 on success, not a Windows code. The 0700 mode applies only to
// directories it creates.
int make_private_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string error_text(int code) {
  const std::string_view text = message_of(code);
  // An unlisted code still gives a line, e.g. 9999 gives "Unknown error (os error 9999)".
  return fmt::format("{} (os error {})", text.empty() ? "Unknown error" : text, code);
}

int open_key(std::u16string_view subkey, std::uint32_t access, Key& out) {
  // Cleared first so a failed open leaves out closed rather than holding an earlier key.
  out = Key();
  int fd = -1;
  if (const int rc = open_key_directory(subkey, false, fd); rc != ERROR_SUCCESS) return rc;
  auto impl = std::make_unique<Key::Impl>();
  impl->fd = fd;
  impl->access = access;
  out = Key(std::move(impl));
  return ERROR_SUCCESS;
}

int create_key(std::u16string_view subkey, Key& out) {
  out = Key();
  int fd = -1;
  if (const int rc = open_key_directory(subkey, true, fd); rc != ERROR_SUCCESS) return rc;
  auto impl = std::make_unique<Key::Impl>();
  impl->fd = fd;
  impl->access = KEY_ALL_ACCESS;
  out = Key(std::move(impl));
  return ERROR_SUCCESS;
}

int query_value(const Key& key, std::u16string_view name, std::uint32_t* type, std::uint8_t* data,
                std::uint32_t* size) {
  if (!key.is_open()) return ERROR_INVALID_HANDLE;
  if ((key.impl()->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // Null data asks only for the size; data without a size has nowhere to report its length.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string file = value_file_name(name);
  Fd fd(::openat(key.impl()->fd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return windows_code(errno);
  std::vector<std::uint8_t> bytes;
  if (const int rc = read_whole(fd.get(), bytes); rc != ERROR_SUCCESS) return rc;
  // A file shorter than the type header, or with data too long for a 32-bit size, counts as
  // corrupt.
  if (bytes.size() < TYPE_BYTES || bytes.size() - TYPE_BYTES > UINT32_MAX)
    return ERROR_REGISTRY_CORRUPT;
  const auto value_size = static_cast<std::uint32_t>(bytes.size() - TYPE_BYTES);
  if (type != nullptr) {
    *type = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
            std::uint32_t(bytes[3]) << 24;
  }
  if (size == nullptr) return ERROR_SUCCESS;
  const std::uint32_t room = *size;
  *size = value_size;
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < value_size) return ERROR_MORE_DATA;
  std::copy(bytes.begin() + TYPE_BYTES, bytes.end(), data);
  return ERROR_SUCCESS;
}

int set_value(const Key& key, std::u16string_view name, std::uint32_t type,
              const std::uint8_t* data, std::uint32_t size) {
  if (!key.is_open()) return ERROR_INVALID_HANDLE;
  if ((key.impl()->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  // E.g. a REG_DWORD value file starts with the bytes 04 00 00 00.
  std::vector<std::uint8_t> bytes(TYPE_BYTES + size);
  for (std::size_t i = 0; i < TYPE_BYTES; ++i) bytes[i] = static_cast<std::uint8_t>(type >> (8 * i));
  if (size != 0) std::copy(data, data + size, bytes.begin() + TYPE_BYTES);

  // Temp file + fsync + rename: a crash leaves the old value or the new one, never a torn one.
  const int dir = key.impl()->fd;
  const std::string temp = temp_file_name(name);
  // O_EXCL makes the open fail rather than write into a file that already has this name.
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return windows_code(errno);
  int rc = write_whole(fd.get(), bytes.data(), bytes.size());
  if (rc == ERROR_SUCCESS && ::fsync(fd.get()) != 0) rc = windows_code(errno);
  // release lets close's own error be checked, and the Fd destructor does not close the descriptor
  // again.
  if (rc == ERROR_SUCCESS && ::close(fd.release()) != 0) rc = windows_code(errno);
  if (rc == ERROR_SUCCESS && ::renameat(dir, temp.c_str(), dir, value_file_name(name).c_str()) != 0)
    rc = windows_code(errno);
  // On any failure the temp file is removed, and the previous value file stays as it was.
  if (rc != ERROR_SUCCESS) {
    ::unlinkat(dir, temp.c_str(), 0);
    return rc;
  }
  ::fsync(dir);
  return ERROR_SUCCESS;
}

int delete_value(const Key& key, std::u16string_view name) {
  if (!key.is_open()) return ERROR_INVALID_HANDLE;
  if ((key.impl()->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const int dir = key.impl()->fd;
  // A missing value gives ERROR_FILE_NOT_FOUND from ENOENT; the directory fsync that follows makes
  // the removal durable.
  if (::unlinkat(dir, value_file_name(name).c_str(), 0) != 0) return windows_code(errno);
  ::fsync(dir);
  return ERROR_SUCCESS;
}

bool run_key_starts_programs_at_logon() { return false; }

}  // namespace korvat::platform::registry
