#pragma once

#include <QString>
#include <QStringList>

// The Latin words of a text a user is shown, other than those such a text may hold: COM port names, ModBus,
// the given host names, file paths, status codes, and the system's own Latin texts (RS232/RS422, RS485,
// Odd, Even, the component's assertion). Empty when the text reads as Russian.
QStringList ForeignWords(const QString &text, const QStringList &hostNames = {});
