#pragma once

// The server object of one connection: its channel settings, its open line and its task queue.

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "Frames.h"
#include "LineService.h"
#include "MBComMasterObject.h"
#include "ModbusOps.h"
#include "TaskQueue.h"

namespace quornasrv {

// The settings a client writes as integers, one row each: the property (its slots in the slot list), its
// type, the member of ChannelSettings that keeps it, its value before any write, the values it takes and its
// name in a refusal. Each row makes the property's read and write; the slot list's types must match.
#define LINTARO_SRV_SETTINGS(S)                                                                   \
  S(ComSpeed, std::int32_t, comSpeed, 9600, 50, 4000000, "Скорость")                              \
  S(LinkType, QuornaSrv_TLB::TxLinkType, linkType, QuornaSrv_TLB::ltRS232, QuornaSrv_TLB::ltNone, \
    QuornaSrv_TLB::ltRS485, "Тип канала")                                                         \
  S(Mode, QuornaSrv_TLB::TxMBMode, mode, QuornaSrv_TLB::mmRTU, QuornaSrv_TLB::mmRTU,              \
    QuornaSrv_TLB::mmRTUTwoStopBits, "Режим")                                                     \
  S(Parity, QuornaSrv_TLB::TxParity, parity, QuornaSrv_TLB::paEven, QuornaSrv_TLB::paEven,        \
    QuornaSrv_TLB::paNone, "Контроль четности")                                                   \
  S(DeviceAddres, std::int32_t, deviceAddres, 1, 0, 255, "Адрес прибора")                         \
  S(Retries, std::int32_t, retries, 1, 1, 100, "Кол-во попыток")                                  \
  S(AnswerDelay, std::int32_t, answerDelay, 500, 0, 32767, "Задержка ответа")                     \
  S(InterByte, std::int32_t, interByte, 50, 0, 32767, "Межбайтовый интервал")

// A client's channel settings, as its property writes left them.
#define LINTARO_SRV_MEMBER(Name, Type, member, initial, lo, hi, text) Type member = initial;
struct ChannelSettings {
  QString comPort = QStringLiteral("COM1");
  LINTARO_SRV_SETTINGS(LINTARO_SRV_MEMBER)
};
#undef LINTARO_SRV_MEMBER

#define LINTARO_SRV_PROPERTY(Name, Type, member, initial, lo, hi, text) \
  HRESULT Get_##Name(Type &Value) override;                             \
  HRESULT Set_##Name(Type Value) override;
class ComMasterObject final : public QObject, public QuornaSrv_TLB::TMBComMasterObject {
  Q_OBJECT
 public:
  using HRESULT = platform::ole::HRESULT;

  explicit ComMasterObject(LineService &lines, QObject *parent = nullptr);
  ~ComMasterObject() override;

  // Drops every task and closes the channel without notifying anyone (the client is gone).
  void release();
  int taskCount() const { return tasks_.count(); }
  // An open channel or a task: the client depends on this object.
  bool busy() const { return line_ != nullptr || !tasks_.empty(); }

  // What this server serves; every other slot (Exchange, the archives, ResetDeviceCOMOption,
  // OptimalUseFunction, AdjustToWord) keeps the base's "not supported".
  LINTARO_SRV_SETTINGS(LINTARO_SRV_PROPERTY)
  HRESULT Get_ComPort(QString &Value) override;
  HRESULT Set_ComPort(const QString &Value) override;
  HRESULT Get_Connected(bool &Value) override;
  HRESULT Set_Connected(bool Value) override;
  HRESULT FreeAllTasks() override;
  HRESULT FreeTask(std::int32_t QID) override;
  HRESULT ReadInputRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                        const QVariant &DataType, std::int32_t DataCount) override;
  HRESULT ReadHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                       const QVariant &DataType, std::int32_t DataCount) override;
  HRESULT WriteHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                        const QVariant &Value) override;
  HRESULT GetDeviceName(std::int32_t QID) override;
  HRESULT TestDevice(std::int32_t QID) override;
  HRESULT ReadInputBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                        std::int32_t DataCount) override;
  HRESULT ReadHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                       std::int32_t DataCount) override;
  HRESULT WriteHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                        const QVariant &Value) override;
  HRESULT ReadStatus(std::int32_t QID, std::int32_t Period) override;

 private:
  using OperationFactory = TaskQueue::OperationFactory;

  // The line failed or vanished under the channel.
  void lineLost(const QString &error);
  HRESULT addTask(std::int32_t QID, std::int32_t Period, OperationFactory make);
  // A read of the slot's function; the request builder's refusal, in the client's words, is the error.
  HRESULT addRead(QuornaSrv_TLB::Slot slot, const char *items, std::int32_t QID, std::int32_t Period,
                  std::int32_t address, std::int32_t count);
  // Fails with the refusal of a request of `count` items (Регистры, Входы, Выходы) from `start`.
  HRESULT refuse(const modbus::PduOrError &request, const char *items, std::int32_t start,
                 std::int64_t count);
  HRESULT checkRange(const char *name, std::int32_t value, std::int32_t lo, std::int32_t hi);
  // notify: the requests still waiting get their answer; notifyClosed: then OnChangeConnected(false).
  void closeChannel(bool notify, std::uint32_t pendingResult, bool notifyClosed = true);
  void notifyLater(bool connected, const QString &reason = {});
  modbus::LineSettings lineSettingsOf(const ChannelSettings &s,
                                      const platform::serialcomm::PortEntry &port) const;

  LineService &lines_;
  ChannelSettings settings_;
  TaskQueue tasks_;
  std::unique_ptr<LineHandle> line_;  // the open channel; the tasks run on it
};
#undef LINTARO_SRV_PROPERTY

}  // namespace quornasrv
