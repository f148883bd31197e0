#pragma once

#include <QLocale>

class QCoreApplication;

// Installs Qt's own translations (its dialogs, the edits' context menus) for the locale, from the folder
// Qt was built to read them from. False when the system has none for that locale; the texts stay English.
bool InstallQtTranslations(QCoreApplication &app, const QLocale &locale);
