#include "FrameAssembler.h"

#include <Crc.h>
#include <Frames.h>

namespace mbsim {

using modbus::AnswerLength;
using modbus::kMaxFrame;

namespace {
// A function without a fixed request layout: its frame ends where the line goes quiet.
bool Unbounded(const AnswerLength &l) {
  return l.state == AnswerLength::State::NeedMore && l.length == kMaxFrame;
}
}  // namespace

std::vector<QByteArray> FrameAssembler::feed(QByteArrayView bytes) {
  buffer_.append(bytes.data(), bytes.size());
  std::vector<QByteArray> frames;
  while (buffer_.size() >= 2) {
    const AnswerLength length = modbus::RequestLength(buffer_);
    if (length.state == AnswerLength::State::NeedMore && !Unbounded(length)) break;  // not known yet
    if (Unbounded(length)) {
      // No fixed layout: its end is the quiet line, unless a complete frame of a known function
      // follows, which shows the head was noise.
      const qsizetype resync = knownFrameAfterHead();
      if (resync > 0) {
        buffer_.remove(0, resync);
        discarded_ += static_cast<int>(resync);
        continue;
      }
      if (buffer_.size() <= kMaxFrame) break;
    }
    if (length.state != AnswerLength::State::Known) {
      buffer_.remove(0, 1);
      ++discarded_;
      continue;
    }
    if (buffer_.size() < length.length) break;
    if (modbus::CrcOk(QByteArrayView(buffer_).first(length.length))) {
      frames.push_back(buffer_.left(length.length));
      buffer_.remove(0, length.length);
    } else {
      buffer_.remove(0, 1);
      ++discarded_;
    }
  }
  return frames;
}

qsizetype FrameAssembler::knownFrameAfterHead() const {
  for (qsizetype i = 1; i + 4 <= buffer_.size(); ++i) {
    const QByteArrayView rest = QByteArrayView(buffer_).sliced(i);
    const AnswerLength length = modbus::RequestLength(rest);
    if (length.state == AnswerLength::State::Known && length.length <= rest.size() &&
        modbus::CrcOk(rest.first(length.length)))
      return i;
  }
  return 0;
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
