#pragma once

// The late-bound side of the dual IMBComMaster interface.
//
// TMBComMasterObject is the base of every server object: Invoke(slot, args) checks and unpacks the arguments
// and calls the typed operation. TMBComMasterDispProxy is its exact inverse for the client: each typed
// operation becomes an Invoke on a held late-bound object. Both use one signature table, so the two sides
// cannot disagree on a slot's arguments.

#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <vector>

#include "OleTypes.h"
#include "QuornaSrv_TLB.h"

namespace QuornaSrv_TLB {

// What one argument or result of a slot is.
enum class ArgKind { Int32, Bool, Text, Variant };

struct SlotSignature {
  const char *name = "";      // the operation's name, "Get_ComPort", "GetDeviceName", ...
  std::vector<ArgKind> args;  // the arguments in order
  bool hasResult = false;     // a property read: *result carries the value
  ArgKind result = ArgKind::Variant;
};

// The signature of a slot 1..kSlotCount; nullptr for any other number.
const SlotSignature *SignatureOf(int slot);

// Checks one value against a kind and brings it to that kind's canonical type (int, bool, QString).
// False when the value cannot stand for the kind (a text for an integer, an integer out of the 32-bit range).
bool CoerceArg(ArgKind kind, const QVariant &in, QVariant *out);

// The text of the last failure an object or proxy reported, for the caller's error message.
class IErrorText {
 public:
  virtual ~IErrorText() = default;
  // Returns the text of the last failure and forgets it; empty when none was given.
  virtual QString TakeErrorText() = 0;
};

// The server side. Every operation fails with E_NOTIMPL until a subclass overrides it.
class TMBComMasterObject : public IMBComMaster, public IErrorText {
 public:
  TMBComMasterObject() = default;
  TMBComMasterObject(const TMBComMasterObject &) = delete;
  TMBComMasterObject &operator=(const TMBComMasterObject &) = delete;
  ~TMBComMasterObject() override;

  // IDispatchObject
  bool Supports(const QUuid &iid) const override;
  HRESULT Invoke(int slot, const QVariantList &args, QVariant *result) override;
  void Advise(platform::ole::IEventSink *sink) override;
  void Unadvise(platform::ole::IEventSink *sink) override;

  // IErrorText
  QString TakeErrorText() override;

  // IMBComMaster
  HRESULT Get_ComPort(QString &Value) override;
  HRESULT Set_ComPort(const QString &Value) override;
  HRESULT Get_ComSpeed(std::int32_t &Value) override;
  HRESULT Set_ComSpeed(std::int32_t Value) override;
  HRESULT Get_Connected(bool &Value) override;
  HRESULT Set_Connected(bool Value) override;
  HRESULT Get_LinkType(TxLinkType &Value) override;
  HRESULT Set_LinkType(TxLinkType Value) override;
  HRESULT Get_Mode(TxMBMode &Value) override;
  HRESULT Set_Mode(TxMBMode Value) override;
  HRESULT Get_Parity(TxParity &Value) override;
  HRESULT Set_Parity(TxParity Value) override;
  HRESULT Exchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, std::int32_t Retries,
                   std::int32_t Period, std::int32_t Before, const QVariant &Value) override;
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
  HRESULT Get_OptimalUseFunction(bool &Value) override;
  HRESULT Set_OptimalUseFunction(bool Value) override;
  HRESULT ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year,
                       std::int32_t Month, std::int32_t Day, std::int32_t Hour, std::int32_t Min,
                       std::int32_t Sek, const QVariant &DataType) override;
  HRESULT ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index,
                        const QVariant &DataType) override;
  HRESULT ResetDeviceCOMOption(std::int32_t QID) override;
  HRESULT Get_AdjustToWord(bool &Value) override;
  HRESULT Set_AdjustToWord(bool Value) override;
  HRESULT Get_InterByte(std::int32_t &Value) override;
  HRESULT Set_InterByte(std::int32_t Value) override;
  HRESULT ReadStatus(std::int32_t QID, std::int32_t Period) override;

  // How many sinks are attached.
  int SinkCount() const { return static_cast<int>(sinks_.size()); }

 protected:
  // Records why an operation fails and returns its status: `return Fail(E_INVALIDARG, "...");`.
  HRESULT Fail(HRESULT status, const QString &text);

  // Hands a notification to every attached sink. A sink may detach itself or others meanwhile,
  // and the object may even be released by a sink: the loop notices and stops.
  void Notify(int dispId, const QVariantList &params);
  void NotifyChangeConnected(bool Connected);
  void NotifyExchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, const QVariant &Value,
                      std::uint32_t Result);

 private:
  HRESULT NotImplemented(const char *name);
  HRESULT Dispatch(int slot, const QVariantList &a, QVariant *result);

  std::vector<platform::ole::IEventSink *> sinks_;
  QString errorText_;
  bool *alive_ = nullptr;  // set while Notify runs, cleared by the destructor
};

// The client side over a late-bound object: the typed operations marshalled to Invoke.
class TMBComMasterDispProxy : public IMBComMaster, public IErrorText {
 public:
  explicit TMBComMasterDispProxy(platform::ole::DispatchPtr disp);

  const platform::ole::DispatchPtr &Dispatch() const { return disp_; }

  // IDispatchObject, forwarded
  bool Supports(const QUuid &iid) const override;
  HRESULT Invoke(int slot, const QVariantList &args, QVariant *result) override;
  void Advise(platform::ole::IEventSink *sink) override;
  void Unadvise(platform::ole::IEventSink *sink) override;

  // IErrorText
  QString TakeErrorText() override;

  // IMBComMaster
  HRESULT Get_ComPort(QString &Value) override;
  HRESULT Set_ComPort(const QString &Value) override;
  HRESULT Get_ComSpeed(std::int32_t &Value) override;
  HRESULT Set_ComSpeed(std::int32_t Value) override;
  HRESULT Get_Connected(bool &Value) override;
  HRESULT Set_Connected(bool Value) override;
  HRESULT Get_LinkType(TxLinkType &Value) override;
  HRESULT Set_LinkType(TxLinkType Value) override;
  HRESULT Get_Mode(TxMBMode &Value) override;
  HRESULT Set_Mode(TxMBMode Value) override;
  HRESULT Get_Parity(TxParity &Value) override;
  HRESULT Set_Parity(TxParity Value) override;
  HRESULT Exchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, std::int32_t Retries,
                   std::int32_t Period, std::int32_t Before, const QVariant &Value) override;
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
  HRESULT Get_OptimalUseFunction(bool &Value) override;
  HRESULT Set_OptimalUseFunction(bool Value) override;
  HRESULT ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year,
                       std::int32_t Month, std::int32_t Day, std::int32_t Hour, std::int32_t Min,
                       std::int32_t Sek, const QVariant &DataType) override;
  HRESULT ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index,
                        const QVariant &DataType) override;
  HRESULT ResetDeviceCOMOption(std::int32_t QID) override;
  HRESULT Get_AdjustToWord(bool &Value) override;
  HRESULT Set_AdjustToWord(bool Value) override;
  HRESULT Get_InterByte(std::int32_t &Value) override;
  HRESULT Set_InterByte(std::int32_t Value) override;
  HRESULT ReadStatus(std::int32_t QID, std::int32_t Period) override;

 private:
  // Calls a slot; for a property read, checks and converts the returned value into *value.
  HRESULT Call(int slot, const QVariantList &args, QVariant *value = nullptr);
  HRESULT GetInt(int slot, std::int32_t &out);
  HRESULT GetBool(int slot, bool &out);

  platform::ole::DispatchPtr disp_;
  QString errorText_;
};

}  // namespace QuornaSrv_TLB
