// A network namespace of the test's own, with only its loopback up: entered by the constructor,
// left by the destructor. A server started while inside stays in it. Needs root; ready() tells
// whether the test got one.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ledger::testing {

class OwnNetwork {
 public:
  OwnNetwork() {
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    up_ = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
          (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) ::close(fd);
  }
  ~OwnNetwork() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  bool ready() const { return entered_ && up_; }
  // Whether the namespace was made and entered (its loopback may still be down).
  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  bool up_ = false;
};

}  // namespace ledger::testing
