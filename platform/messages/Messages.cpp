/*
 * Shows modal message boxes over the active window and turns a caught exception into text for the
 * user.
 */
#include "Messages.h"

#include <QApplication>
#include <QMessageBox>

namespace platform {

namespace {
void Box(QMessageBox::Icon icon, const QString &title, const QString &text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}
}  // namespace

void BoxMessageSink::ShowMessage(const QString &text) {
  Box(QMessageBox::Information, title_, text);
}

void BoxMessageSink::ShowError(const QString &text) {
  Box(QMessageBox::Critical, title_, text);
}

// Rethrowing recovers the exception's real type; e must hold an exception, because rethrowing a
// null pointer is undefined.
QString ErrorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const Error &err) {
    return err.text();
  } catch (const std::exception &err) {
    return QString::fromUtf8(err.what());
  } catch (...) {
    return QStringLiteral("Неизвестная ошибка");
  }
}

}  // namespace platform
