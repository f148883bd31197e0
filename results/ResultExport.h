#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// One result row as the search recorded it, not as its cells happen to show it.
struct ResultRow {
  QString port;     // "COM3", also when the row's first cell shows only the address
  int address = 0;  // Modbus address
  QString speed;    // speed text, as the row shows it
  QString text;     // device name or result text, as the row shows it
  int code = 0;     // result code; 0 is a found device
  QDateTime time;   // when the result came
};

// The Modbus exception a result code stands for: codes 4..11 are exceptions 1, 3, 4, 5, 6, 7, 8, 2 (the
// server's order); every other code has none.
std::optional<int> ModbusException(int code);

// Column names of both the clipboard text and the file. The exception column came last, so the
// columns before it stay where readers of older files expect them.
QStringList ResultColumns();

// Tab-separated lines with a header line, for the clipboard: a spreadsheet pastes them as columns.
QString ResultsTsv(const QList<ResultRow> &rows);

// The file's bytes: UTF-8 with a byte-order mark, ';' between fields, CRLF after each record, fields
// quoted by RFC 4180 when they hold the separator, a quote or a line break.
QByteArray ResultsCsv(const QList<ResultRow> &rows);
// The same file in pieces, for a writer that streams rows as they come: the byte-order mark with the
// header line, and one row's record.
QByteArray ResultsCsvHeader();
QByteArray ResultCsvRecord(const ResultRow &row);

// Writes ResultsCsv(rows) to path through a temporary file in the same folder, renamed over path only
// once complete; an old file stays whole when anything fails. Returns the system's reason of a
// failure, or an empty text.
QString WriteResultsFile(const QString &path, const QList<ResultRow> &rows);
