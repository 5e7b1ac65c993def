// The one loop over getrandom of the server and its journal tool.
#include "base/random_draw.h"

#include <sys/random.h>

#include <cerrno>

namespace ledger {

Result<void> drawRandomBytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::getrandom(bytes + have, size - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("getrandom", errno));
    }
    have += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace ledger
