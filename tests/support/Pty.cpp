/*
 * Opens a pseudo-terminal master for the object's life and records the slave's path.
 */
#include "Pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

Pty::Pty() {
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0) path_ = QString::fromLocal8Bit(ptsname(fd_));
}

Pty::~Pty() {
  if (fd_ >= 0) close(fd_);
}
