#pragma once

// The order in which a search asks: ports, then (for the scanner) parity and stop bits, then speeds, then
// addresses; one request at a time on a port. Shared by the window's sweep and lintaro-scan, so both walk
// a line the same way and count the same totals.

#include <QList>
#include <QString>
#include <QStringList>

#include "QuornaSrv_TLB.h"

// The speeds a search can ask at, lowest first: the window's speed boxes and the scanner's -b.
const QStringList &ComSpeeds();

// What a search tells the user, in the window's words: the window's status bar and message boxes, the
// scanner's standard error.
QString SearchFinishedText();
QString SearchInterruptedText();
QString NoLocalServerText();
// The machine's name follows the text.
QString NoRemoteServerText(const QString &machine);
QString OpenFailedText();
// The server took the channel request but never told the channel's state.
QString NoChannelNoticeText();

// The gap between answer bytes that ends an answer, in milliseconds.
inline constexpr int kInterByteMs = 50;

// The steps of the window's sweep, innermost first. Each moves its index on and says whether it is still
// inside: the address index past the list's end, the speed index only while below the upper speed, the
// port index only while a port follows.
bool NextAddressIndex(int &index, int addresses);
bool NextSpeedIndex(int &index, int upperIndex);
bool NextPortIndex(int &index, int ports);

// Parity of the window's radio group item ("Нет", "Odd", "Even"); none for any other item.
QuornaSrv_TLB::TxParity ParityOfItem(int item);
// Mode for a number of stop bits: 0 is RTU with one, 1 RTU with two.
QuornaSrv_TLB::TxMBMode ModeOfStopBits(int stopBits);

// "none", "even", "odd".
QString ParityName(QuornaSrv_TLB::TxParity parity);

// One setting of a line: what the channel is opened with.
struct LineSetting {
  int speed = 9600;
  QuornaSrv_TLB::TxParity parity = QuornaSrv_TLB::paNone;
  int stopBits = 1;
  friend bool operator==(const LineSetting &, const LineSetting &) = default;
};

// One port's sweep as the scanner walks it: parity outermost, then stop bits, then speeds in the given
// order, then the addresses; the window's order with its two fixed settings as outer loops.
class PortSweep {
 public:
  PortSweep(const QList<int> &speeds, const QList<QuornaSrv_TLB::TxParity> &parities,
            const QList<int> &stopBits, int addresses);

  const QList<LineSetting> &Settings() const { return FSettings; }
  const LineSetting &Setting() const { return FSettings[FSettingIndex]; }
  int SettingIndex() const { return FSettingIndex; }
  int AddressIndex() const { return FAddressIndex; }
  int Addresses() const { return FAddresses; }

  // The next address at this setting; false past the last one.
  bool NextAddress();
  // The next setting from its first address; false after the last one.
  bool NextSetting();

  // Requests of the sweep in all, and still to make when this many addresses of the current setting are
  // done, when nothing ends it early.
  qint64 Total() const;
  qint64 RequestsLeft(int addressesDone) const;

 private:
  QList<LineSetting> FSettings;
  int FAddresses = 0;
  int FSettingIndex = 0;
  int FAddressIndex = 0;
};
