#include "installer/common/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane::installer {

// Two deployments at once would create two entity IDs and extract into the
// same bin directory; a removal beside a deployment would remove files the
// deployment is about to start services on.
Status TakeRunLock() {
  const int fd = ::open(kRunLockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("cannot take the deployment lock", PathError("open", kRunLockPath, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
      return Fail(std::string("another deployment is already running on this host (lock ") + kRunLockPath +
                  " is held)");
    }
    return Fail("cannot take the deployment lock", PathError("flock", kRunLockPath, saved));
  }
  return {};
}

}  // namespace orvane::installer
