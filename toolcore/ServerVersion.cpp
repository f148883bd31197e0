/*
 * Decides from a registered version text whether the server is recent enough.
 * RegisteredServerVersion supplies the text and CheckServerVersion splits it, converts both parts
 * and compares them with the version this tool was built against. Each refusal carries the message
 * for the user.
 */
#include "ServerVersion.h"

#include "ClassReg.h"
#include "IntegerText.h"
#include "QuornaSrv_TLB.h"

namespace {
// The tool needs the contract it was built with.
constexpr int kNeededMajor = QuornaSrv_TLB::kServerMajorVersion;
constexpr int kNeededMinor = QuornaSrv_TLB::kServerMinorVersion;

ServerVersionCheck Refuse(ServerVersionResult result, const QString &message) {
  return {result, message};
}
}  // namespace

ServerVersionCheck CheckServerVersion(const QString &version) {
  if (version.isEmpty())
    return Refuse(ServerVersionResult::NotInstalled, QStringLiteral("Не установлен ModBus сервер"));

  const qsizetype dot = version.indexOf(u'.');
  const QStringView text(version);
  // Without a dot the whole text is the major number and the minor one is empty, which is unreadable.
  const QStringView majorText = dot < 0 ? text : text.left(dot);
  QStringView minorText = dot < 0 ? QStringView() : text.mid(dot + 1);
  const qsizetype nextDot = minorText.indexOf(u'.');
  // Further parts are cut off unread, so "1.3.beta" counts as 1.3.
  if (nextDot >= 0) minorText = minorText.left(nextDot);

  const auto major = TextToInt(majorText);
  const auto minor = TextToInt(minorText);
  // An empty part fails here as well, as in ".3" or "1.".
  if (!major || !minor)
    return Refuse(ServerVersionResult::Unreadable,
                  QStringLiteral("Ошибка при получении версии ModBus сервера"));

  // Compares numbers, not text: when 1.3 is needed, 1.10 passes because 10 is above 3, 2.0 passes
  // on its major number alone, and 1.2 is refused.
  if (*major > kNeededMajor || (*major == kNeededMajor && *minor >= kNeededMinor))
    return {ServerVersionResult::Usable, QString()};
  return Refuse(ServerVersionResult::TooOld, QStringLiteral("Необходимо установить ModBus сервер версии ") +
                                                 QString::number(kNeededMajor) + u'.' +
                                                 QString::number(kNeededMinor) + QStringLiteral(" или выше"));
}

QString RegisteredServerVersion() {
  const auto reg = platform::classreg::Find(QuornaSrv_TLB::CLASS_MBComMaster);
  // An absent registration becomes empty text, which CheckServerVersion reports as NotInstalled.
  return reg ? reg->version : QString();
}
