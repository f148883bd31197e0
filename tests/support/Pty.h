#pragma once

// The pseudo-terminal of a test: a live character device, whose slave side stands in for a serial port.
// The master side stays open for the test's life; the system may give the number out again after it.

#include <QString>

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  // Empty when the system gave no pseudo-terminal.
  QString path() const { return path_; }
  int masterFd() const { return fd_; }

 private:
  int fd_ = -1;
  QString path_;
};
