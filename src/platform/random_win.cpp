#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

namespace korvat::platform {

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng lives in bcryptprimitives.dll from Windows 10 on; where it is missing (older
// systems, Wine 8) BCryptGenRandom with the system-preferred generator does the same job.
ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = [] {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return ProcessPrngFn{};
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
  }();
  return fn;
}

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (const ProcessPrngFn prng = process_prng()) {
    prng(out.data(), out.size());  // documented never to fail
    return {};
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return make_error(fmt::format("BCryptGenRandom failed (status 0x{:08X})",
                                                  static_cast<unsigned long>(status)));
    done += chunk;
  }
  return {};
}

}  // namespace korvat::platform
