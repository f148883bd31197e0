#pragma once

// Whole-file helpers for tests that check what a program wrote.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtTest>

// The file's bytes, or a marker that no real content equals.
inline QByteArray ReadAll(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
  return f.readAll();
}

// Replaces the file's content; fails the running test when it cannot.
inline void WriteAll(const QString &path, const QByteArray &data) {
  QFile f(path);
  QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
  QCOMPARE(f.write(data), data.size());
}
