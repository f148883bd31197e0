/*
 * Turns one client's property writes and calls into stored settings, an open line and queued
 * tasks. Property writes check and store a value and touch nothing that is already open.
 * Set_Connected(true) then resolves the port and opens a line from the stored settings, while a
 * task takes its device address, attempts and timeout from them as it is queued. A call's return
 * status tells only whether it was accepted: exchange results and line loss come back later from
 * tasks_ and leave as notifications. The channel ends through closeChannel, which settles the
 * waiting requests before the line goes.
 */
#include "ComMasterObject.h"

#include <QMetaObject>
#include <exception>

#include "SerialComm.h"
#include "ServerLog.h"

namespace quornasrv {

using namespace QuornaSrv_TLB;
using platform::ole::E_INVALIDARG;
using platform::ole::S_OK;

ComMasterObject::ComMasterObject(LineService &lines, QObject *parent)
    : QObject(parent),
      lines_(lines),
      tasks_([this](const TaskResult &r) { NotifyExchange(r.qid, r.address, r.function, r.value, r.result); },
             [this](const QString &error) { lineLost(error); }) {}

ComMasterObject::~ComMasterObject() {
  release();
}

// The result code goes unused here: with notify false, closeChannel returns before it answers
// anyone.
void ComMasterObject::release() {
  closeChannel(false, mrCannotSend);
}

// Both bounds are allowed. A refusal names the property, its bounds and the value, and the caller
// returns it before storing anything.
HRESULT ComMasterObject::checkRange(const char *name, std::int32_t value, std::int32_t lo, std::int32_t hi) {
  if (value >= lo && value <= hi) return S_OK;
  return Fail(E_INVALIDARG, QStringLiteral("%1: допустимо от %2 до %3, а не %4")
                                .arg(QString::fromUtf8(name))
                                .arg(lo)
                                .arg(hi)
                                .arg(value));
}

// Properties

HRESULT ComMasterObject::Get_ComPort(QString &Value) {
  Value = settings_.comPort;
  return S_OK;
}

HRESULT ComMasterObject::Set_ComPort(const QString &Value) {
  // Only the name is checked here; whether such a port exists is found out when the channel opens.
  // The refusal quotes at most 64 characters of what the client sent.
  if (!platform::serialcomm::ComNumber(Value))
    return Fail(E_INVALIDARG,
                QStringLiteral("Порт должен называться от COM0 до COM255, а не \"%1\"").arg(Value.left(64)));
  settings_.comPort = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_Connected(bool &Value) {
  Value = line_ != nullptr;
  return S_OK;
}

// One getter and one setter per row. For DeviceAddres, with bounds 0 and 255, writing 255 is
// stored, while writing 256 returns the refusal and leaves the earlier address in place.
#define LINTARO_SRV_PROPERTY(Name, Type, member, initial, lo, hi, text)  \
  HRESULT ComMasterObject::Get_##Name(Type &Value) {                     \
    Value = settings_.member;                                            \
    return S_OK;                                                         \
  }                                                                      \
  HRESULT ComMasterObject::Set_##Name(Type Value) {                      \
    if (HRESULT hr = checkRange(text, Value, lo, hi); hr < 0) return hr; \
    settings_.member = Value;                                            \
    return S_OK;                                                         \
  }
LINTARO_SRV_SETTINGS(LINTARO_SRV_PROPERTY)
#undef LINTARO_SRV_PROPERTY

// The channel

modbus::LineSettings ComMasterObject::lineSettingsOf(const ChannelSettings &s,
                                                     const platform::serialcomm::PortEntry &port) const {
  modbus::LineSettings l;
  l.devicePath = port.devicePath;
  l.gateway = port.gateway;
  // Only mmRTUTwoStopBits gives two stop bits; the other modes give one.
  l.stopBits = s.mode == mmRTUTwoStopBits ? 2 : 1;
  l.baud = s.comSpeed;
  // The number is carried over as it is, so TxParity and modbus::Parity must number the parities
  // alike.
  l.parity = static_cast<modbus::Parity>(s.parity);
  // No link type chosen: the driver's RS-485 mode stays as it is.
  if (s.linkType != ltNone) l.rs485 = s.linkType == ltRS485;
  l.interByteMs = s.interByte;
  return l;
}

// The reason is captured by value because the caller's string may be gone when the queued call
// runs. With this object as context, Qt discards the call if the object is destroyed first.
void ComMasterObject::notifyLater(bool connected, const QString &reason) {
  // After the call's own answer, so a client never sees the notification before the call returns.
  QMetaObject::invokeMethod(
      this, [this, connected, reason] { NotifyChangeConnected(connected, reason); }, Qt::QueuedConnection);
}

// Returns S_OK even when the port is missing or does not open; the client learns the outcome from
// the connection notification.
HRESULT ComMasterObject::Set_Connected(bool Value) {
  if (!Value) {
    closeChannel(true, mrCannotSend);
    return S_OK;
  }
  std::optional<platform::serialcomm::PortEntry> port;
  try {
    port = platform::serialcomm::ResolvePort(settings_.comPort);
  } catch (const std::exception &e) {
    // A failed listing leaves port empty, so it is handled below like a missing port.
    qCDebug(lcServer) << "cannot list the ports:" << e.what();
  }
  if (!port) {
    qCDebug(lcServer) << "no port" << settings_.comPort;
    // This also closes a channel still open from before. Its own closing notification is
    // suppressed because the next one carries the reason, and the client would otherwise be told
    // twice.
    closeChannel(true, mrCannotSend, false);
    notifyLater(
        false,
        QStringLiteral("%1: нет такого порта (адаптер отключён или порт удалён)").arg(settings_.comPort));
    return S_OK;
  }
  const modbus::LineSettings wanted = lineSettingsOf(settings_, *port);
  // Writing true again with unchanged line settings keeps the channel and its tasks. The device
  // address, attempts and answer timeout are not line settings, so changing them alone does not
  // reopen the line.
  if (line_ && Line::sameSettings(line_->settings(), wanted)) {
    notifyLater(true);
    return S_OK;
  }
  // Settings written since the channel opened take effect now: the old channel closes quietly, and the
  // one notification below tells the state this write left.
  closeChannel(true, mrCannotSend, false);
  QString error;
  // The line's outcomes and its loss go straight to the tasks.
  auto line = std::make_unique<LineHandle>(lines_, tasks_);
  // The handle stays local until it has opened. On failure it is destroyed on return and line_
  // remains null, so Get_Connected reads false.
  if (!line->open(port->name, port->devicePath, wanted, &error)) {
    qCDebug(lcServer) << "cannot open" << settings_.comPort << "on" << port->devicePath << ":" << error;
    notifyLater(false, error);
    return S_OK;
  }
  line_ = std::move(line);
  tasks_.setLine(line_.get());
  notifyLater(true);
  return S_OK;
}

void ComMasterObject::closeChannel(bool notify, std::uint32_t pendingResult, bool notifyClosed) {
  // Requests still waiting for the line get their one answer; repeating tasks simply end.
  const std::vector<TaskQueue::Waiting> pending = tasks_.drop();
  // A client told the channel is closed may hand the port to another program at once. (Not when the
  // object goes: the handle lets go by itself then.)
  if (line_ && notify) line_->close();
  // The queue holds a plain pointer to the handle, so it must forget it before the handle is
  // destroyed on the next line.
  tasks_.setLine(nullptr);
  line_.reset();
  if (!notify) return;
  // The list is copied into the queued call since tasks_ no longer holds these requests. Answers
  // go first, then the closed state; a notifyLater made after closeChannel is queued behind both.
  QMetaObject::invokeMethod(
      this,
      [this, pending, pendingResult, notifyClosed] {
        for (const TaskQueue::Waiting &p : pending)
          NotifyExchange(p.qid, p.address, p.function, QString(), pendingResult);
        if (notifyClosed) NotifyChangeConnected(false);
      },
      Qt::QueuedConnection);
}

// The waiting requests are answered with mrCannotSend first, then the client gets one disconnected
// notification that carries the error.
void ComMasterObject::lineLost(const QString &error) {
  qCDebug(lcServer) << "channel" << settings_.comPort << "lost:" << error;
  closeChannel(true, mrCannotSend, false);
  notifyLater(false, error);
}

// Tasks

HRESULT ComMasterObject::addTask(std::int32_t QID, std::int32_t Period, OperationFactory make) {
  // The target is a copy of the settings at this moment: changing DeviceAddres from 1 to 2
  // afterwards leaves this task at address 1 and affects later ones.
  TaskQueue::Target target;
  // The narrowing loses nothing, because the setter keeps the address within 0 to 255.
  target.address = std::uint8_t(settings_.deviceAddres);
  target.attempts = settings_.retries;
  target.answerTimeoutMs = settings_.answerDelay;
  if (auto refusal = tasks_.add(QID, Period, target, std::move(make)))
    return Fail(refusal->status, refusal->text);
  return S_OK;
}

HRESULT ComMasterObject::refuse(const modbus::PduOrError &request, const char *items, std::int32_t start,
                                std::int64_t count) {
  // The limit in the quantity text comes from the request, as it depends on the function. A
  // PastEnd fault for start 65530 and count 10 is worded as "65530..+10".
  switch (request.fault) {
    case modbus::RequestFault::Quantity:
      return Fail(
          E_INVALIDARG,
          QStringLiteral("Количество данных: допустимо от 1 до %1, а не %2").arg(request.limit).arg(count));
    case modbus::RequestFault::Start:
    case modbus::RequestFault::PastEnd:
      return Fail(E_INVALIDARG, QStringLiteral("%1 %2..+%3 выходят за пределы 0-65535")
                                    .arg(QString::fromUtf8(items))
                                    .arg(start)
                                    .arg(count));
    case modbus::RequestFault::None:
    case modbus::RequestFault::Value:
      break;
  }
  return Fail(E_INVALIDARG, QStringLiteral("Запрос не составлен: %1").arg(request.error));
}

HRESULT ComMasterObject::addRead(Slot slot, const char *items, std::int32_t QID, std::int32_t Period,
                                 std::int32_t address, std::int32_t count) {
  const auto function = std::uint8_t(RequestFunction(slot));
  // This request is built only to be checked, so bad arguments fail the call itself and not a
  // later exchange. The task makes its own operation through the factory.
  if (const modbus::PduOrError request = ReadRequest(function, address, count); !request.ok())
    return refuse(request, items, address, count);
  return addTask(QID, Period, [=] { return MakeRead(function, address, count); });
}

HRESULT ComMasterObject::FreeAllTasks() {
  tasks_.freeAll();
  return S_OK;
}

HRESULT ComMasterObject::FreeTask(std::int32_t QID) {
  tasks_.free(QID);
  return S_OK;
}

HRESULT ComMasterObject::GetDeviceName(std::int32_t QID) {
  return addTask(QID, 0, [] { return MakeDeviceName(); });
}

HRESULT ComMasterObject::TestDevice(std::int32_t QID) {
  return addTask(QID, 0, [] { return MakeEcho(); });
}

HRESULT ComMasterObject::ReadStatus(std::int32_t QID, std::int32_t Period) {
  return addTask(QID, Period, [] { return MakeReadStatus(); });
}

// The data type argument is left unnamed because it is ignored; it has no effect on the read.
HRESULT ComMasterObject::ReadInputRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                       const QVariant &, std::int32_t DataCount) {
  return addRead(slotReadInputRegs, "Регистры", QID, Period, RegAddres, DataCount);
}

HRESULT ComMasterObject::ReadHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                      const QVariant &, std::int32_t DataCount) {
  return addRead(slotReadHoldRegs, "Регистры", QID, Period, RegAddres, DataCount);
}

HRESULT ComMasterObject::ReadInputBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                       std::int32_t DataCount) {
  return addRead(slotReadInputBins, "Входы", QID, Period, BinAddres, DataCount);
}

HRESULT ComMasterObject::ReadHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                      std::int32_t DataCount) {
  return addRead(slotReadHoldBins, "Выходы", QID, Period, BinAddres, DataCount);
}

HRESULT ComMasterObject::WriteHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                       const QVariant &Value) {
  QString error;
  auto values = RegisterValues(Value, &error);
  if (!values) return Fail(E_INVALIDARG, error);
  // The quantity is the number of values converted from the variant, since the client passes no
  // count. As with reads, this request serves only as a check.
  const modbus::PduOrError request =
      modbus::WriteMultipleRegistersRequest(RegAddres, QList<std::uint16_t>(values->begin(), values->end()));
  if (!request.ok()) return refuse(request, "Регистры", RegAddres, std::int64_t(values->size()));
  // The factory owns a copy of the values, so a repeating task writes what was passed in this call
  // each time.
  return addTask(QID, Period, [=, v = *values] { return MakeWriteRegisters(RegAddres, v); });
}

HRESULT ComMasterObject::WriteHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                       const QVariant &Value) {
  QString error;
  // Same path as WriteHoldRegs, with the variant converted to on/off values: a failed conversion
  // is refused with its own text before any request is built.
  auto values = CoilValues(Value, &error);
  if (!values) return Fail(E_INVALIDARG, error);
  const modbus::PduOrError request =
      modbus::WriteMultipleCoilsRequest(BinAddres, QList<bool>(values->begin(), values->end()));
  if (!request.ok()) return refuse(request, "Выходы", BinAddres, std::int64_t(values->size()));
  return addTask(QID, Period, [=, v = *values] { return MakeWriteCoils(BinAddres, v); });
}

}  // namespace quornasrv
