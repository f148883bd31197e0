#pragma once

// The server object of one connection: its channel settings, its open line and its task queue.

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "LineService.h"
#include "MBComMasterObject.h"
#include "ModbusOps.h"
#include "TaskQueue.h"

namespace quornasrv {

// A client's channel settings, as its property writes left them.
struct ChannelSettings {
  QString comPort = QStringLiteral("COM1");
  std::int32_t comSpeed = 9600;
  QuornaSrv_TLB::TxLinkType linkType = QuornaSrv_TLB::ltRS232;
  QuornaSrv_TLB::TxMBMode mode = QuornaSrv_TLB::mmRTU;
  QuornaSrv_TLB::TxParity parity = QuornaSrv_TLB::paEven;
  std::int32_t interByte = 50;
  std::int32_t deviceAddres = 1;
  std::int32_t retries = 1;
  std::int32_t answerDelay = 500;
};

class ComMasterObject final : public QObject,
                              public QuornaSrv_TLB::TMBComMasterObject,
                              public LineClient,
                              private TaskLine {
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
  HRESULT Get_ComPort(QString &Value) override;
  HRESULT Set_ComPort(const QString &Value) override;
  HRESULT Get_ComSpeed(std::int32_t &Value) override;
  HRESULT Set_ComSpeed(std::int32_t Value) override;
  HRESULT Get_Connected(bool &Value) override;
  HRESULT Set_Connected(bool Value) override;
  HRESULT Get_LinkType(QuornaSrv_TLB::TxLinkType &Value) override;
  HRESULT Set_LinkType(QuornaSrv_TLB::TxLinkType Value) override;
  HRESULT Get_Mode(QuornaSrv_TLB::TxMBMode &Value) override;
  HRESULT Set_Mode(QuornaSrv_TLB::TxMBMode Value) override;
  HRESULT Get_Parity(QuornaSrv_TLB::TxParity &Value) override;
  HRESULT Set_Parity(QuornaSrv_TLB::TxParity Value) override;
  HRESULT FreeAllTasks() override;
  HRESULT FreeTask(std::int32_t QID) override;
  HRESULT Get_DeviceAddres(std::int32_t &Value) override;
  HRESULT Set_DeviceAddres(std::int32_t Value) override;
  HRESULT Get_Retries(std::int32_t &Value) override;
  HRESULT Set_Retries(std::int32_t Value) override;
  HRESULT Get_AnswerDelay(std::int32_t &Value) override;
  HRESULT Set_AnswerDelay(std::int32_t Value) override;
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
  HRESULT Get_InterByte(std::int32_t &Value) override;
  HRESULT Set_InterByte(std::int32_t Value) override;
  HRESULT ReadStatus(std::int32_t QID, std::int32_t Period) override;

  // LineClient
  void lineFinished(std::uint64_t token, const modbus::Outcome &outcome) override;
  void lineLost(const QString &error) override;

 private:
  using OperationFactory = TaskQueue::OperationFactory;

  // TaskLine: the open channel's line, with the settings it was opened with.
  std::uint64_t submit(const modbus::Request &request, bool front) override;
  void cancel(std::uint64_t token) override;

  HRESULT addTask(std::int32_t QID, std::int32_t Period, OperationFactory make);
  HRESULT checkRange(const char *name, std::int32_t value, std::int32_t lo, std::int32_t hi);
  // notify: the requests still waiting get their answer; notifyClosed: then OnChangeConnected(false).
  void closeChannel(bool notify, std::uint32_t pendingResult, bool notifyClosed = true);
  void notifyLater(bool connected, const QString &reason = {});
  modbus::LineSettings lineSettingsOf(const ChannelSettings &s,
                                      const platform::serialcomm::PortEntry &port) const;

  LineService &lines_;
  ChannelSettings settings_;
  modbus::LineSettings open_;  // the settings the channel was opened with
  std::unique_ptr<LineHandle> line_;
  TaskQueue tasks_;
};

}  // namespace quornasrv
