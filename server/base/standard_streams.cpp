// Standard descriptors held open.
#include "base/standard_streams.h"

#include <fcntl.h>

#include <cerrno>

namespace ledger {

void reserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, the ones below it being open by now. Should even
    // /dev/null fail to open, the program goes on as it would have.
    (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace ledger
