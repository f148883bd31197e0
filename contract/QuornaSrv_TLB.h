#pragma once

// The Modbus server's contract: identities, enumerations, the IMBComMaster interface in slot order
// and the notification dispatch numbers.

#include <QString>
#include <QUuid>
#include <QVariant>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "OleTypes.h"

namespace QuornaSrv_TLB {

using platform::ole::HRESULT;

inline constexpr QUuid CLASS_MBComMaster{0xC27BF2DD, 0xA2F2, 0x4BBC, 0xAA, 0x25, 0xAB,
                                         0x47,       0x99,   0x44,   0xCF, 0x90};
inline constexpr QUuid IID_IMBComMaster{0x722B4201, 0x33FD, 0x4071, 0x8B, 0x86, 0xEC,
                                        0x10,       0xA0,   0x84,   0x74, 0x48};
inline constexpr QUuid DIID_IMBComMasterEvents{0x964CB064, 0x2D03, 0x458E, 0xB1, 0xEC, 0x72,
                                               0xF9,       0x54,   0xB9,   0x57, 0x83};

// The version this server's registration announces.
inline constexpr int kServerMajorVersion = 1;
inline constexpr int kServerMinorVersion = 3;

enum TxLinkType : std::int32_t { ltNone = -1, ltRS232 = 0, ltRS485 = 1 };
// RTU with one stop bit (what the window writes), or with two.
enum TxMBMode : std::int32_t { mmRTU = 0, mmRTUTwoStopBits = 1 };
enum TxParity : std::int32_t { paEven = 0, paOdd = 1, paNone = 2 };
// The result codes carried by OnExchange.
enum TxMBResult : std::uint32_t {
  mrOk = 0,
  mrNoAnswer = 1,
  mrCrcError = 2,
  mrCannotSend = 3,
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
// (Connected), and from a server that gives one, a closed channel's reason text after it.
inline constexpr int DISPID_OnChangeConnected = 1;
inline constexpr int DISPID_OnExchange = 2;  // (QID, MBAddr, FunNumber, Value, Result)

// IMBComMaster, written once. Each entry is a slot (or, for a property, its read and then its write),
// in interface order, with its wire number; every use below and in the server base, the client proxy, the
// client component and the tests expands this list.
//   P(n, Name, Type, In)             property: Get_Name(Type &) in slot n, Set_Name(In) in slot n + 1
//   M(n, Name, Fn, (params), (args)) operation; Fn is the function code of the request it queues, as its
//                                    OnExchange reports it before an answer: kNoTask when it queues
//                                    nothing, kOwnFunction when its FunNumber argument names it
//   D(n, Name, Fn, (params), (args)) operation with a trailing `const QVariant &DataType`, which the client
//                                    component may leave out
#define LINTARO_IMBCOMMASTER_SLOTS(P, M, D)                                                                 \
  P(1, ComPort, QString, const QString &)                                                                   \
  P(3, ComSpeed, std::int32_t, std::int32_t)                                                                \
  P(5, Connected, bool, bool)                                                                               \
  P(7, LinkType, TxLinkType, TxLinkType)                                                                    \
  P(9, Mode, TxMBMode, TxMBMode)                                                                            \
  P(11, Parity, TxParity, TxParity)                                                                         \
  M(13, Exchange, kOwnFunction,                                                                             \
    (std::int32_t QID, std::int32_t MBAddr, std::int32_t FunNumber, std::int32_t Retries,                   \
     std::int32_t Period, std::int32_t Before, const QVariant &Value),                                      \
    (QID, MBAddr, FunNumber, Retries, Period, Before, Value))                                               \
  M(14, FreeAllTasks, kNoTask, (), ())                                                                      \
  M(15, FreeTask, kNoTask, (std::int32_t QID), (QID))                                                       \
  P(16, DeviceAddres, std::int32_t, std::int32_t)                                                           \
  P(18, Retries, std::int32_t, std::int32_t)                                                                \
  P(20, AnswerDelay, std::int32_t, std::int32_t)                                                            \
  M(22, ReadInputRegs, 0x04,                                                                                \
    (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,               \
     std::int32_t DataCount),                                                                               \
    (QID, Period, RegAddres, DataType, DataCount))                                                          \
  M(23, ReadHoldRegs, 0x03,                                                                                 \
    (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &DataType,               \
     std::int32_t DataCount),                                                                               \
    (QID, Period, RegAddres, DataType, DataCount))                                                          \
  M(24, WriteHoldRegs, 0x10,                                                                                \
    (std::int32_t QID, std::int32_t Period, std::int32_t RegAddres, const QVariant &Value),                 \
    (QID, Period, RegAddres, Value))                                                                        \
  M(25, GetDeviceName, 0x2B, (std::int32_t QID), (QID))                                                     \
  M(26, TestDevice, 0, (std::int32_t QID), (QID))                                                           \
  M(27, ReadInputBins, 0x02,                                                                                \
    (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount),                \
    (QID, Period, BinAddres, DataCount))                                                                    \
  M(28, ReadHoldBins, 0x01,                                                                                 \
    (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, std::int32_t DataCount),                \
    (QID, Period, BinAddres, DataCount))                                                                    \
  M(29, WriteHoldBins, 0x0F,                                                                                \
    (std::int32_t QID, std::int32_t Period, std::int32_t BinAddres, const QVariant &Value),                 \
    (QID, Period, BinAddres, Value))                                                                        \
  P(30, OptimalUseFunction, bool, bool)                                                                     \
  D(32, ReadTimeArch, 0,                                                                                    \
    (std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Year, std::int32_t Month, \
     std::int32_t Day, std::int32_t Hour, std::int32_t Min, std::int32_t Sek),                              \
    (QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek))                                            \
  D(33, ReadIndexArch, 0,                                                                                   \
    (std::int32_t QID, std::int32_t ArchNum, std::int32_t ArchCount, std::int32_t Index),                   \
    (QID, ArchNum, ArchCount, Index))                                                                       \
  M(34, ResetDeviceCOMOption, 0, (std::int32_t QID), (QID))                                                 \
  P(35, AdjustToWord, bool, bool)                                                                           \
  P(37, InterByte, std::int32_t, std::int32_t)                                                              \
  M(39, ReadStatus, 0, (std::int32_t QID, std::int32_t Period), (QID, Period))

// The function column's values besides a function code.
inline constexpr int kNoTask = -1;
inline constexpr int kOwnFunction = -2;

// Helpers for the list's users: a D entry's full parameter and argument lists.
#define LINTARO_MB_UNPAREN(...) __VA_ARGS__
#define LINTARO_MB_DATATYPE_PARAMS(Params) (LINTARO_MB_UNPAREN Params, const QVariant &DataType)
#define LINTARO_MB_DATATYPE_ARGS(Args) (LINTARO_MB_UNPAREN Args, DataType)

// Interface slots, 1-based, in declaration order.
#define LINTARO_MB_SLOT_P(n, Name, Type, In) slotGet##Name, slotSet##Name,
#define LINTARO_MB_SLOT_M(n, Name, Fn, Params, Args) slot##Name,
enum Slot : int {
  kNoSlot = 0,
  LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_SLOT_P, LINTARO_MB_SLOT_M, LINTARO_MB_SLOT_M)
};
#undef LINTARO_MB_SLOT_P
#undef LINTARO_MB_SLOT_M

#define LINTARO_MB_COUNT_P(...) +2
#define LINTARO_MB_COUNT_M(...) +1
inline constexpr int kSlotCount =
    0 LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_COUNT_P, LINTARO_MB_COUNT_M, LINTARO_MB_COUNT_M);
#undef LINTARO_MB_COUNT_P
#undef LINTARO_MB_COUNT_M

// A client and a server agree on the slot numbers only: an entry moved, added or dropped in the list
// would move every slot after it on the wire.
#define LINTARO_MB_PIN_P(n, Name, Type, In) \
  static_assert(slotGet##Name == (n) && slotSet##Name == (n) + 1, "slot of " #Name " moved");
#define LINTARO_MB_PIN_M(n, Name, Fn, Params, Args) \
  static_assert(slot##Name == (n), "slot of " #Name " moved");
LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_PIN_P, LINTARO_MB_PIN_M, LINTARO_MB_PIN_M)
#undef LINTARO_MB_PIN_P
#undef LINTARO_MB_PIN_M
static_assert(kSlotCount == 39 && slotReadStatus == kSlotCount, "IMBComMaster has 39 slots");

// The function column of a slot: kNoTask for a property.
#define LINTARO_MB_FN_P(n, Name, Type, In)
#define LINTARO_MB_FN_M(n, Name, Fn, Params, Args) \
  case slot##Name:                                 \
    return Fn;
constexpr int RequestFunction(int slot) {
  switch (slot) {
    LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_FN_P, LINTARO_MB_FN_M, LINTARO_MB_FN_M)
    default:
      return kNoTask;
  }
}
#undef LINTARO_MB_FN_P
#undef LINTARO_MB_FN_M

namespace detail {
// The position of the parameter called `name` in a parameter list as the slot list spells it, or -1.
constexpr int ParamIndex(std::string_view params, std::string_view name) {
  int index = 0;
  std::size_t begin = 1;  // after the opening parenthesis
  for (std::size_t i = begin; i < params.size(); ++i) {
    if (params[i] != ',' && params[i] != ')') continue;
    std::string_view param = params.substr(begin, i - begin);
    while (!param.empty() && param.back() == ' ') param.remove_suffix(1);
    const std::size_t space = param.find_last_of(" &");
    if (!param.empty() && param.substr(space == std::string_view::npos ? 0 : space + 1) == name) return index;
    ++index;
    begin = i + 1;
  }
  return -1;
}
}  // namespace detail

// The position of an operation's argument by its name in the slot list ("Period", "FunNumber"), or -1.
#define LINTARO_MB_ARG_P(n, Name, Type, In)
#define LINTARO_MB_ARG_M(n, Name, Fn, Params, Args) \
  case slot##Name:                                  \
    return detail::ParamIndex(#Params, name);
constexpr int ArgIndex(int slot, std::string_view name) {
  switch (slot) {
    LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_ARG_P, LINTARO_MB_ARG_M, LINTARO_MB_ARG_M)
    default:
      return -1;
  }
}
#undef LINTARO_MB_ARG_P
#undef LINTARO_MB_ARG_M
static_assert(ArgIndex(slotExchange, "Period") == 4 && ArgIndex(slotReadStatus, "Period") == 1 &&
              ArgIndex(slotReadTimeArch, "Period") == -1 && ArgIndex(slotFreeAllTasks, "QID") == -1);
static_assert(RequestFunction(slotReadInputRegs) == 0x04 && RequestFunction(slotSetComPort) == kNoTask);

// The writes a client makes before each request, of that request's own settings: a link may send them
// with the request instead of waiting for each. They fail only on a value out of range, and the request
// that follows then fails with that write's error and is not made.
constexpr bool SentAhead(int slot) {
  return slot == slotSetDeviceAddres || slot == slotSetRetries || slot == slotSetAnswerDelay;
}

// Each operation returns a status: negative is a failure, zero or positive success.
#define LINTARO_MB_PURE_P(n, Name, Type, In)   \
  virtual HRESULT Get_##Name(Type &Value) = 0; \
  virtual HRESULT Set_##Name(In Value) = 0;
#define LINTARO_MB_PURE_M(n, Name, Fn, Params, Args) virtual HRESULT Name Params = 0;
#define LINTARO_MB_PURE_D(n, Name, Fn, Params, Args) \
  LINTARO_MB_PURE_M(n, Name, Fn, LINTARO_MB_DATATYPE_PARAMS(Params), LINTARO_MB_DATATYPE_ARGS(Args))
class IMBComMaster : public platform::ole::IDispatchObject {
 public:
  LINTARO_IMBCOMMASTER_SLOTS(LINTARO_MB_PURE_P, LINTARO_MB_PURE_M, LINTARO_MB_PURE_D)
};
#undef LINTARO_MB_PURE_P
#undef LINTARO_MB_PURE_M
#undef LINTARO_MB_PURE_D

}  // namespace QuornaSrv_TLB
