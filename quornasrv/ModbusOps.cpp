/*
 * Runs device tasks as short exchanges of Modbus requests and answers. An operation supplies its
 * first PDU, then turns each outcome into a Step that either carries the next PDU or ends the task
 * with a function code, a result and a value. Reads, writes, the echo and the status end on their
 * first answer, while the device name may take several and keeps state between them. Answers pass
 * through Refused() before they are decoded. The functions at the end create the operations and
 * convert QVariant input into register or coil values.
 */
#include "ModbusOps.h"

#include "DeviceText.h"
#include "Frames.h"

#include <QStringList>
#include <QVariantList>
#include <limits>
#include <map>
#include <set>

namespace quornasrv {

using namespace modbus;

namespace {

// Ends the operation. Failures leave the value out, so it stays an invalid QVariant.
Step Done(std::uint8_t function, int result, QVariant value = {}) {
  Step s;
  s.done = true;
  s.function = function;
  s.result = result;
  s.value = std::move(value);
  return s;
}

Step Next(QByteArray pdu) {
  Step s;
  s.nextPdu = std::move(pdu);
  return s;
}

// The end of an operation whose request failed or was answered for another function, else nothing. The
// engine has already mapped exceptions to results.
std::optional<Step> Refused(const Outcome &o, std::uint8_t function) {
  // The result is tested first, so a failed request keeps its own code instead of turning into
  // kWrongFunction.
  if (o.result != kOk) return Done(function, o.result);
  // The empty test must precede at(0). The cast matters where char is signed: an answer byte 0x83
  // has to compare as 131, not as -125.
  if (o.pdu.isEmpty() || std::uint8_t(o.pdu.at(0)) != function) return Done(function, kWrongFunction);
  return std::nullopt;
}

// The count is kept for decoding as well as for the request: coil answers are padded to whole
// bytes, so 10 coils arrive as 2 bytes and the last 6 bits are no values.
class Read final : public Operation {
 public:
  Read(std::uint8_t function, int address, int count)
      : function_(function), address_(address), count_(count) {}
  QByteArray firstPdu() override { return ReadRequest(function_, address_, count_).pdu; }
  std::uint8_t function() const override { return function_; }
  Step onOutcome(const Outcome &o) override {
    if (auto refused = Refused(o, function_)) return *refused;
    QVariantList values;
    values.reserve(count_);
    if (function_ == kReadCoils || function_ == kReadDiscreteInputs) {
      const auto bits = DecodeReadBits(o.pdu, count_);
      if (!bits) return Done(function_, kBadLength);
      for (bool on : *bits) values.append(on);
    } else {
      const auto registers = DecodeReadRegisters(o.pdu, count_);
      if (!registers) return Done(function_, kBadLength);
      // Registers are handed out unsigned: 0xFFFF becomes 65535, never -1.
      for (std::uint16_t v : *registers) values.append(int(v));
    }
    return Done(function_, kOk, values);
  }

 private:
  std::uint8_t function_;
  int address_;
  int count_;
};

// The request is built before construction and only sent from here. A device's confirmation holds
// the address and count but not the data, so the value reported on success is the one given to the
// constructor.
class WriteMany final : public Operation {
 public:
  WriteMany(std::uint8_t function, int address, int count, PduOrError request, QVariant written)
      : function_(function),
        range_{address, count},
        request_(std::move(request.pdu)),
        written_(std::move(written)) {}
  QByteArray firstPdu() override { return request_; }
  std::uint8_t function() const override { return function_; }
  Step onOutcome(const Outcome &o) override {
    if (auto refused = Refused(o, function_)) return *refused;
    const auto range = DecodeWriteMultiple(o.pdu);
    if (!range) return Done(function_, kBadLength);
    // The device confirms the range it wrote; another range is not our write.
    if (*range != range_) return Done(function_, kUnknownError);
    return Done(function_, kOk, written_);
  }

 private:
  std::uint8_t function_;
  WrittenRange range_;
  QByteArray request_;
  QVariant written_;
};

// Success needs the whole PDU back byte for byte. An answer of another length ends as kBadLength,
// one of the same length with a changed byte as kUnknownError.
class Echo final : public Operation {
 public:
  QByteArray firstPdu() override { return request_; }
  std::uint8_t function() const override { return kDiagnostics; }
  Step onOutcome(const Outcome &o) override {
    if (auto refused = Refused(o, kDiagnostics)) return *refused;
    if (o.pdu.size() != request_.size()) return Done(kDiagnostics, kBadLength);
    if (o.pdu != request_) return Done(kDiagnostics, kUnknownError);
    return Done(kDiagnostics, kOk, true);
  }

 private:
  // Sub-function 0 (return query data) with one word whose pattern shows swapped or stuck bits.
  QByteArray request_ = DiagnosticsEchoRequest(QByteArray::fromHex("A55A")).pdu;
};

class ReadStatus final : public Operation {
 public:
  QByteArray firstPdu() override { return ReadExceptionStatusRequest().pdu; }
  std::uint8_t function() const override { return kReadExceptionStatus; }
  Step onOutcome(const Outcome &o) override {
    if (auto refused = Refused(o, kReadExceptionStatus)) return *refused;
    const auto status = DecodeExceptionStatus(o.pdu);
    if (!status) return Done(kReadExceptionStatus, kBadLength);
    return Done(kReadExceptionStatus, kOk, int(*status));
  }
};

// Works in up to two phases. It collects identification objects page by page, or, when the first
// request is answered with exception 1, switches for good to the server id. function() follows the
// switch, so its answer can change while the operation runs.
class DeviceName final : public Operation {
 public:
  QByteArray firstPdu() override { return IdentificationRequest(kVendorName); }
  std::uint8_t function() const override { return function_; }

  Step onOutcome(const Outcome &o) override {
    // Must come before the fallback below, so that exception 1 to the server id request ends the
    // operation instead of asking for it again.
    if (function_ == kReportServerId) return ServerIdAnswer(o);
    // Only the very first answer can trigger the fallback. Exception 1 on a later page ends the
    // operation with that result, and the objects gathered so far are not returned.
    if (o.result == kException1 && objects_.empty() && followUps_ == 0) {
      // The device has no identification objects: ask for its server id instead.
      function_ = kReportServerId;
      return Next(ReportServerIdRequest().pdu);
    }
    if (auto refused = Refused(o, kEncapsulatedInterface)) return *refused;
    const auto page = DecodeDeviceIdentification(o.pdu);
    if (!page) return Done(kEncapsulatedInterface, kBadLength);
    for (const DeviceIdObject &object : page->objects) {
      // The first text for an id wins when a device repeats it on a later page; ids above
      // kMajorMinorRevision are left out.
      if (object.id <= kMajorMinorRevision && !objects_.contains(object.id))
        objects_.emplace(object.id, DeviceText(object.value));
    }
    // Follow "more follows" while it moves forward through the basic objects, and only so often.
    if (page->moreFollows && page->nextObjectId <= kMajorMinorRevision &&
        !asked_.contains(page->nextObjectId) && followUps_ < kMaxIdentificationFollowUps) {
      ++followUps_;
      return Next(IdentificationRequest(page->nextObjectId));
    }
    // Also reached when the follow-up limit or a repeated id stops the paging, so the texts
    // gathered by then still count as success. Empty ones are skipped to avoid doubled spaces:
    // "A", "" and "1.2" give "A 1.2".
    QStringList parts;
    for (const auto &[id, text] : objects_) {
      if (!text.isEmpty()) parts.append(text);
    }
    return Done(kEncapsulatedInterface, kOk, parts.join(QLatin1Char(' ')));
  }

 private:
  // Each identification request is made here, the first one included, so that asked_ stays
  // complete.
  QByteArray IdentificationRequest(std::uint8_t objectId) {
    asked_.insert(objectId);
    // Basic identification, stream access.
    return ReadDeviceIdentificationRequest(kDeviceIdBasic, objectId).pdu;
  }

  Step ServerIdAnswer(const Outcome &o) {
    if (auto refused = Refused(o, kReportServerId)) return *refused;
    // The run indicator is optional: the decoder tells it from the first byte of a name.
    const auto report = DecodeReportServerId(o.pdu);
    if (!report) return Done(kReportServerId, kBadLength);
    return Done(kReportServerId, kOk, DeviceText(report->additional));
  }

  std::uint8_t function_ = kEncapsulatedInterface;
  std::map<std::uint8_t, QString> objects_;  // by object id, so the text keeps the objects' order
  // Ends the paging when a device names an object already requested as the next one, which would
  // otherwise repeat the same page.
  std::set<std::uint8_t> asked_;
  int followUps_ = 0;
};

}  // namespace

// Read::firstPdu() keeps only the pdu of this result, so a caller that wants the error text has to
// call this itself.
PduOrError ReadRequest(std::uint8_t function, int address, int count) {
  switch (function) {
    case kReadCoils:
      return ReadCoilsRequest(address, count);
    case kReadDiscreteInputs:
      return ReadDiscreteInputsRequest(address, count);
    case kReadHoldingRegisters:
      return ReadHoldingRegistersRequest(address, count);
    case kReadInputRegisters:
      return ReadInputRegistersRequest(address, count);
    default:
      // No read: the engine refuses an empty request.
      return {{}, QStringLiteral("function %1 is no read").arg(function), RequestFault::Value};
  }
}

// The request is not built until firstPdu(), unlike the writes, whose PDU is made on creation.
std::unique_ptr<Operation> MakeRead(std::uint8_t function, int address, int count) {
  return std::make_unique<Read>(function, address, count);
}

std::unique_ptr<Operation> MakeWriteRegisters(int address, std::vector<std::uint16_t> values) {
  const QList<std::uint16_t> registers(values.begin(), values.end());
  QVariantList written;
  // The reported values are the unsigned words sent: a register given as -1 is reported as 65535.
  for (std::uint16_t v : values) written.append(int(v));
  return std::make_unique<WriteMany>(kWriteMultipleRegisters, address, int(values.size()),
                                     WriteMultipleRegistersRequest(address, registers), written);
}

std::unique_ptr<Operation> MakeWriteCoils(int address, std::vector<bool> values) {
  const QList<bool> coils(values.begin(), values.end());
  QVariantList written;
  // The loop variable is a real bool, not the proxy that std::vector<bool> yields, so the QVariant
  // holds a plain Bool.
  for (bool on : values) written.append(on);
  return std::make_unique<WriteMany>(kWriteMultipleCoils, address, int(values.size()),
                                     WriteMultipleCoilsRequest(address, coils), written);
}

std::unique_ptr<Operation> MakeEcho() {
  return std::make_unique<Echo>();
}
std::unique_ptr<Operation> MakeReadStatus() {
  return std::make_unique<ReadStatus>();
}
std::unique_ptr<Operation> MakeDeviceName() {
  return std::make_unique<DeviceName>();
}

// Accepts a list or a single value, which is treated as a list of one. One bad item refuses the
// whole write, and error may be null.
std::optional<std::vector<std::uint16_t>> RegisterValues(const QVariant &value, QString *error) {
  const QVariantList items =
      value.metaType().id() == QMetaType::QVariantList ? value.toList() : QVariantList{value};
  std::vector<std::uint16_t> out;
  for (const QVariant &item : items) {
    const int type = item.metaType().id();
    // The type is tested before converting, because toLongLong() would also accept a bool, a
    // fraction or a numeric string such as "12".
    bool ok = type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
              type == QMetaType::Short || type == QMetaType::UShort || type == QMetaType::ULongLong;
    const qlonglong n = ok ? item.toLongLong(&ok) : 0;
    if (!ok || n < std::numeric_limits<std::int16_t>::min() ||
        n > std::numeric_limits<std::uint16_t>::max()) {
      if (error) *error = QStringLiteral("Значение регистра должно быть целым от -32768 до 65535");
      return std::nullopt;
    }
    // Signed and unsigned notation share the 16 bits: -1 and 65535 both give 0xFFFF, -32768 gives
    // 0x8000.
    out.push_back(std::uint16_t(n & 0xFFFF));
  }
  // How many one request carries is the request builder's to check.
  if (out.empty()) {
    // Only an empty list gets here; an invalid QVariant counts as one item and has already failed
    // the type test.
    if (error) *error = QStringLiteral("Нет значений для записи");
    return std::nullopt;
  }
  return out;
}

// Follows the same list and error rules as RegisterValues(), but takes only Bool, or Int and
// LongLong holding exactly 0 or 1. A 2 is refused rather than read as on.
std::optional<std::vector<bool>> CoilValues(const QVariant &value, QString *error) {
  const QVariantList items =
      value.metaType().id() == QMetaType::QVariantList ? value.toList() : QVariantList{value};
  std::vector<bool> out;
  for (const QVariant &item : items) {
    const int type = item.metaType().id();
    if (type == QMetaType::Bool) {
      out.push_back(item.toBool());
    } else if ((type == QMetaType::Int || type == QMetaType::LongLong) &&
               (item.toLongLong() == 0 || item.toLongLong() == 1)) {
      out.push_back(item.toLongLong() == 1);
    } else {
      if (error) *error = QStringLiteral("Значение выхода должно быть логическим (или 0 и 1)");
      return std::nullopt;
    }
  }
  if (out.empty()) {
    if (error) *error = QStringLiteral("Нет значений для записи");
    return std::nullopt;
  }
  return out;
}

}  // namespace quornasrv
