#pragma once

// What the benchmark and the stress run share: a private home, the build's programs, simulated lines,
// the server's pid, and a wait on the event loop.

#include <termios.h>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// Points the XDG folders of this process (and the programs it starts) into a new temporary folder; call it
// before the application object exists.
std::unique_ptr<QTemporaryDir> PrivateHome(const QString &name);

// A program of the build tree, by its path below the build's top folder.
QString Program(const QString &relative);

// Registers the build's server in the private home.
bool RegisterServer();

// The pid of the server that serves the local socket; -1 when none does.
qint64 ServerPid();

// CPU time (user + system, all threads) of a process in ms, read in nanoseconds from its CPU clock; pid 0
// is this process. 0 when the process is gone.
double ProcessCpuMs(qint64 pid);

// Runs the event loop until done() holds, or the deadline. Each pass sleeps until an event comes (the
// timed processEvents would spin, and its CPU would be counted as the caller's); the timer wakes the last.
// A timer may come a little early, and a window at rest sends nothing else: the timer is set again for
// the time left.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs);

// The termios speed of the lines' rates (9600, 115200; 19200 for any other).
speed_t TermiosSpeed(int baud);

// A simulated line of this run.
struct Line {
  QString port;
  int baud = 19200;
  QString device;
  std::unique_ptr<QProcess> process;
};

// Starts mbsim on the port with the devices and waits for its ready line; null when it does not come.
std::unique_ptr<Line> StartLine(const QString &port, int baud, const QStringList &devices, bool wireTime);
