/*
 * Shows messages and errors as modal boxes over the active window; the call returns only once the
 * user has closed the box, while other events still get handled.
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

void BoxMessageSink::showMessage(const QString &text) {
  Box(QMessageBox::Information, title_, text);
}

void BoxMessageSink::showError(const QString &text) {
  Box(QMessageBox::Critical, title_, text);
}

}  // namespace platform
