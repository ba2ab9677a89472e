/*
 * Takes a non-blocking exclusive flock on a descriptor of the directory itself and holds that
 * descriptor as the lock until Unlock or destruction closes it; the open goes through
 * DescriptorRelief.
 */
#include "util/directory_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "util/descriptor_relief.h"

namespace krill {

DirectoryLock::~DirectoryLock() { Unlock(); }

void DirectoryLock::Unlock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd >= 0) ::close(fd);
  // Reset so that a second Unlock, or the destructor after one, closes nothing.
  fd = -1;
}

Status DirectoryLock::Lock(const std::string& path) {
  if (fd >= 0) return Status(Status::Invalid, "Directory lock on " + path + " is already held");
  // Close-on-exec: a program the host starts must not keep the directory locked.
  int opened = -1;
  Status s = DescriptorRelief::Retry([&] {
    // Interrupted calls are repeated here, outside the relief's count of attempts.
    do {
      opened = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened >= 0) return Status();
    const int err = errno;
    return Status(err == EMFILE || err == ENFILE ? Status::TooManyOpenFiles : Status::IOError,
                  "Unable to open " + path + " to lock it: " + std::strerror(err));
  });
  if (!s.IsOK()) return s;
  int locked;
  do {
    locked = ::flock(opened, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // errno is saved before close can overwrite it; fd stays -1, so a refused lock holds no
    // descriptor.
    const int err = errno;
    ::close(opened);
    if (err == EWOULDBLOCK) {
      return Status(Status::IOError, "Unable to lock " + path + ": another instance holds it open for writing");
    }
    return Status(Status::IOError, "Unable to lock " + path + ": " + std::strerror(err));
  }
  fd = opened;
  return Status();
}

}  // namespace krill
