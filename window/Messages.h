#pragma once

#include <QString>
#include <QStringList>
#include <utility>

#include "Error.h"

namespace platform {

// Where message boxes go. The program shows real boxes; tests record them.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // A modal box with one OK button, captioned with the application title.
  virtual void showMessage(const QString &text) = 0;
  // The general error report: a box with an error's own text.
  virtual void showError(const QString &text) = 0;
};

// Real boxes, captioned with the application title. The title is kept here rather than as Qt's
// application display name, which Qt would append to every window title on X11.
class BoxMessageSink final : public MessageSink {
 public:
  explicit BoxMessageSink(QString title) : title_(std::move(title)) {}
  void showMessage(const QString &text) override;
  void showError(const QString &text) override;
  const QString &title() const { return title_; }

 private:
  QString title_;
};

class RecordingMessageSink final : public MessageSink {
 public:
  void showMessage(const QString &text) override { messages.append(text); }
  void showError(const QString &text) override { errors.append(text); }
  void clear() {
    messages.clear();
    errors.clear();
  }
  QStringList messages;
  QStringList errors;
};

// Runs a handler; an error escaping it goes to the general report and the program goes on.
template <class F>
void Guarded(MessageSink &sink, F &&handler) {
  try {
    std::forward<F>(handler)();
  } catch (...) {
    sink.showError(ErrorText(std::current_exception()));
  }
}

}  // namespace platform
