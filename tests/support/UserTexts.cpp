/*
 * Finds the runs of two or more Latin letters left in a text once the permitted ones are blanked
 * out: fixed names first, then the given host names, then whatever matches the pattern for paths,
 * codes, ports and addresses.
 */
#include "UserTexts.h"

#include <QRegularExpression>

QStringList ForeignWords(const QString &text, const QStringList &hostNames) {
  QString t = text;
  static const QString kOwnLatin[] = {
      QStringLiteral("DefaultInterface is NULL. Component is not connected to Server. You must call "
                     "'Connect' or 'ConnectTo' before this operation"),
      QStringLiteral("QuornaSrvComp"),
      QStringLiteral("RS232/RS422"),
      QStringLiteral("RS485"),
      QStringLiteral("ModBus"),
      QStringLiteral("Odd"),
      QStringLiteral("Even")};
  // A space is put in rather than nothing, so that the letters on both sides do not join into a
  // new word: "xOddy" leaves "x y", which has no run of two.
  for (const QString &own : kOwnLatin) t.replace(own, QStringLiteral(" "));
  for (const QString &host : hostNames) t.replace(host, QStringLiteral(" "), Qt::CaseInsensitive);
  static const QRegularExpression kSkipped(
      QStringLiteral("(\\S*/\\S*)"                     // paths, "tcp:host/..."
                     "|(\\b0x[0-9A-Fa-f]+\\b)"         // status codes
                     "|(\\bCOM\\d*\\b)"                // port names
                     "|(\\[[0-9A-Fa-f:]+\\](:\\d+)?)"  // IPv6 with a port
                     ));
  t.replace(kSkipped, QStringLiteral(" "));
  static const QRegularExpression kWord(QStringLiteral("[A-Za-z]{2,}"));
  QStringList words;
  for (auto it = kWord.globalMatch(t); it.hasNext();) words << it.next().captured();
  return words;
}
