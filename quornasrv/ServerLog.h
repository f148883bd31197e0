#pragma once

// The server's logging categories: frames on the lines and the wire (quorna.frames), connections and
// channels (quorna.server). Both are quiet unless --verbose or QT_LOGGING_RULES turn them on.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

namespace quornasrv {

Q_DECLARE_LOGGING_CATEGORY(lcFrames)
Q_DECLARE_LOGGING_CATEGORY(lcServer)

// Turns on the debug output of both categories.
void EnableVerboseLogging();
// Bytes as the frame logs show them (modbus::ToHex), cut after `limit` bytes.
QString Hex(const QByteArray &bytes, qsizetype limit = 300);

}  // namespace quornasrv
