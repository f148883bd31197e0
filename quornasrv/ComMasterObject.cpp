#include "ComMasterObject.h"

#include <QMetaObject>
#include <exception>

#include "SerialComm.h"
#include "ServerLog.h"

namespace quornasrv {

using namespace QuornaSrv_TLB;
using platform::ole::E_FAIL;
using platform::ole::E_INVALIDARG;
using platform::ole::S_OK;

namespace {
const QString kChannelClosed = QStringLiteral("Канал связи закрыт");

// A read or write of `count` items from `address` stays inside the 16-bit address space.
bool InAddressSpace(std::int32_t address, std::int64_t count) {
  return address >= 0 && address <= 0xFFFF && address + count <= 0x10000;
}
}  // namespace

ComMasterObject::ComMasterObject(LineService &lines, QObject *parent)
    : QObject(parent), lines_(lines), tasks_(*this, [this](const TaskResult &r) {
        NotifyExchange(r.qid, r.address, r.function, r.value, r.result);
      }) {}

ComMasterObject::~ComMasterObject() {
  release();
}

void ComMasterObject::release() {
  closeChannel(false, mrCannotSend);
}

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
  if (!platform::serialcomm::ComNumber(Value))
    return Fail(E_INVALIDARG,
                QStringLiteral("Порт должен называться от COM0 до COM255, а не \"%1\"").arg(Value.left(64)));
  settings_.comPort = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_ComSpeed(std::int32_t &Value) {
  Value = settings_.comSpeed;
  return S_OK;
}

HRESULT ComMasterObject::Set_ComSpeed(std::int32_t Value) {
  if (HRESULT hr = checkRange("Скорость", Value, 50, 4000000); hr < 0) return hr;
  settings_.comSpeed = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_Connected(bool &Value) {
  Value = line_ != nullptr;
  return S_OK;
}

HRESULT ComMasterObject::Get_LinkType(TxLinkType &Value) {
  Value = settings_.linkType;
  return S_OK;
}

HRESULT ComMasterObject::Set_LinkType(TxLinkType Value) {
  if (HRESULT hr = checkRange("Тип канала", Value, ltNone, ltRS485); hr < 0) return hr;
  settings_.linkType = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_Mode(TxMBMode &Value) {
  Value = settings_.mode;
  return S_OK;
}

HRESULT ComMasterObject::Set_Mode(TxMBMode Value) {
  if (Value != mmRTU && Value != mmRTUTwoStopBits)
    return Fail(
        E_INVALIDARG,
        QStringLiteral("Режим должен быть 0 (RTU) или 1 (RTU, два стоповых бита), а не %1").arg(int(Value)));
  settings_.mode = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_Parity(TxParity &Value) {
  Value = settings_.parity;
  return S_OK;
}

HRESULT ComMasterObject::Set_Parity(TxParity Value) {
  if (HRESULT hr = checkRange("Контроль четности", Value, paEven, paNone); hr < 0) return hr;
  settings_.parity = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_DeviceAddres(std::int32_t &Value) {
  Value = settings_.deviceAddres;
  return S_OK;
}

HRESULT ComMasterObject::Set_DeviceAddres(std::int32_t Value) {
  if (HRESULT hr = checkRange("Адрес прибора", Value, 0, 255); hr < 0) return hr;
  settings_.deviceAddres = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_Retries(std::int32_t &Value) {
  Value = settings_.retries;
  return S_OK;
}

HRESULT ComMasterObject::Set_Retries(std::int32_t Value) {
  if (HRESULT hr = checkRange("Кол-во попыток", Value, 1, 100); hr < 0) return hr;
  settings_.retries = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_AnswerDelay(std::int32_t &Value) {
  Value = settings_.answerDelay;
  return S_OK;
}

HRESULT ComMasterObject::Set_AnswerDelay(std::int32_t Value) {
  if (HRESULT hr = checkRange("Задержка ответа", Value, 0, 32767); hr < 0) return hr;
  settings_.answerDelay = Value;
  return S_OK;
}

HRESULT ComMasterObject::Get_InterByte(std::int32_t &Value) {
  Value = settings_.interByte;
  return S_OK;
}

HRESULT ComMasterObject::Set_InterByte(std::int32_t Value) {
  if (HRESULT hr = checkRange("Межбайтовый интервал", Value, 0, 32767); hr < 0) return hr;
  settings_.interByte = Value;
  return S_OK;
}

// The channel

modbus::LineSettings ComMasterObject::lineSettingsOf(const ChannelSettings &s,
                                                     const platform::serialcomm::PortEntry &port) const {
  modbus::LineSettings l;
  l.devicePath = port.devicePath;
  l.gateway = port.gateway;
  l.stopBits = s.mode == mmRTUTwoStopBits ? 2 : 1;
  l.baud = s.comSpeed;
  l.parity = static_cast<modbus::Parity>(s.parity);
  // No link type chosen: the driver's RS-485 mode stays as it is.
  if (s.linkType != ltNone) l.rs485 = s.linkType == ltRS485;
  l.interByteMs = s.interByte;
  return l;
}

void ComMasterObject::notifyLater(bool connected, const QString &reason) {
  // After the call's own answer, so a client never sees the notification before the call returns.
  QMetaObject::invokeMethod(
      this, [this, connected, reason] { NotifyChangeConnected(connected, reason); }, Qt::QueuedConnection);
}

HRESULT ComMasterObject::Set_Connected(bool Value) {
  if (!Value) {
    closeChannel(true, mrCannotSend);
    return S_OK;
  }
  std::optional<platform::serialcomm::PortEntry> port;
  try {
    port = platform::serialcomm::ResolvePort(settings_.comPort);
  } catch (const std::exception &e) {
    qCDebug(lcServer) << "cannot list the ports:" << e.what();
  }
  if (!port) {
    qCDebug(lcServer) << "no port" << settings_.comPort;
    closeChannel(true, mrCannotSend, false);
    notifyLater(
        false,
        QStringLiteral("%1: нет такого порта (адаптер отключён или порт удалён)").arg(settings_.comPort));
    return S_OK;
  }
  const modbus::LineSettings wanted = lineSettingsOf(settings_, *port);
  if (line_ && Line::sameSettings(open_, wanted)) {
    notifyLater(true);
    return S_OK;
  }
  // Settings written since the channel opened take effect now: the old channel closes quietly, and the
  // one notification below tells the state this write left.
  closeChannel(true, mrCannotSend, false);
  QString error;
  auto line = std::make_unique<LineHandle>(lines_, *this);
  if (!line->open(port->name, port->devicePath, wanted, &error)) {
    qCDebug(lcServer) << "cannot open" << settings_.comPort << "on" << port->devicePath << ":" << error;
    notifyLater(false, error);
    return S_OK;
  }
  line_ = std::move(line);
  open_ = wanted;
  notifyLater(true);
  return S_OK;
}

void ComMasterObject::closeChannel(bool notify, std::uint32_t pendingResult, bool notifyClosed) {
  // Requests still waiting for the line get their one answer; repeating tasks simply end.
  const std::vector<TaskQueue::Waiting> pending = tasks_.drop();
  // A client told the channel is closed may hand the port to another program at once. (Not when the
  // object goes: the handle lets go by itself then.)
  if (line_ && notify) line_->close();
  line_.reset();
  if (!notify) return;
  QMetaObject::invokeMethod(
      this,
      [this, pending, pendingResult, notifyClosed] {
        for (const TaskQueue::Waiting &p : pending)
          NotifyExchange(p.qid, p.address, p.function, QString(), pendingResult);
        if (notifyClosed) NotifyChangeConnected(false);
      },
      Qt::QueuedConnection);
}

void ComMasterObject::lineLost(const QString &error) {
  qCDebug(lcServer) << "channel" << settings_.comPort << "lost:" << error;
  closeChannel(true, mrCannotSend, false);
  notifyLater(false, error);
}

// Tasks

HRESULT ComMasterObject::addTask(std::int32_t QID, std::int32_t Period, OperationFactory make) {
  if (!line_) return Fail(E_FAIL, kChannelClosed);
  TaskQueue::Target target;
  target.address = std::uint8_t(settings_.deviceAddres);
  target.attempts = settings_.retries;
  target.answerTimeoutMs = settings_.answerDelay;
  if (auto refusal = tasks_.add(QID, Period, target, std::move(make)))
    return Fail(refusal->status, refusal->text);
  return S_OK;
}

std::uint64_t ComMasterObject::submit(const modbus::Request &request, bool front) {
  // Tasks exist only while the channel is open; the check keeps a stray timer harmless.
  if (!line_) return 0;
  return line_->submit(open_, request, front);
}

void ComMasterObject::cancel(std::uint64_t token) {
  if (line_) line_->cancel(token);
}

void ComMasterObject::lineFinished(std::uint64_t token, const modbus::Outcome &outcome) {
  tasks_.finished(token, outcome);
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

HRESULT ComMasterObject::ReadInputRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                       const QVariant &, std::int32_t DataCount) {
  if (HRESULT hr = checkRange("Количество данных", DataCount, 1, modbus::kMaxReadRegisters); hr < 0)
    return hr;
  if (!InAddressSpace(RegAddres, DataCount))
    return Fail(E_INVALIDARG,
                QStringLiteral("Регистры %1..+%2 выходят за пределы 0-65535").arg(RegAddres).arg(DataCount));
  return addTask(QID, Period, [=] { return MakeRead(modbus::kReadInputRegisters, RegAddres, DataCount); });
}

HRESULT ComMasterObject::ReadHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                      const QVariant &, std::int32_t DataCount) {
  if (HRESULT hr = checkRange("Количество данных", DataCount, 1, modbus::kMaxReadRegisters); hr < 0)
    return hr;
  if (!InAddressSpace(RegAddres, DataCount))
    return Fail(E_INVALIDARG,
                QStringLiteral("Регистры %1..+%2 выходят за пределы 0-65535").arg(RegAddres).arg(DataCount));
  return addTask(QID, Period, [=] { return MakeRead(modbus::kReadHoldingRegisters, RegAddres, DataCount); });
}

HRESULT ComMasterObject::WriteHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                       const QVariant &Value) {
  QString error;
  auto values = RegisterValues(Value, &error);
  if (!values) return Fail(E_INVALIDARG, error);
  if (!InAddressSpace(RegAddres, std::int64_t(values->size())))
    return Fail(E_INVALIDARG, QStringLiteral("Регистры от %1 выходят за пределы 0-65535").arg(RegAddres));
  return addTask(QID, Period, [=, v = *values] { return MakeWriteRegisters(RegAddres, v); });
}

HRESULT ComMasterObject::ReadInputBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                       std::int32_t DataCount) {
  if (HRESULT hr = checkRange("Количество данных", DataCount, 1, modbus::kMaxReadBits); hr < 0) return hr;
  if (!InAddressSpace(BinAddres, DataCount))
    return Fail(E_INVALIDARG,
                QStringLiteral("Входы %1..+%2 выходят за пределы 0-65535").arg(BinAddres).arg(DataCount));
  return addTask(QID, Period, [=] { return MakeRead(modbus::kReadDiscreteInputs, BinAddres, DataCount); });
}

HRESULT ComMasterObject::ReadHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                      std::int32_t DataCount) {
  if (HRESULT hr = checkRange("Количество данных", DataCount, 1, modbus::kMaxReadBits); hr < 0) return hr;
  if (!InAddressSpace(BinAddres, DataCount))
    return Fail(E_INVALIDARG,
                QStringLiteral("Выходы %1..+%2 выходят за пределы 0-65535").arg(BinAddres).arg(DataCount));
  return addTask(QID, Period, [=] { return MakeRead(modbus::kReadCoils, BinAddres, DataCount); });
}

HRESULT ComMasterObject::WriteHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                       const QVariant &Value) {
  QString error;
  auto values = CoilValues(Value, &error);
  if (!values) return Fail(E_INVALIDARG, error);
  if (!InAddressSpace(BinAddres, std::int64_t(values->size())))
    return Fail(E_INVALIDARG, QStringLiteral("Выходы от %1 выходят за пределы 0-65535").arg(BinAddres));
  return addTask(QID, Period, [=, v = *values] { return MakeWriteCoils(BinAddres, v); });
}

}  // namespace quornasrv
