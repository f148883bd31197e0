#include "FrameAssembler.h"

#include "Device.h"

#include <Crc.h>

namespace mbsim {

std::vector<QByteArray> FrameAssembler::feed(QByteArrayView bytes) {
  buffer_.append(bytes.data(), bytes.size());
  std::vector<QByteArray> frames;
  while (buffer_.size() >= 2) {
    const int length = RequestLength(buffer_);
    if (length == 0) break;  // the length is not known yet
    if (length < 0 || length > kMaxFrame) {
      // No fixed layout: wait for the quiet line, unless the bytes cannot be one frame any more.
      if (length < 0 && buffer_.size() <= kMaxFrame) break;
      buffer_.remove(0, 1);
      ++discarded_;
      continue;
    }
    if (buffer_.size() < length) break;
    if (modbus::CrcOk(QByteArrayView(buffer_).first(length))) {
      frames.push_back(buffer_.left(length));
      buffer_.remove(0, length);
    } else {
      buffer_.remove(0, 1);
      ++discarded_;
    }
  }
  return frames;
}

std::optional<QByteArray> FrameAssembler::gap() {
  QByteArray rest;
  rest.swap(buffer_);
  if (rest.size() >= 4 && modbus::CrcOk(rest)) return rest;
  discarded_ += static_cast<int>(rest.size());
  return std::nullopt;
}

int FrameAssembler::takeDiscarded() {
  const int n = discarded_;
  discarded_ = 0;
  return n;
}

}  // namespace mbsim
