/*
 * Emulates per-user data protection with libsodium secretbox under a random 32-byte key kept in
 * the hive root. user_key makes the private directories, reads the key file, creates it once if it
 * is missing, and reads it again. protect_data produces nonce followed by MAC and ciphertext;
 * unprotect_data reverses this and returns the same text as CryptUnprotectData for a short or
 * altered blob. Key copies are wiped with sodium_memzero after each use.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "platform/hive_posix.h"
#include "platform/os_error.h"

// The per-user key lives in the hive's root as "data-protection.key" (mode 0600). Registry names
// are stored escaped, without '.', so no key or value of the hive can take that name.

namespace korvat::platform {

namespace {

using SecretKey = std::array<std::uint8_t, crypto_secretbox_KEYBYTES>;

// Contains a '.', which escaped registry names never do, so it cannot collide with a hive entry.
constexpr char KEY_FILE_NAME[] = "data-protection.key";

// The texts CryptUnprotectData gives for such blobs.
Error invalid_data() { return make_error("The data is invalid. (os error 13)"); }

// Every key file failure names the path, so the file can be found and fixed.
Error key_file_error(const std::filesystem::path& path, std::string_view why) {
  return make_error(fmt::format("Data protection key {}: {}", path.string(), why));
}

// sodium_init returns 1 when already initialised, which counts as success; only a negative result
// fails.
Status ensure_sodium() {
  if (::sodium_init() < 0) return make_error("Failed to initialise libsodium");
  return {};
}

// Reads the key; nothing when the file does not exist.
Result<std::optional<SecretKey>> read_key(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symlink planted at the key's name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // An absent file is a normal first run: an empty optional tells the caller to create a key.
    if (errno == ENOENT) return std::optional<SecretKey>();
    return key_file_error(path, os_error_text(errno));
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  // errno is saved at once, because the read and close below may overwrite it.
  const int stat_errno = errno;
  SecretKey key{};
  ssize_t n = -1;
  // Only the user's own private key file is trusted.
  const bool usable = stat_ok && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(key.size());
  if (usable) {
    do {
      n = ::read(fd, key.data(), key.size());
    } while (n < 0 && errno == EINTR);
  }
  // Saved before close, which can change errno.
  const int read_errno = errno;
  ::close(fd);
  // Errors are reported only after close, so the descriptor is released on every path.
  if (!stat_ok) return key_file_error(path, os_error_text(stat_errno));
  if (!usable) return key_file_error(path, "not a private 32-byte file of this user");
  if (n < 0) return key_file_error(path, os_error_text(read_errno));
  // A read of fewer bytes than the key is refused rather than padded with zeros.
  if (n != static_cast<ssize_t>(key.size())) return key_file_error(path, "short read");
  return std::optional<SecretKey>(key);
}

// Writes a fresh key under a temporary name and links it into place, so a reader never sees a
// partial key and two first users agree on one key (the second link fails and reads the first).
Status create_key(const std::filesystem::path& path) {
  SecretKey key{};
  ::randombytes_buf(key.data(), key.size());
  // Eight random bytes become sixteen hex digits, so concurrent creators never share a temporary
  // name.
  std::array<std::uint8_t, 8> suffix{};
  ::randombytes_buf(suffix.data(), suffix.size());
  std::string temp_name = path.string() + ".tmp.";
  for (std::uint8_t b : suffix) temp_name += fmt::format("{:02x}", b);

  // O_EXCL plus mode 0600 makes the file new and private from the first byte.
  const int fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return key_file_error(path, os_error_text(errno));
  ssize_t n;
  do {
    n = ::write(fd, key.data(), key.size());
  } while (n < 0 && errno == EINTR);
  // A partial write has no errno of its own and is reported as EIO.
  int err = n == static_cast<ssize_t>(key.size()) ? 0 : (n < 0 ? errno : EIO);
  // fsync before the link, so the name never points at a key still missing from disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // EEXIST means another process linked its key first; that is success, and the next read picks up
  // its key.
  if (err == 0 && ::link(temp_name.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(temp_name.c_str());
  ::sodium_memzero(key.data(), key.size());
  if (err != 0) return key_file_error(path, os_error_text(err));
  return {};
}

// At most two reads with one creation in between: absent, create, read again; a key still absent
// after that is an error.
Result<SecretKey> user_key() {
  const auto root = registry::hive_root();
  if (!root) return make_error("Data protection key: no home folder to keep it in");
  if (const int err = registry::make_private_directories(*root); err != 0)
    return key_file_error(*root, os_error_text(err));
  const std::filesystem::path path = *root / KEY_FILE_NAME;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto key = read_key(path);
    if (!key) return key.take_error();
    if (*key) return **key;
    if (auto created = create_key(path); !created) return created.take_error();
  }
  return key_file_error(path, "could not be created");
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> plain) {
  if (auto ok = ensure_sodium(); !ok) return ok.take_error();
  auto key = user_key();
  if (!key) return key.take_error();
  // A 10-byte input gives a 50-byte blob: 24 nonce, 16 MAC and 10 ciphertext bytes.
  std::vector<std::uint8_t> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 plain.size());
  ::randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  ::crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(),
                          blob.data(), key->data());
  ::sodium_memzero(key->data(), key->size());
  return blob;
}

// A blob shorter than the nonce plus MAC is rejected before the key is even loaded.
Result<std::vector<std::uint8_t>> unprotect_data(std::span<const std::uint8_t> blob) {
  if (auto ok = ensure_sodium(); !ok) return ok.take_error();
  constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (blob.size() < overhead) return invalid_data();
  auto key = user_key();
  if (!key) return key.take_error();
  std::vector<std::uint8_t> plain(blob.size() - overhead);
  // Opens the MAC and ciphertext with the nonce from the front; a wrong key or any altered byte
  // makes rc non-zero.
  const int rc = ::crypto_secretbox_open_easy(plain.data(), blob.data() + crypto_secretbox_NONCEBYTES,
                                              blob.size() - crypto_secretbox_NONCEBYTES,
                                              blob.data(), key->data());
  ::sodium_memzero(key->data(), key->size());
  // Same wording as the Windows failure, so callers see one message on both platforms.
  if (rc != 0) return invalid_data();
  return plain;
}

}  // namespace korvat::platform
