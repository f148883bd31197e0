#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

#include "Messages.h"

class TMainForm;
class TMainDM;
namespace platform::ole {
class ClassTable;
}

// The tool's window as the main block builds it: the form, then its server module (on the given class
// table; none: the registered server), both reporting to one recording sink. The module goes before the
// form, as in the main block.
class TestWindow {
 public:
  explicit TestWindow(platform::ole::ClassTable *classes = nullptr);
  ~TestWindow();
  TestWindow(const TestWindow &) = delete;
  TestWindow &operator=(const TestWindow &) = delete;

  // What the window and its module reported; kept over Reopen() and Close(), so a test can look at what
  // the teardown said too.
  platform::RecordingMessageSink messages;

  TMainForm &form() const { return *form_; }
  TMainDM &dm() const { return *dm_; }

  // Shows the form; false when it did not become active in time (keys go to the active window only).
  bool ShowActive();
  // A fresh window in place of this one, as the next run of the tool opens it (the settings kept).
  void Reopen();
  // Ends the server module; the form stays, to be read.
  void EndModule();
  // Ends the module and the form.
  void Close();

  // The port list replaced by these port numbers, the given ones selected.
  void SetPorts(const QList<int> &numbers, const QList<int> &selected);
  // Selects exactly the ports of the window's own list with these numbers; how many it selected.
  int SelectPorts(const QList<int> &numbers);
  // The addresses and the speed range (in baud, from the window's speed list).
  void Setup(const QString &addrs, int minBaud, int maxBaud);
  // One attempt per request with this answer delay, on this machine (empty: this one): a search on
  // the real server.
  void SetOneAttempt(int delayMs, const QString &machine = QString());
  // Index of a speed in the window's speed lists.
  int SpeedIndex(int baud) const;
  // The result list's rows, their three columns joined by '|'.
  QStringList Rows() const;

 private:
  void Open();

  platform::ole::ClassTable *classes_;
  std::unique_ptr<TMainForm> form_;
  std::unique_ptr<TMainDM> dm_;
};
