#include "ServerLog.h"

#include "Frames.h"

namespace quornasrv {

Q_LOGGING_CATEGORY(lcFrames, "quorna.frames", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServer, "quorna.server", QtInfoMsg)

void EnableVerboseLogging() {
  QLoggingCategory::setFilterRules(QStringLiteral("quorna.frames.debug=true\nquorna.server.debug=true"));
  // Milliseconds, so that a user can line the bytes up with the answer delay and the inter-byte time.
  qSetMessagePattern(
      QStringLiteral("%{time yyyy-MM-dd hh:mm:ss.zzz} %{if-category}%{category}: %{endif}%{message}"));
}

QString Hex(const QByteArray &bytes, qsizetype limit) {
  return modbus::ToHex(bytes, limit);
}

}  // namespace quornasrv
