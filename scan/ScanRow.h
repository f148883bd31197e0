#pragma once

// One result of lintaro-scan as it is written: the window's row with the line settings it was asked at.

#include <QByteArray>
#include <QList>
#include <QString>

#include "ResultExport.h"
#include "SweepOrder.h"

struct ScanRow {
  ResultRow row;  // port, address, speed, text (name or result text), code, time: the window's row
  LineSetting setting;
  QString name;  // the device's name as the list shows it; empty unless found
  qint64 answerMs = 0;
  bool found() const { return row.code == 0; }
};

// One JSON object without a line end: port, address, speed, parity, stop_bits, code, text, name (null unless
// found), found, answer_ms, time (local, as in the CSV file).
QByteArray ScanRowJson(const ScanRow &row);
// The table's header and one row of it, for a terminal.
QString ScanTableHeader();
QString ScanTableLine(const ScanRow &row);

// What a port did at one setting, for the summary.
struct SettingSummary {
  QString port;
  LineSetting setting;
  int asked = 0;
  QList<int> found;    // addresses of the devices found
  int valid = 0;       // answers that were frames: devices and their exceptions
  QList<int> refused;  // addresses that answered with an exception: a device is there, nameless
  QList<int> garbled;  // addresses whose answer came but was no valid frame (codes 2, 12, 13, 16)
};

// Codes of an answer whose bytes came but made no valid frame: CRC, another address, another function,
// a length that does not fit.
bool GarbledAnswer(int code);

// Adds a row to the summaries, keeping them in the order their settings were first seen.
void AddToSummary(QList<SettingSummary> &summaries, const ScanRow &row);
// The summary's lines: one per port and setting, with the verdict where bytes came but no frame did.
QStringList SummaryLines(const QList<SettingSummary> &summaries);

inline const QString kNoFramesVerdict =
    QStringLiteral("данные есть, кадров нет: другая скорость или четность?");
