/*
 * Merges the sweeps of several ports into one output and one exit status. Start launches each
 * PortScan; its rows pass through Row, which counts them, prints them and may stop the sweeps, and
 * its end passes through PortDone, the last of which prints the summary and emits Finished. Output
 * goes through Write, which takes the progress line off the terminal before a row. The options are
 * kept by reference and must outlive the object.
 */
#include "Scanner.h"

#include <unistd.h>

#include <algorithm>

namespace {

// Often enough to see it move, seldom enough to cost nothing.
constexpr int kProgressIntervalMs = 250;

}  // namespace

Scanner::Scanner(const ScanOptions &options, std::FILE *out, std::FILE *err, QObject *parent)
    : QObject(parent), FOptions(options), FOut(out), FErr(err), FProgressShown(isatty(fileno(err)) == 1) {
  for (const QString &port : options.ports) {
    auto scan = std::make_unique<PortScan>(options, port);
    PortScan *p = scan.get();
    connect(p, &PortScan::RowDone, this, &Scanner::Row);
    connect(p, &PortScan::Done, this, [this, p] { PortDone(p); });
    FScans.push_back(std::move(scan));
  }
  connect(&FProgressTimer, &QTimer::timeout, this, &Scanner::ShowProgress);
}

Scanner::~Scanner() = default;

void Scanner::Start() {
  // The header goes out before a sweep starts, so no row can precede it; JSON output has none.
  if (FOptions.output == ScanOutput::Csv) Write(FOut, ResultsCsvHeader());
  if (FOptions.output == ScanOutput::Table) Write(FOut, (ScanTableHeader() + u'\n').toUtf8());
  // Set in full before the first Start: counted up one by one, a port that ended at once would
  // bring it to 0 and finish the run early.
  FRunning = int(FScans.size());
  for (const auto &scan : FScans) scan->Start();
  if (FProgressShown) FProgressTimer.start(kProgressIntervalMs);
}

void Scanner::Interrupt() {
  // Set before the stop, because PortDone may follow at once and reads it for the summary and the
  // exit status.
  FInterrupted = true;
  StopAll();
}

void Scanner::StopAll() {
  for (const auto &scan : FScans) scan->Stop();
}

void Scanner::Row(const ScanRow &row) {
  // Summary and count take in each row, even one that foundOnly keeps from being printed.
  AddToSummary(FSummaries, row);
  if (row.found()) ++FFound;
  if (!FOptions.foundOnly || row.found()) {
    switch (FOptions.output) {
      case ScanOutput::Csv:
        Write(FOut, ResultCsvRecord(row.row));
        break;
      case ScanOutput::Json:
        Write(FOut, ScanRowJson(row) + '\n');
        break;
      case ScanOutput::Table:
        Write(FOut, (ScanTableLine(row) + u'\n').toUtf8());
        break;
    }
  }
  // With maxDevices 2 the second found row stops the ports; rows that still arrive are counted and
  // printed too. 0 means no limit.
  if (FOptions.maxDevices > 0 && FFound >= FOptions.maxDevices) StopAll();
}

void Scanner::PortDone(PortScan *scan) {
  if (!scan->Failure().isEmpty()) {
    FFailed = true;
    Write(FErr, QStringLiteral("lintaro-scan: %1\n").arg(scan->Failure()).toUtf8());
  }
  if (--FRunning > 0) return;
  // A tick after this would draw progress below the summary; the line on screen is cleared by
  // hand, since Write does that only for FOut.
  FProgressTimer.stop();
  HideProgress();
  // Each port's settings together, in the order the ports were given and each port asked them.
  std::stable_sort(FSummaries.begin(), FSummaries.end(),
                   [this](const SettingSummary &a, const SettingSummary &b) {
                     // For ports COM3, COM1 the indexes are 0 and 1, so COM3 comes first; equal
                     // indexes keep their order of arrival.
                     return FOptions.ports.indexOf(a.port) < FOptions.ports.indexOf(b.port);
                   });
  QString summary = QStringLiteral("Итог: %1\n").arg(ProgressText());
  for (const QString &line : SummaryLines(FSummaries)) summary += QStringLiteral("  ") + line + u'\n';
  if (FInterrupted) summary += SearchInterruptedText() + u'\n';
  Write(FErr, summary.toUtf8());
  Q_EMIT Finished(ExitStatus());
}

int Scanner::ExitStatus() const {
  // Interruption outranks failure, and failure outranks the count: three devices found with one
  // port failed still gives kExitUnusable.
  if (FInterrupted) return kExitInterrupted;
  if (FFailed) return kExitUnusable;
  return FFound > 0 ? kExitFound : kExitNoneFound;
}

QString Scanner::ProgressText() const {
  // One port's count is the window's panel; several run side by side, so the time left is the longest.
  if (FScans.size() == 1)
    return FScans.front()->Progress().Text() + QStringLiteral(", найдено %1").arg(FFound);
  // Ports at 40/247 and 60/247 with 90 s and 120 s left show 100/494 and 120 s. A left of -1 means
  // no running port gave an estimate, and the time is omitted.
  qint64 done = 0, total = 0, left = -1, elapsed = 0;
  bool running = false;
  for (const auto &scan : FScans) {
    const SearchProgress &p = scan->Progress();
    done += p.Done();
    total += p.Total();
    elapsed = std::max(elapsed, p.ElapsedMs());
    if (p.Running()) {
      running = true;
      left = std::max(left, p.LeftMs());
    }
  }
  QString text = running ? QStringLiteral("%1/%2").arg(done).arg(total)
                         : QStringLiteral("%1 за %2").arg(done).arg(ShortDuration(elapsed));
  if (running && left >= 0) text += u' ' + ShortDuration(left);
  return text + QStringLiteral(", найдено %1").arg(FFound);
}

void Scanner::ShowProgress() {
  if (!FProgressShown) return;
  // Back to the line's start and erase to its end, so a shorter text leaves no tail of the longer
  // one before it.
  Write(FErr, (QStringLiteral("\r\033[K") + ProgressText()).toUtf8());
  FProgressOnScreen = true;
}

void Scanner::HideProgress() {
  if (!FProgressOnScreen) return;
  // Cleared before writing: if both streams are the same, Write calls back here and this ends the
  // recursion.
  FProgressOnScreen = false;
  Write(FErr, "\r\033[K");
}

void Scanner::Write(std::FILE *file, const QByteArray &bytes) {
  // A row on the terminal goes above the progress line, which comes back with the next tick.
  if (file == FOut) HideProgress();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
  // Flushed each time, so a row reaches a pipe or file as soon as it is found.
  std::fflush(file);
}
