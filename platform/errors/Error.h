#pragma once

#include <QString>
#include <exception>
#include <stdexcept>

namespace platform {

// An error with a text meant for the user; Status carries a server's failure code when there is one.
class Error : public std::runtime_error {
 public:
  explicit Error(const QString &text, int status = -1)
      : std::runtime_error(text.toStdString()), text_(text), status_(status) {}
  const QString &text() const { return text_; }
  int status() const { return status_; }

 private:
  QString text_;
  int status_;
};

// The text of an escaping exception, for the general error report.
QString ErrorText(std::exception_ptr e);

}  // namespace platform
