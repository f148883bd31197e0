#pragma once

// lintaro-scan's command line: what to sweep and how to write it.

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "QuornaSrv_TLB.h"

enum class ScanOutput { Table, Csv, Json };

struct ScanOptions {
  QStringList ports;  // "COM5", in the order given
  QList<int> speeds;
  QList<QuornaSrv_TLB::TxParity> parities;
  QList<int> stopBits;
  std::vector<std::uint8_t> addresses;
  int attempts = 1;
  int answerMs = 100;
  int maxDevices = 0;  // 0: no limit
  QString host;        // empty: the local server
  ScanOutput output = ScanOutput::Table;
  bool foundOnly = false;
  bool listPorts = false;
  // Settings the user left to the defaults, to be announced: "адреса 1-247" and the like.
  QStringList defaulted;
};

enum class ScanCommand { Scan, ListPorts, Help, Version, UsageError };

struct ScanCommandLine {
  ScanCommand command = ScanCommand::UsageError;
  ScanOptions options;
  QString text;  // the help text, or what is wrong with the command line
};

ScanCommandLine ParseScanCommandLine(const QStringList &arguments);

// "-b": speeds of the list and ranges over it, "9600,19200" or "1200-115200". Empty for a bad text.
QList<int> ParseSpeeds(const QString &text);
// "-P": "none,even,odd" (also "n", "e", "o"). Empty for a bad text.
QList<QuornaSrv_TLB::TxParity> ParseParities(const QString &text);
// "-s": "1", "2" or "1,2". Empty for a bad text.
QList<int> ParseStopBits(const QString &text);

// "lintaro-scan 1.2.3".
QString ScanVersionText(const QString &version);
