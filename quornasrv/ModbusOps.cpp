#include "ModbusOps.h"

#include "DeviceText.h"
#include "Frames.h"

#include <QStringList>
#include <QVariantList>
#include <limits>
#include <map>
#include <set>

namespace quornasrv {

namespace {

void PutU16(QByteArray &pdu, int v) {
  pdu.append(char((v >> 8) & 0xFF));
  pdu.append(char(v & 0xFF));
}

int U8(const QByteArray &b, qsizetype i) {
  return static_cast<unsigned char>(b.at(i));
}
int U16(const QByteArray &b, qsizetype i) {
  return (U8(b, i) << 8) | U8(b, i + 1);
}

Step Done(std::uint8_t function, int result, QVariant value = {}) {
  Step s;
  s.done = true;
  s.function = function;
  s.result = result;
  s.value = std::move(value);
  return s;
}

// The answer must carry our function; the engine has already mapped exceptions to results.
bool IsAnswerTo(const modbus::Outcome &o, std::uint8_t function) {
  return !o.pdu.isEmpty() && U8(o.pdu, 0) == function;
}

class Read final : public Operation {
 public:
  Read(std::uint8_t function, int address, int count)
      : function_(function), address_(address), count_(count) {}
  QByteArray firstPdu() override {
    QByteArray pdu(1, char(function_));
    PutU16(pdu, address_);
    PutU16(pdu, count_);
    return pdu;
  }
  std::uint8_t function() const override { return function_; }
  Step onOutcome(const modbus::Outcome &o) override {
    if (o.result != modbus::kOk) return Done(function_, o.result);
    if (!IsAnswerTo(o, function_)) return Done(function_, modbus::kWrongFunction);
    const bool bits = function_ == kFnReadCoils || function_ == kFnReadDiscreteInputs;
    const int bytes = bits ? (count_ + 7) / 8 : count_ * 2;
    if (o.pdu.size() != 2 + bytes || U8(o.pdu, 1) != bytes) return Done(function_, modbus::kBadLength);
    QVariantList values;
    values.reserve(count_);
    for (int i = 0; i < count_; ++i) {
      if (bits)
        values.append(bool((U8(o.pdu, 2 + i / 8) >> (i % 8)) & 1));
      else
        values.append(U16(o.pdu, 2 + 2 * i));
    }
    return Done(function_, modbus::kOk, values);
  }

 private:
  std::uint8_t function_;
  int address_;
  int count_;
};

class WriteMany final : public Operation {
 public:
  WriteMany(std::uint8_t function, int address, int count, QByteArray data, QVariant written)
      : function_(function),
        address_(address),
        count_(count),
        data_(std::move(data)),
        written_(std::move(written)) {}
  QByteArray firstPdu() override {
    QByteArray pdu(1, char(function_));
    PutU16(pdu, address_);
    PutU16(pdu, count_);
    pdu.append(char(data_.size()));
    pdu.append(data_);
    return pdu;
  }
  std::uint8_t function() const override { return function_; }
  Step onOutcome(const modbus::Outcome &o) override {
    if (o.result != modbus::kOk) return Done(function_, o.result);
    if (!IsAnswerTo(o, function_)) return Done(function_, modbus::kWrongFunction);
    if (o.pdu.size() != 5) return Done(function_, modbus::kBadLength);
    // The device confirms the range it wrote; another range is not our write.
    if (U16(o.pdu, 1) != address_ || U16(o.pdu, 3) != count_) return Done(function_, modbus::kUnknownError);
    return Done(function_, modbus::kOk, written_);
  }

 private:
  std::uint8_t function_;
  int address_;
  int count_;
  QByteArray data_;
  QVariant written_;
};

class Echo final : public Operation {
 public:
  QByteArray firstPdu() override { return request_; }
  std::uint8_t function() const override { return kFnDiagnostics; }
  Step onOutcome(const modbus::Outcome &o) override {
    if (o.result != modbus::kOk) return Done(kFnDiagnostics, o.result);
    if (!IsAnswerTo(o, kFnDiagnostics)) return Done(kFnDiagnostics, modbus::kWrongFunction);
    if (o.pdu.size() != request_.size()) return Done(kFnDiagnostics, modbus::kBadLength);
    if (o.pdu != request_) return Done(kFnDiagnostics, modbus::kUnknownError);
    return Done(kFnDiagnostics, modbus::kOk, true);
  }

 private:
  // Sub-function 0 (return query data) with one word whose pattern shows swapped or stuck bits.
  QByteArray request_ = QByteArray::fromHex(
      "0800"
      "00A55A");
};

class ReadStatus final : public Operation {
 public:
  QByteArray firstPdu() override { return QByteArray(1, char(kFnReadExceptionStatus)); }
  std::uint8_t function() const override { return kFnReadExceptionStatus; }
  Step onOutcome(const modbus::Outcome &o) override {
    if (o.result != modbus::kOk) return Done(kFnReadExceptionStatus, o.result);
    if (!IsAnswerTo(o, kFnReadExceptionStatus)) return Done(kFnReadExceptionStatus, modbus::kWrongFunction);
    if (o.pdu.size() != 2) return Done(kFnReadExceptionStatus, modbus::kBadLength);
    return Done(kFnReadExceptionStatus, modbus::kOk, U8(o.pdu, 1));
  }
};

class DeviceName final : public Operation {
 public:
  QByteArray firstPdu() override { return IdentificationRequest(0); }
  std::uint8_t function() const override { return function_; }

  Step onOutcome(const modbus::Outcome &o) override {
    if (function_ == kFnReportServerId) return ServerIdAnswer(o);
    if (o.result == modbus::kException1 && objects_.empty() && followUps_ == 0) {
      // The device has no identification objects: ask for its server id instead.
      function_ = kFnReportServerId;
      Step s;
      s.nextPdu = QByteArray(1, char(kFnReportServerId));
      return s;
    }
    if (o.result != modbus::kOk) return Done(kFnEncapsulated, o.result);
    if (!IsAnswerTo(o, kFnEncapsulated)) return Done(kFnEncapsulated, modbus::kWrongFunction);
    const auto page = ParseIdentification(o.pdu);
    if (!page) return Done(kFnEncapsulated, modbus::kBadLength);
    for (const auto &[id, bytes] : page->objects) {
      if (id <= 2 && !objects_.contains(id)) objects_.emplace(id, DeviceText(bytes));
    }
    // Follow "more follows" while it moves forward through the basic objects, and only so often.
    if (page->moreFollows && page->nextObjectId <= 2 && !asked_.contains(page->nextObjectId) &&
        followUps_ < kMaxIdentificationFollowUps) {
      ++followUps_;
      asked_.insert(page->nextObjectId);
      Step s;
      s.nextPdu = IdentificationRequest(page->nextObjectId);
      return s;
    }
    QStringList parts;
    for (const auto &[id, text] : objects_) {
      if (!text.isEmpty()) parts.append(text);
    }
    return Done(kFnEncapsulated, modbus::kOk, parts.join(QLatin1Char(' ')));
  }

 private:
  QByteArray IdentificationRequest(std::uint8_t objectId) {
    QByteArray pdu;
    pdu.append(char(kFnEncapsulated));
    pdu.append(char(kMeiDeviceIdentification));
    pdu.append(char(0x01));  // basic identification, stream access
    pdu.append(char(objectId));
    asked_.insert(objectId);
    return pdu;
  }

  Step ServerIdAnswer(const modbus::Outcome &o) {
    if (o.result != modbus::kOk) return Done(kFnReportServerId, o.result);
    if (!IsAnswerTo(o, kFnReportServerId)) return Done(kFnReportServerId, modbus::kWrongFunction);
    const auto name = ParseServerIdName(o.pdu);
    if (!name) return Done(kFnReportServerId, modbus::kBadLength);
    return Done(kFnReportServerId, modbus::kOk, DeviceText(*name));
  }

  std::uint8_t function_ = kFnEncapsulated;
  std::map<std::uint8_t, QString> objects_;  // by object id, so the text keeps the objects' order
  std::set<std::uint8_t> asked_;
  int followUps_ = 0;
};

}  // namespace

std::unique_ptr<Operation> MakeRead(std::uint8_t function, int address, int count) {
  return std::make_unique<Read>(function, address, count);
}

std::unique_ptr<Operation> MakeWriteRegisters(int address, std::vector<std::uint16_t> values) {
  QByteArray data;
  QVariantList written;
  for (std::uint16_t v : values) {
    PutU16(data, v);
    written.append(int(v));
  }
  return std::make_unique<WriteMany>(kFnWriteMultipleRegisters, address, int(values.size()), data, written);
}

std::unique_ptr<Operation> MakeWriteCoils(int address, std::vector<bool> values) {
  QByteArray data((qsizetype(values.size()) + 7) / 8, '\0');
  QVariantList written;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) data[qsizetype(i / 8)] = char(U8(data, qsizetype(i / 8)) | (1 << (i % 8)));
    written.append(bool(values[i]));
  }
  return std::make_unique<WriteMany>(kFnWriteMultipleCoils, address, int(values.size()), data, written);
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

std::optional<IdentificationPage> ParseIdentification(const QByteArray &pdu) {
  const auto decoded = modbus::DecodeDeviceIdentification(pdu);
  if (!decoded) return std::nullopt;
  IdentificationPage page;
  page.moreFollows = decoded->moreFollows;
  page.nextObjectId = decoded->nextObjectId;
  for (const modbus::DeviceIdObject &o : decoded->objects) page.objects.emplace_back(o.id, o.value);
  return page;
}

std::optional<QByteArray> ParseServerIdName(const QByteArray &pdu) {
  // The run indicator is optional: the decoder tells it from the first byte of a name.
  const auto report = modbus::DecodeReportServerId(pdu);
  if (!report) return std::nullopt;
  return report->additional;
}

QString DeviceText(const QByteArray &bytes) {
  return modbus::DeviceText(bytes);
}

std::optional<std::vector<std::uint16_t>> RegisterValues(const QVariant &value, QString *error) {
  const QVariantList items =
      value.metaType().id() == QMetaType::QVariantList ? value.toList() : QVariantList{value};
  std::vector<std::uint16_t> out;
  for (const QVariant &item : items) {
    const int type = item.metaType().id();
    bool ok = type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
              type == QMetaType::Short || type == QMetaType::UShort || type == QMetaType::ULongLong;
    const qlonglong n = ok ? item.toLongLong(&ok) : 0;
    if (!ok || n < std::numeric_limits<std::int16_t>::min() ||
        n > std::numeric_limits<std::uint16_t>::max()) {
      if (error) *error = QStringLiteral("a register value must be an integer from -32768 to 65535");
      return std::nullopt;
    }
    out.push_back(std::uint16_t(n & 0xFFFF));
  }
  if (out.empty() || int(out.size()) > kMaxWriteRegisters) {
    if (error) *error = QStringLiteral("a register write takes 1 to %1 values").arg(kMaxWriteRegisters);
    return std::nullopt;
  }
  return out;
}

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
      if (error) *error = QStringLiteral("a coil value must be a boolean");
      return std::nullopt;
    }
  }
  if (out.empty() || int(out.size()) > kMaxWriteBits) {
    if (error) *error = QStringLiteral("a coil write takes 1 to %1 values").arg(kMaxWriteBits);
    return std::nullopt;
  }
  return out;
}

}  // namespace quornasrv
