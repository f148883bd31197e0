#pragma once

// Reassembles the answer of one attempt from the bytes as they arrive. Pure logic: the engine feeds
// bytes and tells it about silences; the collector says when the attempt is decided and how.

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QList>
#include <cstdint>

namespace modbus {

// What is known about the line returning our own request (RS-485 adapters without echo suppression).
enum class EchoMode { Unknown, Echoes, NoEcho };

class AnswerCollector {
 public:
  enum class Status { Waiting, Done };

  // A request asked on the line a little before this one. Its answer, coming late, is noise for this
  // request, not a device at another address nor our device answering another function.
  struct Recent {
    std::uint8_t address = 0;
    QByteArray pdu;
  };

  // Starts a new attempt; drops everything from before. `recent`: the line's requests of the last
  // seconds, in any order.
  void begin(std::uint8_t address, QByteArray requestPdu, EchoMode echo, QList<Recent> recent = {});

  // Bytes from the line.
  Status feed(QByteArrayView bytes);
  // The line was silent longer than the inter-byte time: the frame being received has ended.
  Status gap();
  // The wait for an answer ran out.
  Status timeout();

  bool done() const { return done_; }
  // Bytes of a frame not yet decided.
  bool hasPartial() const { return !buf_.isEmpty(); }
  // Whether the frame being received is under our address, and how many bytes it needs as far as its
  // first bytes tell (0 when it has none yet).
  bool partialIsOurs() const;
  int partialNeed() const;
  int result() const { return result_; }
  // The answer's PDU when the result is 0.
  const QByteArray &answerPdu() const { return answer_; }
  // What this attempt taught about the line's echo.
  EchoMode echo() const { return echo_; }
  // Whether the attempt ended on silence (no answer or a gap), so no rest of a frame is still coming.
  bool endedOnSilence() const { return endedOnSilence_; }
  // Frames from other addresses dropped in this attempt (valid ones, and noise that did not start
  // with our address).
  int foreignFrames() const { return foreign_; }
  int noiseFrames() const { return noise_; }
  bool echoSkipped() const { return echoSkipped_; }
  // Whole, valid answers of recent requests that came in this attempt (noise for it), in order.
  int lateFrames() const { return static_cast<int>(lateFrames_.size()); }
  const QByteArrayList &late() const { return lateFrames_; }

 private:
  Status process();
  Status frameEnded(qsizetype n);
  Status finish(int result, QByteArrayView frame);
  bool isLateAnswer(QByteArrayView frame) const;

  std::uint8_t address_ = 0;
  QByteArray pdu_;
  QByteArray sent_;
  QByteArray buf_;
  QByteArray mirrorFallback_;  // a frame that was the echo or the answer itself, taken if nothing follows
  EchoMode echo_ = EchoMode::Unknown;
  bool echoPending_ = false;
  bool echoSkipped_ = false;
  bool done_ = false;
  bool endedOnSilence_ = false;
  int foreign_ = 0;
  int otherFunction_ = 0;
  int noise_ = 0;
  QByteArrayList lateFrames_;
  QList<Recent> recent_;
  int result_ = 1;
  QByteArray answer_;
};

}  // namespace modbus
