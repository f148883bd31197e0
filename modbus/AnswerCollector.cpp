#include "AnswerCollector.h"

#include "Frames.h"
#include "MbMaster.h"

#include <algorithm>

namespace modbus {

void AnswerCollector::begin(std::uint8_t address, QByteArray requestPdu, EchoMode echo,
                            QList<Recent> recent) {
  address_ = address;
  recent_ = std::move(recent);
  pdu_ = std::move(requestPdu);
  sent_ = RequestFrame(address_, pdu_);
  buf_.clear();
  mirrorFallback_.clear();
  echo_ = echo;
  echoPending_ = !sent_.isEmpty();
  echoSkipped_ = false;
  done_ = false;
  endedOnSilence_ = false;
  foreign_ = 0;
  otherFunction_ = 0;
  noise_ = 0;
  lateFrames_.clear();
  result_ = kNoAnswer;
  answer_.clear();
}

AnswerCollector::Status AnswerCollector::feed(QByteArrayView bytes) {
  if (done_) return Status::Done;
  buf_.append(bytes.data(), bytes.size());
  return process();
}

AnswerCollector::Status AnswerCollector::process() {
  while (!buf_.isEmpty()) {
    if (echoPending_) {
      // Part of our own request so far: it may still become the echo.
      if (buf_.size() < sent_.size() && sent_.startsWith(buf_)) return Status::Waiting;
      echoPending_ = false;
      if (buf_.startsWith(sent_)) {
        bool isEcho;
        if (AnswerMirrorsRequest(pdu_)) {
          // The answer would look the same: keep it in case no other frame follows.
          isEcho = echo_ != EchoMode::NoEcho;
          if (isEcho && echo_ == EchoMode::Unknown) mirrorFallback_ = sent_;
        } else {
          // Read as an answer our request bytes rarely make sense; when they do, trust what the line did
          // before.
          const AnswerLength asAnswer = ExpectedAnswerLength(pdu_, buf_);
          isEcho = asAnswer.state == AnswerLength::State::Invalid || echo_ != EchoMode::NoEcho;
        }
        if (isEcho) {
          buf_.remove(0, sent_.size());
          echoSkipped_ = true;
          continue;
        }
      }
    }
    const bool foreign = static_cast<std::uint8_t>(buf_[0]) != address_;
    const AnswerLength len = foreign ? FrameLength(buf_) : ExpectedAnswerLength(pdu_, buf_);
    switch (len.state) {
      case AnswerLength::State::Invalid:
        // A lying count under our address decides at once; noise under another waits for its end.
        if (!foreign) return finish(kBadLength, {});
        [[fallthrough]];
      case AnswerLength::State::NeedMore:
        // Longer than any frame without being decided: nothing sensible is coming.
        if (buf_.size() >= kMaxFrame) {
          if (frameEnded(kMaxFrame) == Status::Done) return Status::Done;
          continue;
        }
        return Status::Waiting;
      case AnswerLength::State::Known:
        if (buf_.size() < len.length) return Status::Waiting;
        if (frameEnded(len.length) == Status::Done) return Status::Done;
        continue;
    }
  }
  return Status::Waiting;
}

AnswerCollector::Status AnswerCollector::frameEnded(qsizetype n) {
  const QByteArray frame = buf_.left(n);
  buf_.remove(0, n);
  // Checked against this request first: when it repeats a recent one, a valid answer is its own.
  const int r = CheckAnswer(address_, pdu_, frame);
  if ((r == kWrongAddress || r == kWrongFunction) && isLateAnswer(frame)) {
    // A device asked a little before answering after its time: noise for this request.
    lateFrames_.append(frame);
    ++noise_;
    return Status::Waiting;
  }
  if (r == kWrongAddress) {
    // Someone else's frame (or a late one): not ours, keep waiting.
    ++foreign_;
    return Status::Waiting;
  }
  if (r == kWrongFunction) {
    // Our device, but the answer to another request (a late one of a dropped task): ours may still come.
    ++otherFunction_;
    return Status::Waiting;
  }
  if (r != kOk && static_cast<std::uint8_t>(frame[0]) != address_) {
    // Noise, or the tail of someone's late answer: our device may still answer.
    ++noise_;
    return Status::Waiting;
  }
  return finish(r, frame);
}

AnswerCollector::Status AnswerCollector::finish(int result, QByteArrayView frame) {
  done_ = true;
  result_ = result;
  if (result == kOk) {
    answer_ = frame.sliced(1, frame.size() - 3).toByteArray();
    if (echoSkipped_)
      echo_ = EchoMode::Echoes;
    else if (!AnswerMirrorsRequest(pdu_))
      echo_ = EchoMode::NoEcho;
  }
  return Status::Done;
}

AnswerCollector::Status AnswerCollector::gap() {
  if (done_) return Status::Done;
  if (buf_.isEmpty()) return Status::Waiting;
  echoPending_ = false;
  if (frameEnded(buf_.size()) == Status::Done) {
    endedOnSilence_ = true;
    return Status::Done;
  }
  return Status::Waiting;
}

AnswerCollector::Status AnswerCollector::timeout() {
  if (done_) return Status::Done;
  if (gap() == Status::Done) return Status::Done;
  endedOnSilence_ = true;
  done_ = true;
  if (!mirrorFallback_.isEmpty()) {
    // Nothing followed the mirrored frame: it was the answer, not an echo.
    result_ = CheckAnswer(address_, pdu_, mirrorFallback_);
    if (result_ == kOk) answer_ = mirrorFallback_.mid(1, mirrorFallback_.size() - 3);
    return Status::Done;
  }
  // Something came, just not our answer: say what. Noise alone says nothing about our device.
  result_ = otherFunction_ > 0 ? kWrongFunction : foreign_ > 0 ? kWrongAddress : kNoAnswer;
  return Status::Done;
}

bool AnswerCollector::isLateAnswer(QByteArrayView frame) const {
  if (frame.size() < 4) return false;
  const auto from = static_cast<std::uint8_t>(frame[0]);
  return std::any_of(recent_.cbegin(), recent_.cend(), [&](const Recent &asked) {
    if (asked.address != from || asked.pdu.isEmpty()) return false;
    const int r = CheckAnswer(asked.address, asked.pdu, frame);
    // Any answer in good order, including a gateway's word for an absent device.
    return r == kOk || (r >= kException1 && r <= kException2) || r == kUnknownError || r == kNoAnswer ||
           r == kCannotSend;
  });
}

bool AnswerCollector::partialIsOurs() const {
  return !buf_.isEmpty() && static_cast<std::uint8_t>(buf_[0]) == address_;
}

int AnswerCollector::partialNeed() const {
  if (buf_.isEmpty()) return 0;
  const AnswerLength len = ExpectedAnswerLength(pdu_, buf_);
  switch (len.state) {
    case AnswerLength::State::Known:
    case AnswerLength::State::NeedMore:
      return std::max<int>(len.length, static_cast<int>(buf_.size()));
    case AnswerLength::State::Invalid:
      break;
  }
  return static_cast<int>(buf_.size());
}

}  // namespace modbus
