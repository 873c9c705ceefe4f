// Definitions that a prebuilt addon carries so that it loads on glibc releases older than the
// build machine's (see prebuilt.cmake). Hidden: they serve the addon's own code and the libstdc++
// linked into it, and are never exported to the process.

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>
#include <unistd.h>

// Declared here rather than through <stdlib.h>, whose glibc 2.36 declaration of arc4random has
// default visibility.
void abort(void);

// std::random_device of the build machine's libstdc++ calls arc4random, which glibc has only from
// 2.36 on. Like glibc's, this one reads the kernel's random source (getrandom, from 2.25, or
// /dev/urandom where the kernel lacks it) and aborts when neither can be read.
__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
  uint32_t value;
  unsigned char* bytes = (unsigned char*)&value;
  size_t filled = 0;
  while (filled < sizeof(value)) {
    const ssize_t got = getrandom(bytes + filled, sizeof(value) - filled, 0);
    if (got > 0) {
      filled += (size_t)got;
    } else if (got < 0 && errno == ENOSYS) {
      break;
    } else if (got == 0 || errno != EINTR) {
      abort();
    }
  }
  if (filled == sizeof(value)) return value;

  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  while (filled < sizeof(value)) {
    const ssize_t got = read(fd, bytes + filled, sizeof(value) - filled);
    if (got > 0) {
      filled += (size_t)got;
    } else if (got == 0 || errno != EINTR) {
      abort();
    }
  }
  close(fd);
  return value;
}
