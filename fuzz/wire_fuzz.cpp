// libFuzzer target for the wire decoder: arbitrary bytes, cut into arbitrary pieces, through the frame
// reader; every message it accepts must encode again and read back as the same kind.

#include <QCborMap>
#include <QCborParserError>
#include <QCborValue>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Wire.h"

using platform::wire::FrameReader;
using platform::wire::Message;

namespace {
void CheckRoundTrip(const Message &m) {
  const QByteArray again = platform::wire::Encode(m);
  // A message may grow on re-encoding (a short float widens) and no longer fit; that is no fault.
  if (again.isEmpty()) return;
  FrameReader reader;
  reader.append(again);
  Message back;
  QString error;
  if (reader.next(&back, &error) != FrameReader::Status::Ready || back.kind != m.kind) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so frames split at every place get tried.
  const std::size_t piece = 1 + data[0] % 64;
  const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
  FrameReader reader;
  for (qsizetype at = 0; at < bytes.size(); at += qsizetype(piece)) {
    reader.append(bytes.mid(at, qsizetype(piece)));
    for (;;) {
      Message m;
      QString error;
      const auto st = reader.next(&m, &error);
      if (st == FrameReader::Status::Ready) {
        CheckRoundTrip(m);
        continue;
      }
      if (st == FrameReader::Status::Bad) {
        if (error.isEmpty()) std::abort();  // a refusal always says why
        return 0;
      }
      break;
    }
  }
  // The same bytes as one bare message body. Qt hands back a half-built value on a parse error,
  // and looking into such a map can crash, so only a clean parse goes on, as in the frame reader.
  QCborParserError perr;
  const QCborValue v = QCborValue::fromCbor(bytes, &perr);
  if (perr.error == QCborError::NoError && v.isMap()) {
    QString error;
    if (const auto m = platform::wire::Parse(v.toMap(), &error)) CheckRoundTrip(*m);
  }
  return 0;
}
