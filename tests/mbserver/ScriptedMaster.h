/*
 * Each override of the scripted object ends in one private recorder, which stores the slot and
 * arguments, runs the optional hook and then returns the preset status. Property reads first fill
 * their output with a fixed value, then go the same way. The wrapper at the end sits in front of
 * such an object, notes the arguments of a call by slot number and passes the call on. Both keep
 * just the latest call, so a test sets status and hook beforehand and checks the record before
 * calling again.
 */
#pragma once

// A server object that records what it was asked and answers fixed values, for the component tests.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>
#include <memory>

#include "MBComMasterDisp.h"

namespace testing {

using namespace QuornaSrv_TLB;
using platform::ole::HRESULT;

class ScriptedMaster : public TMBComMasterObject {
 public:
  // The values property reads give.
  static inline const QString kComPort = QStringLiteral("COM7");
  // These five numbers differ from one another, so a read routed to the wrong one of these
  // properties gives a wrong value.
  static constexpr std::int32_t kComSpeed = 19200;
  static constexpr std::int32_t kDeviceAddres = 247;
  static constexpr std::int32_t kRetries = 3;
  static constexpr std::int32_t kAnswerDelay = 1500;
  static constexpr std::int32_t kInterByte = 50;

  // Stays 0 until the first call; use calls to tell whether anything was called.
  int slot = 0;
  // In the order of the method's parameters; empty after a property read.
  QVariantList args;
  // Nothing here resets it, so a test that reuses the object compares it with an earlier count.
  int calls = 0;
  // Holds for all later calls until changed. A failure code does not stop the recording.
  HRESULT status = platform::ole::S_OK;
  // Used only when status is a failure; with S_OK it is ignored.
  QString failText;
  // Runs inside every call, after it is recorded.
  std::function<void(ScriptedMaster &, int slot)> during;

  using TMBComMasterObject::Notify;
  using TMBComMasterObject::NotifyChangeConnected;
  using TMBComMasterObject::NotifyExchange;

  // Writes are recorded but not stored: after Set_ComPort("COM9") this still gives COM7.
  HRESULT Get_ComPort(QString &v) override { return Set(v, kComPort, slotGetComPort); }
  HRESULT Set_ComPort(const QString &v) override { return Rec(slotSetComPort, {v}); }
  HRESULT Get_ComSpeed(std::int32_t &v) override { return Set(v, kComSpeed, slotGetComSpeed); }
  // The braces build a list of one element: 19200 is recorded as args[0], not taken as a list
  // size.
  HRESULT Set_ComSpeed(std::int32_t v) override { return Rec(slotSetComSpeed, {v}); }
  HRESULT Get_Connected(bool &v) override { return Set(v, true, slotGetConnected); }
  HRESULT Set_Connected(bool v) override { return Rec(slotSetConnected, {v}); }
  HRESULT Get_LinkType(TxLinkType &v) override { return Set(v, ltRS485, slotGetLinkType); }
  // Enums are recorded as plain int, so a test compares args[0] with int(value).
  HRESULT Set_LinkType(TxLinkType v) override { return Rec(slotSetLinkType, {int(v)}); }
  HRESULT Get_Mode(TxMBMode &v) override { return Set(v, static_cast<TxMBMode>(3), slotGetMode); }
  HRESULT Set_Mode(TxMBMode v) override { return Rec(slotSetMode, {int(v)}); }
  HRESULT Get_Parity(TxParity &v) override { return Set(v, paNone, slotGetParity); }
  HRESULT Set_Parity(TxParity v) override { return Rec(slotSetParity, {int(v)}); }
  HRESULT Exchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, std::int32_t Retries,
                   std::int32_t Period, std::int32_t Before, const QVariant &Value) override {
    // Seven entries, QID at 0 and Value at 6. A Value that itself holds a list stays one entry.
    return Rec(slotExchange, {QID, MBAddr, FunNumber, Retries, Period, Before, Value});
  }
  HRESULT FreeAllTasks() override { return Rec(slotFreeAllTasks, {}); }
  HRESULT FreeTask(std::int32_t QID) override { return Rec(slotFreeTask, {QID}); }
  HRESULT Get_DeviceAddres(std::int32_t &v) override { return Set(v, kDeviceAddres, slotGetDeviceAddres); }
  HRESULT Set_DeviceAddres(std::int32_t v) override { return Rec(slotSetDeviceAddres, {v}); }
  HRESULT Get_Retries(std::int32_t &v) override { return Set(v, kRetries, slotGetRetries); }
  HRESULT Set_Retries(std::int32_t v) override { return Rec(slotSetRetries, {v}); }
  HRESULT Get_AnswerDelay(std::int32_t &v) override { return Set(v, kAnswerDelay, slotGetAnswerDelay); }
  HRESULT Set_AnswerDelay(std::int32_t v) override { return Rec(slotSetAnswerDelay, {v}); }
  HRESULT ReadInputRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                        const QVariant &DataType, std::int32_t DataCount) override {
    return Rec(slotReadInputRegs, {QID, Period, RegAddres, DataType, DataCount});
  }
  HRESULT ReadHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                       const QVariant &DataType, std::int32_t DataCount) override {
    return Rec(slotReadHoldRegs, {QID, Period, RegAddres, DataType, DataCount});
  }
  HRESULT WriteHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                        const QVariant &Value) override {
    return Rec(slotWriteHoldRegs, {QID, Period, RegAddres, Value});
  }
  HRESULT GetDeviceName(std::int32_t QID) override { return Rec(slotGetDeviceName, {QID}); }
  HRESULT TestDevice(std::int32_t QID) override { return Rec(slotTestDevice, {QID}); }
  HRESULT ReadInputBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                        std::int32_t DataCount) override {
    return Rec(slotReadInputBins, {QID, Period, BinAddres, DataCount});
  }
  HRESULT ReadHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                       std::int32_t DataCount) override {
    return Rec(slotReadHoldBins, {QID, Period, BinAddres, DataCount});
  }
  HRESULT WriteHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                        const QVariant &Value) override {
    return Rec(slotWriteHoldBins, {QID, Period, BinAddres, Value});
  }
  HRESULT Get_OptimalUseFunction(bool &v) override { return Set(v, true, slotGetOptimalUseFunction); }
  HRESULT Set_OptimalUseFunction(bool v) override { return Rec(slotSetOptimalUseFunction, {v}); }
  HRESULT ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year,
                       std::int32_t Month, std::int32_t Day, std::int32_t Hour, std::int32_t Min,
                       std::int32_t Sek, const QVariant &DataType) override {
    return Rec(slotReadTimeArch, {QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek, DataType});
  }
  HRESULT ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index,
                        const QVariant &DataType) override {
    return Rec(slotReadIndexArch, {QID, ArchNum, ArchCount, Index, DataType});
  }
  HRESULT ResetDeviceCOMOption(std::int32_t QID) override { return Rec(slotResetDeviceCOMOption, {QID}); }
  HRESULT Get_AdjustToWord(bool &v) override { return Set(v, true, slotGetAdjustToWord); }
  HRESULT Set_AdjustToWord(bool v) override { return Rec(slotSetAdjustToWord, {v}); }
  HRESULT Get_InterByte(std::int32_t &v) override { return Set(v, kInterByte, slotGetInterByte); }
  HRESULT Set_InterByte(std::int32_t v) override { return Rec(slotSetInterByte, {v}); }
  HRESULT ReadStatus(std::int32_t QID, std::int32_t Period) override {
    return Rec(slotReadStatus, {QID, Period});
  }

 private:
  // The order matters: the call is recorded before the hook runs, so the hook sees its own slot
  // and args. Status and failText are read after it, so the hook can decide how this very call
  // ends. A hook that calls the same object again overwrites the record and enters itself again,
  // so it must check the slot or stop by itself.
  HRESULT Rec(int s, const QVariantList &a) {
    slot = s;
    args = a;
    ++calls;
    if (during) during(*this, s);
    // A failure without text returns the bare code.
    if (platform::ole::Failed(status) && !failText.isEmpty()) return Fail(status, failText);
    return status;
  }
  template <class T, class V>
  HRESULT Set(T &out, V value, int s) {
    // Assigned before recording, so the output is filled even when the call then returns a
    // failure.
    out = value;
    return Rec(s, {});
  }
};

// Offers only the late-bound face of another object, as a server in another process does.
class LateBound : public platform::ole::IDispatchObject {
 public:
  // With offersInterface false, Supports denies every interface, even those inner has, while
  // Invoke still works. Inner must not be null: it is used unchecked.
  explicit LateBound(std::shared_ptr<platform::ole::IDispatchObject> inner, bool offersInterface = true)
      : inner_(std::move(inner)), offers_(offersInterface) {}
  bool Supports(const QUuid &iid) const override { return offers_ && inner_->Supports(iid); }
  HRESULT Invoke(int slot, const QVariantList &a, QVariant *result) override {
    // Copied before forwarding, so the arguments remain to be checked even if inner fails the
    // call.
    lastArgs = a;
    return inner_->Invoke(slot, a, result);
  }
  // Inner gets the sink itself, so its events do not pass through this wrapper.
  void Advise(platform::ole::IEventSink *sink) override { inner_->Advise(sink); }
  void Unadvise(platform::ole::IEventSink *sink) override { inner_->Unadvise(sink); }

  QVariantList lastArgs;  // exactly what crossed the late-bound boundary

 private:
  // Shared, so a test can keep its own pointer to inner and compare its record with lastArgs.
  std::shared_ptr<platform::ole::IDispatchObject> inner_;
  bool offers_;
};

}  // namespace testing
