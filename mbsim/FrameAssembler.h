#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>
#include <vector>

namespace mbsim {

// Cuts the byte stream of a line into request frames, as a device listening on the bus does: by the
// request length its function code implies, resynchronising byte by byte past noise and bad CRCs.
class FrameAssembler {
 public:
  // Adds bytes from the line; the complete frames with a good CRC found so far.
  std::vector<QByteArray> feed(QByteArrayView bytes);
  // The line went quiet: what is left is one frame when its CRC is right (a function without a fixed
  // layout), otherwise noise. Either way the buffer is empty afterwards.
  std::optional<QByteArray> gap();
  bool empty() const { return buffer_.isEmpty(); }
  // Bytes thrown away as noise since the last call.
  int takeDiscarded();

 private:
  // Where a complete frame of a known function with a good CRC starts after the first byte (0: nowhere).
  qsizetype knownFrameAfterHead() const;

  QByteArray buffer_;
  int discarded_ = 0;
};

}  // namespace mbsim
