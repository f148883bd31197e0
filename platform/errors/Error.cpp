/*
 * Turns an exception into display text by rethrowing it; Error is caught before its base
 * std::exception to match first.
 */
#include "Error.h"

namespace platform {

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
