/*
 * Defines the shared vocabulary between the Modbus server and its clients: ids to find the server
 * and its interfaces, value types, result codes, and the abstract interface itself. Calls go out
 * through IMBComMaster and report at once only a status; the outcome of a request comes back later
 * as a notification, matched by QID and carrying a TxMBResult. The numbering is part of the
 * contract, so slots, dispatch numbers and enumerator values must stay equal on both sides.
 */
#pragma once

// The Modbus server's contract: identities, enumerations, the IMBComMaster interface in slot order
// and the notification dispatch numbers.

#include <QString>
#include <QUuid>
#include <QVariant>
#include <cstdint>

#include "OleTypes.h"

namespace QuornaSrv_TLB {

using platform::ole::HRESULT;

// Identifies the server object to create. InitServerData passes it together with the two interface
// ids below.
inline constexpr QUuid CLASS_MBComMaster{0xC27BF2DD, 0xA2F2, 0x4BBC, 0xAA, 0x25, 0xAB,
                                         0x47,       0x99,   0x44,   0xCF, 0x90};
// Connect asks the server object for this id and refuses the object if it is not supported.
inline constexpr QUuid IID_IMBComMaster{0x722B4201, 0x33FD, 0x4071, 0x8B, 0x86, 0xEC,
                                        0x10,       0xA0,   0x84,   0x74, 0x48};
// Names the notification interface, which runs from server to client; the DISPID constants number
// its members.
inline constexpr QUuid DIID_IMBComMasterEvents{0x964CB064, 0x2D03, 0x458E, 0xB1, 0xEC, 0x72,
                                               0xF9,       0x54,   0xB9,   0x57, 0x83};

// The version this server's registration announces.
inline constexpr int kServerMajorVersion = 1;
inline constexpr int kServerMinorVersion = 3;

// The fixed underlying type keeps these values 32-bit signed, which ltNone needs for its -1.
enum TxLinkType : std::int32_t { ltNone = -1, ltRS232 = 0, ltRS485 = 1 };
enum TxMBMode : std::int32_t { mmRTU = 0 };
enum TxParity : std::int32_t { paEven = 0, paOdd = 1, paNone = 2 };
// The result codes carried by OnExchange.
enum TxMBResult : std::uint32_t {
  mrOk = 0,
  mrNoAnswer = 1,
  mrCrcError = 2,
  // Also produced on the client side: LinkLost reports it for each request still pending when the
  // link ends.
  mrCannotSend = 3,
  // The exception numbers do not follow one offset. Exceptions 3 to 8 map to the number plus 2, so
  // exception 6 gives 8, but exception 1 gives 4 and exception 2 gives 11. A conversion has to
  // treat those two separately.
  mrIllegalFunction = 4,  // exception 1
  mrIllegalValue = 5,     // exception 3
  mrDeviceFailure = 6,    // exception 4
  mrAcknowledge = 7,      // exception 5
  mrBusy = 8,             // exception 6
  mrNegativeAck = 9,      // exception 7
  mrMemoryParity = 10,    // exception 8
  mrIllegalAddress = 11,  // exception 2
  mrWrongAddress = 12,
  mrWrongFunction = 13,
  mrUnknown = 14,
  mrTypeError = 15,
  mrBadLength = 16,
  mrBadFloat = 17,
};

// Notification dispatch numbers on DIID_IMBComMasterEvents.
inline constexpr int DISPID_OnChangeConnected = 1;  // (Connected)
// InvokeEvent reads these parameters by position, 0 to 4, so a change of order must be made there
// too.
inline constexpr int DISPID_OnExchange = 2;         // (QID, MBAddr, FunNumber, Value, Result)

// Interface slots, 1-based, in declaration order.
enum Slot : int {
  // Only the first slot has an explicit value; the rest count up from it. An entry inserted in the
  // middle would shift all later numbers, so additions belong at the end.
  slotGetComPort = 1,
  slotSetComPort,
  slotGetComSpeed,
  slotSetComSpeed,
  slotGetConnected,
  slotSetConnected,
  slotGetLinkType,
  slotSetLinkType,
  slotGetMode,
  slotSetMode,
  slotGetParity,
  slotSetParity,
  // Slot 13. Requests and properties are interleaved from here on, so a slot's number says nothing
  // about its kind.
  slotExchange,
  slotFreeAllTasks,
  slotFreeTask,
  slotGetDeviceAddres,
  slotSetDeviceAddres,
  slotGetRetries,
  slotSetRetries,
  slotGetAnswerDelay,
  slotSetAnswerDelay,
  slotReadInputRegs,
  slotReadHoldRegs,
  slotWriteHoldRegs,
  slotGetDeviceName,
  slotTestDevice,
  slotReadInputBins,
  slotReadHoldBins,
  slotWriteHoldBins,
  slotGetOptimalUseFunction,
  slotSetOptimalUseFunction,
  slotReadTimeArch,
  slotReadIndexArch,
  slotResetDeviceCOMOption,
  slotGetAdjustToWord,
  slotSetAdjustToWord,
  slotGetInterByte,
  slotSetInterByte,
  slotReadStatus,
  // Equals 39, the last slot, because counting starts at 1. It must be moved to the new last entry
  // when a slot is added.
  kSlotCount = slotReadStatus
};

// Each operation returns a status: negative is a failure, zero or positive success.
class IMBComMaster : public platform::ole::IDispatchObject {
 public:
  // Getters deliver through the reference parameter, since the return value is taken by the
  // status. The value means something only when the status is not negative.
  virtual HRESULT Get_ComPort(QString &Value) = 0;        // 1
  virtual HRESULT Set_ComPort(const QString &Value) = 0;  // 2
  virtual HRESULT Get_ComSpeed(std::int32_t &Value) = 0;  // 3
  virtual HRESULT Set_ComSpeed(std::int32_t Value) = 0;   // 4
  virtual HRESULT Get_Connected(bool &Value) = 0;         // 5
  virtual HRESULT Set_Connected(bool Value) = 0;          // 6
  virtual HRESULT Get_LinkType(TxLinkType &Value) = 0;    // 7
  virtual HRESULT Set_LinkType(TxLinkType Value) = 0;     // 8
  virtual HRESULT Get_Mode(TxMBMode &Value) = 0;          // 9
  virtual HRESULT Set_Mode(TxMBMode Value) = 0;           // 10
  virtual HRESULT Get_Parity(TxParity &Value) = 0;        // 11
  virtual HRESULT Set_Parity(TxParity Value) = 0;         // 12
  // The only request that carries its own device address. For the others TMBComMaster records the
  // address last set through Set_DeviceAddres.
  virtual HRESULT Exchange(std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber,
                           std::int32_t Retries, std::int32_t Period, std::int32_t Before,
                           const QVariant &Value) = 0;        // 13
  virtual HRESULT FreeAllTasks() = 0;                         // 14
  // Takes the same QID the request was started with. The component then forgets every record under
  // it, repeating or not.
  virtual HRESULT FreeTask(std::int32_t QID) = 0;             // 15
  virtual HRESULT Get_DeviceAddres(std::int32_t &Value) = 0;  // 16
  virtual HRESULT Set_DeviceAddres(std::int32_t Value) = 0;   // 17
  virtual HRESULT Get_Retries(std::int32_t &Value) = 0;       // 18
  virtual HRESULT Set_Retries(std::int32_t Value) = 0;        // 19
  virtual HRESULT Get_AnswerDelay(std::int32_t &Value) = 0;   // 20
  virtual HRESULT Set_AnswerDelay(std::int32_t Value) = 0;    // 21
  // Success here does not bring the data: the registers arrive with OnExchange under the same QID.
  // The component treats a period above 0 as a repeating request.
  virtual HRESULT ReadInputRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                const QVariant &DataType, std::int32_t DataCount) = 0;  // 22
  virtual HRESULT ReadHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                               const QVariant &DataType, std::int32_t DataCount) = 0;  // 23
  virtual HRESULT WriteHoldRegs(std::int32_t QID, std::int32_t Period, std::int32_t RegAddres,
                                const QVariant &Value) = 0;  // 24
  virtual HRESULT GetDeviceName(std::int32_t QID) = 0;       // 25
  virtual HRESULT TestDevice(std::int32_t QID) = 0;          // 26
  virtual HRESULT ReadInputBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                std::int32_t DataCount) = 0;  // 27
  virtual HRESULT ReadHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                               std::int32_t DataCount) = 0;  // 28
  virtual HRESULT WriteHoldBins(std::int32_t QID, std::int32_t Period, std::int32_t BinAddres,
                                const QVariant &Value) = 0;  // 29
  virtual HRESULT Get_OptimalUseFunction(bool &Value) = 0;   // 30
  virtual HRESULT Set_OptimalUseFunction(bool Value) = 0;    // 31
  // DataType is optional to callers of the component, which passes the variant from ParamNotFound
  // when it is left out, so an implementation must expect that value.
  virtual HRESULT ReadTimeArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                               std::int32_t Year, std::int32_t Month, std::int32_t Day, std::int32_t Hour,
                               std::int32_t Min, std::int32_t Sek, const QVariant &DataType) = 0;  // 32
  virtual HRESULT ReadIndexArch(std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount,
                                std::int32_t Index,
                                const QVariant &DataType) = 0;            // 33
  virtual HRESULT ResetDeviceCOMOption(std::int32_t QID) = 0;             // 34
  virtual HRESULT Get_AdjustToWord(bool &Value) = 0;                      // 35
  virtual HRESULT Set_AdjustToWord(bool Value) = 0;                       // 36
  virtual HRESULT Get_InterByte(std::int32_t &Value) = 0;                 // 37
  virtual HRESULT Set_InterByte(std::int32_t Value) = 0;                  // 38
  // Last in declaration order and thus slot 39, matching kSlotCount. The order of these methods
  // and of the Slot enumerators must change together.
  virtual HRESULT ReadStatus(std::int32_t QID, std::int32_t Period) = 0;  // 39
};

}  // namespace QuornaSrv_TLB
