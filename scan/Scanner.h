#pragma once

// lintaro-scan's run: a PortScan per port, all at once; rows to standard output as they come, progress
// (when standard error is a terminal) and the summary to standard error; the exit status at the end.

#include <QList>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

#include "PortScan.h"
#include "ScanOptions.h"
#include "ScanRow.h"

inline constexpr int kExitFound = 0;
inline constexpr int kExitNoneFound = 1;
inline constexpr int kExitUnusable = 2;
inline constexpr int kExitInterrupted = 130;

class Scanner : public QObject {
  Q_OBJECT

 public:
  Scanner(const ScanOptions &options, std::FILE *out, std::FILE *err, QObject *parent = nullptr);
  ~Scanner() override;

  // Starts every port's sweep; Finished comes once all have ended.
  void Start();
  // Ctrl-C: every port stops as the window's Stop does; the summary follows.
  void Interrupt();
  int ExitStatus() const;

 Q_SIGNALS:
  void Finished(int exitStatus);

 private:
  void Row(const ScanRow &row);
  void PortDone(PortScan *scan);
  void StopAll();
  void ShowProgress();
  void HideProgress();
  QString ProgressText() const;
  void Write(std::FILE *file, const QByteArray &bytes);

  const ScanOptions &FOptions;
  std::FILE *const FOut;
  std::FILE *const FErr;
  const bool FProgressShown;
  std::vector<std::unique_ptr<PortScan>> FScans;
  QList<SettingSummary> FSummaries;
  QTimer FProgressTimer;
  int FFound = 0;
  int FRunning = 0;
  bool FInterrupted = false;
  bool FFailed = false;
  bool FProgressOnScreen = false;
};
