/*
 * Verifies an installer against a detached CMS signature appended to its own bytes and keeps the
 * verified file open so the same descriptor can be started later. open_signed_executable opens the
 * file without following links and records its stat. verify_open_file then parses the trailer,
 * loads the PEM trust anchors and runs CMS_verify over the leading content bytes through a custom
 * pread-based BIO. After verification the stat is compared again, and unchanged_since_verified can
 * repeat that comparison later. OpenSSL's error queue is cleared around verification, and every
 * OpenSSL object is owned by a unique_ptr with a matching free function.
 */
#include "platform/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/code_signature_posix.h"
#include "platform/os_error.h"

namespace korvat::platform {
namespace {

// The signed file: file bytes || DER of a detached CMS SignedData || u32 LE DER length || magic.
constexpr std::string_view SIGNATURE_MAGIC = "KVSIG001";
// Four length bytes plus the eight-byte magic: twelve bytes at the very end of the file.
constexpr std::size_t TRAILER_SIZE = 4 + SIGNATURE_MAGIC.size();
// Far above any real signature; keeps a forged length from asking for a huge buffer.
constexpr std::uint32_t MAX_SIGNATURE_SIZE = 1 << 20;

// Adapts a C free function into a unique_ptr deleter, so every early return releases the OpenSSL
// object.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// Frees only the stack; the certificates in it still belong to the CMS structure that
// CMS_get0_signers read them from.
void free_x509_stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using SignersPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_x509_stack>>;
// A plain function so BIO_meth_free fits Deleter's function-pointer parameter.
void free_bio_method(BIO_METHOD* m) { BIO_meth_free(m); }

// The texts of OpenSSL's error queue, oldest first; the queue is left empty.
std::string openssl_errors(std::string_view fallback) {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  // ERR_get_error_all pops one entry per call and returns 0 once the queue is empty, which ends
  // the loop.
  while (const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
    // The chain's verdict ("certificate has expired") travels as the error's added text.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') text += fmt::format(" ({})", data);
  }
  // An empty queue still yields a reason, so a message never ends in a bare colon.
  return text.empty() ? std::string(fallback) : text;
}

// Fills exactly `count` bytes from an absolute offset, looping over short reads and retrying on
// EINTR; pread leaves the descriptor's own position untouched.
Status read_exact(int fd, std::uint8_t* out, std::size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    // A zero-byte read before `count` is reached means the file is shorter than its stat said.
    if (n == 0) return make_error("the file ended early");
    out += n;
    count -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// A read-only BIO over the first `end` bytes of a file descriptor, read with pread.
struct FdRange {
  // The descriptor is borrowed; the Handle owns and closes it.
  int fd;
  // The next offset to hand out; once CMS_verify returns, it shows how much content was actually
  // digested.
  off_t position;
  // The first byte of the DER, i.e. content_size; reads stop here so the signature itself is never
  // digested.
  off_t end;
};

// Returns the byte count read, 0 at the end of the range (BIO end of data) or -1 on a read error.
int fd_range_read(BIO* bio, char* out, int size) {
  auto* range = static_cast<FdRange*>(BIO_get_data(bio));
  if (size <= 0 || range->position >= range->end) return 0;
  // Caps the read at the bytes left: with end 1000, position 900 and size 4096, it asks for 100.
  const auto want = static_cast<std::size_t>(std::min<off_t>(size, range->end - range->position));
  for (;;) {
    const ssize_t n = ::pread(range->fd, out, want, range->position);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank while it was read ends the data early: the digest no longer matches.
    if (n <= 0) return n < 0 ? -1 : 0;
    range->position += n;
    return static_cast<int>(n);
  }
}

// Answers flush with success and every other control with 0.
long fd_range_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO initialised so reads are allowed; the FdRange is attached afterwards with
// BIO_set_data.
int fd_range_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once in a function-local static, whose initialisation C++ makes thread-safe, and freed at
// exit; if BIO_meth_new fails the null stays, and the caller checks for it.
const BIO_METHOD* fd_range_method() {
  static const std::unique_ptr<BIO_METHOD, Deleter<BIO_METHOD, free_bio_method>> method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
    if (m != nullptr) {
      BIO_meth_set_read(m, fd_range_read);
      BIO_meth_set_ctrl(m, fd_range_ctrl);
      BIO_meth_set_create(m, fd_range_create);
    }
    return std::unique_ptr<BIO_METHOD, Deleter<BIO_METHOD, free_bio_method>>(m);
  }();
  return method.get();
}

Result<StorePtr> load_trust_anchors(const std::optional<std::filesystem::path>& path) {
  // Fails closed: without anchors there is nothing a signer could chain to.
  if (!path) return make_error("no trust anchors are configured");
  BioPtr file(BIO_new_file(path->c_str(), "r"));
  if (!file) return make_error(fmt::format("cannot read the trust anchors {}: {}", path->string(),
                                           openssl_errors("open failed")));
  StorePtr store(X509_STORE_new());
  if (!store) return make_error(openssl_errors("out of memory"));
  int count = 0;
  for (;;) {
    // Reads one certificate per pass until the PEM reader finds no further BEGIN line.
    X509Ptr cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long e = ERR_peek_last_error();
      // The end of the file shows as "no start line"; anything else is a damaged file.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        // Clears the expected end-of-file error so it does not show up in a later message.
        ERR_clear_error();
        break;
      }
      return make_error(fmt::format("cannot read the trust anchors {}: {}", path->string(),
                                    openssl_errors("bad certificate")));
    }
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
      return make_error(openssl_errors("cannot add a trust anchor"));
    ++count;
  }
  // A readable file holding no certificates is refused as well, because an empty store would trust
  // no one.
  if (count == 0) return make_error(fmt::format("no trust anchors in {}", path->string()));
  // The signer's key usage is checked below for code signing; the S/MIME default of CMS
  // verification would instead demand e-mail protection.
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()), X509_PURPOSE_ANY);
  return store;
}

// Requires an extended key usage that includes code signing; a key usage extension is optional,
// but if present it must allow digital signatures.
Status check_code_signing_signer(X509* signer) {
  const std::uint32_t flags = X509_get_extension_flags(signer);
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
    return make_error("the signing certificate is not for code signing");
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0)
    return make_error("the signing certificate may not sign");
  return {};
}

// Checks are ordered from cheap to expensive: file type, trailer, DER shape, anchors, and only
// then the cryptographic verification and signer checks.
Status verify_open_file(int fd, const struct stat& st, const std::optional<std::filesystem::path>& trust_anchors) {
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file smaller than the trailer cannot carry one.
  if (size < TRAILER_SIZE) return make_error("the file is not signed");
  std::array<std::uint8_t, TRAILER_SIZE> trailer{};
  if (auto s = read_exact(fd, trailer.data(), trailer.size(), static_cast<off_t>(size - TRAILER_SIZE)); !s)
    return s;
  // The magic sits after the four length bytes, in trailer bytes 4 to 11.
  if (std::memcmp(trailer.data() + 4, SIGNATURE_MAGIC.data(), SIGNATURE_MAGIC.size()) != 0)
    return make_error("the file is not signed");
  // Little-endian: bytes DC 05 00 00 give 1500.
  const std::uint32_t der_size = std::uint32_t{trailer[0]} | std::uint32_t{trailer[1]} << 8 |
                                 std::uint32_t{trailer[2]} << 16 | std::uint32_t{trailer[3]} << 24;
  // The last bound keeps content_size from wrapping below zero; a DER that fills everything before
  // the trailer leaves zero content bytes, which is accepted.
  if (der_size == 0 || der_size > MAX_SIGNATURE_SIZE || der_size > size - TRAILER_SIZE)
    return make_error("the signature is malformed");
  // For a 5000-byte file with a 1500-byte DER: content 0..3487, DER 3488..4987, trailer
  // 4988..4999.
  const std::uint64_t content_size = size - TRAILER_SIZE - der_size;

  std::vector<std::uint8_t> der(der_size);
  if (auto s = read_exact(fd, der.data(), der.size(), static_cast<off_t>(content_size)); !s) return s;
  // d2i advances `p` past what it parsed, which the next check compares against the buffer's end.
  const unsigned char* p = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // The DER must fill its slot exactly: no bytes hidden behind it.
  if (!cms || p != der.data() + der.size()) {
    // The parser's errors are dropped here; the message already says why.
    ERR_clear_error();
    return make_error("the signature is malformed");
  }
  // Only SignedData whose signed content type is plain data is accepted.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
    return make_error("the signature is not a signed-data signature");
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  // A non-null slot holding null means the signature carries no content of its own, so the file
  // bytes must be supplied as the detached data.
  if (content == nullptr || *content != nullptr) return make_error("the signature is not detached");

  // Anchors are read only after the trailer has passed its structural checks.
  auto store = load_trust_anchors(trust_anchors);
  if (!store) return store.take_error();

  const BIO_METHOD* method = fd_range_method();
  if (method == nullptr) return make_error(openssl_errors("out of memory"));
  // Covers bytes 0 up to the DER; the trailer and the DER are not part of what was signed.
  FdRange range{fd, 0, static_cast<off_t>(content_size)};
  BioPtr data(BIO_new(method));
  if (!data) return make_error(openssl_errors("out of memory"));
  // The BIO points at the stack-local `range`; `data` is declared after it, so it is destroyed
  // first and never outlives it.
  BIO_set_data(data.get(), &range);

  // Binary: the signed bytes are the file's bytes, with no line-end translation.
  if (CMS_verify(cms.get(), nullptr, store->get(), data.get(), nullptr, CMS_BINARY) != 1)
    return make_error(fmt::format("the signature does not verify: {}", openssl_errors("verification failed")));
  // Confirms that every content byte was fed to the digest, so a read that ended early cannot
  // pass.
  if (range.position != range.end) return make_error("the file changed while it was verified");

  // The CMS_verify above already tied these signers to the anchors, with the purpose set to any;
  // the usage checks below add the code-signing requirement.
  SignersPtr signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) == 0) return make_error("the signature has no signer");
  // Each signer must pass, not just one.
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    if (auto s = check_code_signing_signer(sk_X509_value(signers.get(), i)); !s) return s;
  }
  return {};
}

}  // namespace

// Closes the descriptor only if open succeeded; -1 means nothing was opened.
SignedExecutable::Handle::~Handle() {
  if (fd >= 0) ::close(fd);
}

// Compares device, inode, size, mtime and ctime with the snapshot taken right after open, to the
// nanosecond.
bool unchanged_since_verified(const SignedExecutable::Handle& handle) {
  struct stat now {};
  // A failed fstat counts as changed.
  if (::fstat(handle.fd, &now) != 0) return false;
  const auto& was = handle.verified;
  return now.st_dev == was.st_dev && now.st_ino == was.st_ino && now.st_size == was.st_size &&
         now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec == was.st_ctim.tv_nsec;
}

// Only open_signed_executable, a friend, constructs one, so every instance holds a verified
// handle.
SignedExecutable::SignedExecutable(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
SignedExecutable::SignedExecutable(SignedExecutable&&) noexcept = default;
SignedExecutable& SignedExecutable::operator=(SignedExecutable&&) noexcept = default;
SignedExecutable::~SignedExecutable() = default;

// The path as given to open_signed_executable, not re-resolved.
const std::filesystem::path& SignedExecutable::path() const { return handle_->path; }

// Any early return destroys the unique_ptr, so the Handle's destructor closes the descriptor.
Result<SignedExecutable> open_signed_executable(const std::filesystem::path& file,
                                                const std::optional<std::filesystem::path>& trust_anchors) {
  auto handle = std::make_unique<SignedExecutable::Handle>();
  handle->path = file;
  // O_NOFOLLOW fails on a symlink as the last component; O_NONBLOCK keeps a FIFO from blocking the
  // open, and verify_open_file then rejects it as not a regular file.
  handle->fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (handle->fd < 0) return make_error(os_error_text(errno));
  // This stat is both the size verification trusts and the snapshot later starts compare against.
  if (::fstat(handle->fd, &handle->verified) != 0) return make_error(os_error_text(errno));
  // Clearing before and after keeps stale entries out of the messages and leaves no errors queued
  // for other OpenSSL users.
  ERR_clear_error();
  Status verified = verify_open_file(handle->fd, handle->verified, trust_anchors);
  ERR_clear_error();
  if (!verified) return verified.take_error();
  // A second comparison catches writes that happened during verification without changing the
  // size.
  if (!unchanged_since_verified(*handle)) return make_error("the file changed while it was verified");
  return SignedExecutable(std::move(handle));
}

}  // namespace korvat::platform
