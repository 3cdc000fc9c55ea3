/*
 * Fills the span from getrandom, looping over short reads and retrying after signal interruptions
 * until every byte is set.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/os_error.h"

namespace korvat::platform {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // An empty span skips the loop and succeeds.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace korvat::platform
