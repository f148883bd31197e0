/*
 * Supplies the order in which a search goes through addresses, line settings and ports, along with
 * the texts it shows. PortSweep flattens speeds, parities and stop bits into one list and walks it
 * for a single port. A caller uses up the addresses with NextAddress, then calls NextSetting,
 * which starts the addresses again, until that returns false too.
 */
#include "SweepOrder.h"

#include "SearchProgress.h"

using QuornaSrv_TLB::TxParity;

// Stored speed settings are positions in this list, 5 being 9600 and 6 being 19200, so reordering
// it would change the meaning of saved files.
const QStringList &ComSpeeds() {
  static const QStringList speeds{QStringLiteral("300"),   QStringLiteral("600"),   QStringLiteral("1200"),
                                  QStringLiteral("2400"),  QStringLiteral("4800"),  QStringLiteral("9600"),
                                  QStringLiteral("19200"), QStringLiteral("38400"), QStringLiteral("57600"),
                                  QStringLiteral("115200")};
  return speeds;
}

QString SearchFinishedText() {
  return QStringLiteral("Поиск завершен");
}

QString SearchInterruptedText() {
  return QStringLiteral("Поиск прибора прерван пользоватлем");
}

QString NoLocalServerText() {
  return QStringLiteral("Не могу связаться с локальным сервером ModBus");
}

QString NoRemoteServerText(const QString &machine) {
  return QStringLiteral("Не могу связаться с сервером ModBus на удаленном компьютере: ") + machine;
}

QString OpenFailedText() {
  return QStringLiteral("Ошибка при открытии порта");
}

QString NoChannelNoticeText() {
  return QStringLiteral("Сервер ModBus не сообщил о состоянии канала");
}

// Unlike the two functions below, this moves the index even at the end: with 3 addresses, 2
// becomes 3 and the result is false.
bool NextAddressIndex(int &index, int addresses) {
  ++index;
  return index < addresses;
}

// upperIndex is the last index allowed, not a count.
bool NextSpeedIndex(int &index, int upperIndex) {
  if (index >= upperIndex) return false;
  ++index;
  return true;
}

bool NextPortIndex(int &index, int ports) {
  if (index >= ports - 1) return false;
  ++index;
  return true;
}

// List positions are mapped by name, so they need not match the enum's values; unknown positions,
// -1 included, mean no parity.
TxParity ParityOfItem(int item) {
  switch (item) {
    case 1:
      return QuornaSrv_TLB::paOdd;
    case 2:
      return QuornaSrv_TLB::paEven;
    default:
      return QuornaSrv_TLB::paNone;
  }
}

QuornaSrv_TLB::TxMBMode ModeOfStopBits(int stopBits) {
  return static_cast<QuornaSrv_TLB::TxMBMode>(stopBits == 2 ? 1 : 0);
}

QString ParityName(TxParity parity) {
  switch (parity) {
    case QuornaSrv_TLB::paEven:
      return QStringLiteral("even");
    case QuornaSrv_TLB::paOdd:
      return QStringLiteral("odd");
    default:
      return QStringLiteral("none");
  }
}

PortSweep::PortSweep(const QList<int> &speeds, const QList<TxParity> &parities, const QList<int> &stopBits,
                     int addresses)
    : FAddresses(addresses) {
  // Speed changes fastest, then stop bits, then parity. With two speeds, one stop bit value and
  // two parities, settings 0 and 1 share the first parity and 2 and 3 the second.
  for (const TxParity parity : parities)
    for (const int stop : stopBits)
      for (const int speed : speeds) FSettings.append({speed, parity, stop});
  // A sweep always has a setting to stand on, even one that asks nothing.
  if (FSettings.isEmpty()) FSettings.append(LineSetting());
}

bool PortSweep::NextAddress() {
  return NextAddressIndex(FAddressIndex, FAddresses);
}

bool PortSweep::NextSetting() {
  // At the last setting neither index changes, so a further call returns false again.
  if (!NextSpeedIndex(FSettingIndex, int(FSettings.size()) - 1)) return false;
  FAddressIndex = 0;
  return true;
}

qint64 PortSweep::Total() const {
  // Widened before multiplying, so the product is formed in 64 bits. The setting added for an
  // empty list counts too.
  return qint64(FSettings.size()) * FAddresses;
}

// The leading :: is needed to reach the free function, since the plain name would find this
// method. The setting index takes the place of the speed index, from 0 to the last setting, and
// the caller says how many addresses are done.
qint64 PortSweep::RequestsLeft(int addressesDone) const {
  // One port whose settings stand in for the window's speed range.
  return ::RequestsLeft({1, 0, FAddresses, addressesDone, FSettingIndex, 0, int(FSettings.size()) - 1});
}
