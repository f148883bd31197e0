/*
 * Turns device descriptions into simulated Modbus RTU slaves and works out the bytes each puts on
 * the line for a request. ParseDevice reads one text into a DeviceConfig, and a Bus holds one
 * Device per config. Bus::handle checks the frame's CRC, counts it on all devices, then passes it
 * on by address: respond for one device, broadcast for address 0. Both strip the frame to its PDU
 * and run process, which checks the length and dispatches on the function code; respond then
 * applies the configured faults and cuts the result into timed chunks. The coils, holding
 * registers and diagnostic counters live in each Device and last between requests.
 */
#include "Device.h"

#include <Crc.h>
#include <DeviceText.h>
#include <Frames.h>

#include <QStringList>
#include <algorithm>
#include <utility>

namespace mbsim {

namespace {

using modbus::kEncapsulatedInterface;
using modbus::kMaxPdu;
using modbus::kMeiReadDeviceId;

// An identification answer has 7 header bytes, and each object adds an id and a length byte, so 7
// + 2 + 244 fills the 253 bytes of a Modbus PDU.
constexpr int kMaxObject = 244;      // an object alone in an identification answer
constexpr int kMaxServerName = 249;  // 0x11: count, id and run indicator leave this much
constexpr int kMaxMs = 600000;

constexpr std::uint8_t kConformityBasic = 0x81;  // basic objects, stream and individual access

// Reads two bytes without a bounds check, so callers must know the PDU is long enough. The casts
// to unsigned keep bytes from 0x80 up from being sign-extended where char is signed.
std::uint16_t Be16(QByteArrayView b, qsizetype at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) |
                                    static_cast<std::uint8_t>(b[at + 1]));
}

void PutBe16(QByteArray &out, std::uint16_t v) {
  out.append(static_cast<char>(v >> 8));
  out.append(static_cast<char>(v & 0xFF));
}

// Splits on ':' not preceded by a backslash; "\:" and "\\" stand for themselves.
QStringList SplitFields(const QString &text) {
  // Starting with one empty field keeps back() valid from the first character; an empty text gives
  // one empty field.
  QStringList fields{QString()};
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A backslash takes the next character literally, whatever it is; as the last character of the
    // text it stands for itself.
    if (c == QLatin1Char('\\') && i + 1 < text.size()) {
      fields.back().append(text[++i]);
    } else if (c == QLatin1Char(':')) {
      fields.append(QString());
    } else {
      fields.back().append(c);
    }
  }
  return fields;
}

// Writes *out only on success, so a caller may pass a config field directly and keep its default
// on failure. Both limits are inclusive.
bool ParseInt(const QString &text, int low, int high, int *out) {
  bool ok = false;
  const int v = text.toInt(&ok, 10);
  if (!ok || v < low || v > high || text.startsWith(QLatin1Char('+'))) return false;
  *out = v;
  return true;
}

}  // namespace

// Written by hand, separately from ParseDevice, so a new option or a changed limit has to be
// entered in both places.
QString DeviceSyntax() {
  return QStringLiteral(
      "DEVICE is ADDR:STYLE[:OPTION]...\n"
      "  ADDR    1..255\n"
      "  STYLE   2b    Read Device Identification (0x2B/0x0E) and Report Server ID (0x11)\n"
      "          11    Report Server ID only; exception 1 for 0x2B\n"
      "          none  exception 1 for both\n"
      "  OPTION  name=TEXT      the device's name; for 2b split in three: first word VendorName,\n"
      "                         last word MajorMinorRevision, the rest ProductCode; 0x11 sends\n"
      "                         at most 249 bytes of it\n"
      "          vendor=TEXT, product=TEXT, revision=TEXT   one identification object each\n"
      "          split-objects  one identification object per answer (\"more follows\")\n"
      "          norun          0x11 answers without the run indicator byte\n"
      "          cp1251         texts sent in Windows-1251 instead of UTF-8\n"
      "          size=N         coils, inputs and registers 0..N-1 (default 1000, at most 65536)\n"
      "          silent         never answers\n"
      "          badcrc         answers with a wrong CRC\n"
      "          otheraddr      answers under another address\n"
      "          otherfunc      answers with another function number\n"
      "          exception=N    answers every request with exception N\n"
      "          delay=MS       answers MS milliseconds late\n"
      "          late=MS        the same, meant to fall after the master's timeout\n"
      "          split=MS       answers in two halves MS milliseconds apart\n"
      "          slow=MS        answers byte by byte, MS milliseconds apart\n"
      "          junk           noise before the answer\n"
      "          echo           the request echoed before the answer\n"
      "  In TEXT, write \\: for a colon and \\\\ for a backslash.\n"
      "  Example: 1:2b:name=Acme Pump\\:X 2.01  7:11:name=Meter:delay=50  9:none:silent");
}

// Searches the upper half of the code page through the decoder, so both directions share one
// table. It works on UTF-16 units: a character outside the basic plane is two units and becomes
// two '?'.
QByteArray ToWindows1251(const QString &text) {
  QByteArray out;
  out.reserve(text.size());
  for (const QChar c : text) {
    if (c.unicode() < 0x80) {
      out.append(static_cast<char>(c.unicode()));
      continue;
    }
    char byte = '?';
    for (int b = 0x80; b < 0x100; ++b) {
      const char candidate = static_cast<char>(b);
      if (modbus::FromWindows1251(QByteArrayView(&candidate, 1)).at(0) == c) {
        byte = candidate;
        break;
      }
    }
    out.append(byte);
  }
  return out;
}

// Simulator's flood repeats the same bytes, so a change here alters both the junk fault and the
// flood.
QByteArray JunkBytes() {
  return QByteArray::fromHex("00FFA55A00");
}

// Works in two passes: the loop collects options in any order, then the texts are derived, encoded
// and measured. A repeated option overrides the earlier one, and error may be null.
std::optional<DeviceConfig> ParseDevice(const QString &text, QString *error) {
  const auto fail = [&](const QString &why) {
    if (error) *error = QStringLiteral("device \"%1\": %2").arg(text, why);
    return std::nullopt;
  };
  const QStringList fields = SplitFields(text);
  if (fields.size() < 2) return fail(QStringLiteral("expected ADDR:STYLE"));
  DeviceConfig c;
  int address = 0;
  if (!ParseInt(fields[0], 1, 255, &address)) return fail(QStringLiteral("address must be 1..255"));
  c.address = static_cast<std::uint8_t>(address);
  const QString style = fields[1].toLower();
  if (style == QLatin1String("2b"))
    c.style = IdStyle::ReadDeviceId;
  else if (style == QLatin1String("11"))
    c.style = IdStyle::ServerIdOnly;
  else if (style == QLatin1String("none"))
    c.style = IdStyle::None;
  else
    return fail(QStringLiteral("style must be 2b, 11 or none"));

  // The texts stay unencoded until the loop ends, because cp1251 may come after the names it
  // applies to. An optional tells an absent text from an empty one.
  std::optional<QString> name, vendor, product, revision;
  bool cp1251 = false;
  for (qsizetype i = 2; i < fields.size(); ++i) {
    const QString &f = fields[i];
    // Only the first '=' separates, so name=A=B gives the value "A=B".
    const qsizetype eq = f.indexOf(QLatin1Char('='));
    const QString key = eq < 0 ? f : f.left(eq);
    const QString value = eq < 0 ? QString() : f.mid(eq + 1);
    const bool hasValue = eq >= 0;
    // Zero is accepted and is not the same as leaving the option out: split and slow default to
    // -1, so split=0 still cuts the answer in two.
    const auto ms = [&](int *out) { return hasValue && ParseInt(value, 0, kMaxMs, out); };
    if (key == QLatin1String("name") && hasValue) {
      name = value;
    } else if (key == QLatin1String("vendor") && hasValue) {
      vendor = value;
    } else if (key == QLatin1String("product") && hasValue) {
      product = value;
    } else if (key == QLatin1String("revision") && hasValue) {
      revision = value;
    } else if (key == QLatin1String("split-objects") && !hasValue) {
      c.splitObjects = true;
    } else if (key == QLatin1String("norun") && !hasValue) {
      c.runIndicator = false;
    } else if (key == QLatin1String("cp1251") && !hasValue) {
      cp1251 = true;
    } else if (key == QLatin1String("size")) {
      if (!hasValue || !ParseInt(value, 1, 65536, &c.memorySize))
        return fail(QStringLiteral("size must be 1..65536"));
    } else if (key == QLatin1String("silent") && !hasValue) {
      c.faults.silent = true;
    } else if (key == QLatin1String("badcrc") && !hasValue) {
      c.faults.badCrc = true;
    } else if (key == QLatin1String("otheraddr") && !hasValue) {
      c.faults.otherAddress = true;
    } else if (key == QLatin1String("otherfunc") && !hasValue) {
      c.faults.otherFunction = true;
    } else if (key == QLatin1String("junk") && !hasValue) {
      c.faults.junk = true;
    } else if (key == QLatin1String("echo") && !hasValue) {
      c.faults.echo = true;
    } else if (key == QLatin1String("exception")) {
      if (!hasValue || !ParseInt(value, 1, 255, &c.faults.exception))
        return fail(QStringLiteral("exception must be 1..255"));
    } else if (key == QLatin1String("delay")) {
      if (!ms(&c.faults.delayMs)) return fail(QStringLiteral("delay must be 0..%1 ms").arg(kMaxMs));
    } else if (key == QLatin1String("late")) {
      if (!ms(&c.faults.lateMs)) return fail(QStringLiteral("late must be 0..%1 ms").arg(kMaxMs));
    } else if (key == QLatin1String("split")) {
      if (!ms(&c.faults.splitMs)) return fail(QStringLiteral("split must be 0..%1 ms").arg(kMaxMs));
    } else if (key == QLatin1String("slow")) {
      if (!ms(&c.faults.slowMs)) return fail(QStringLiteral("slow must be 0..%1 ms").arg(kMaxMs));
    } else {
      // Also reached by a known option in the wrong form, such as silent=1 or a bare name, since
      // those branches test hasValue in their condition.
      return fail(QStringLiteral("unknown option \"%1\"").arg(f));
    }
  }

  QStringList words;
  if (name) {
    // Runs of spaces collapse here, but the 0x11 text below keeps them. A name that is empty or
    // only spaces leaves all three objects empty unless they are given separately.
    words = name->split(QLatin1Char(' '), Qt::SkipEmptyParts);
  } else {
    words = {QStringLiteral("Lintaro"), QStringLiteral("MBSIM-%1").arg(address), QStringLiteral("1.0")};
  }
  // "Acme Pump X 2.01" gives vendor "Acme", product "Pump X" and revision "2.01". With two words
  // the second is the product and the revision stays empty; value(0) yields an empty string when
  // there are no words.
  QString v = words.value(0), p, r;
  if (words.size() == 2) p = words[1];
  if (words.size() >= 3) {
    r = words.back();
    p = words.mid(1, words.size() - 2).join(QLatin1Char(' '));
  }
  const auto encode = [&](const QString &field) { return cp1251 ? ToWindows1251(field) : field.toUtf8(); };
  c.vendor = encode(vendor.value_or(v));
  c.product = encode(product.value_or(p));
  c.revision = encode(revision.value_or(r));
  if (name) {
    // An explicit name goes into 0x11 whole, even when vendor, product or revision override the
    // objects cut from it. Without one, the text is joined from the objects in effect.
    c.name = encode(*name);
  } else {
    QStringList parts;
    for (const QString &t : {vendor.value_or(v), product.value_or(p), revision.value_or(r)})
      if (!t.isEmpty()) parts << t;
    c.name = encode(parts.join(QLatin1Char(' ')));
  }
  // Limits apply to encoded bytes, not characters: 123 Cyrillic letters take 246 bytes in UTF-8
  // and fail, but 123 in Windows-1251 and pass. The check holds for all styles.
  for (const QByteArray *b : {&c.vendor, &c.product, &c.revision})
    if (b->size() > kMaxObject)
      return fail(QStringLiteral("an identification object is longer than %1 bytes").arg(kMaxObject));
  if (c.name.size() > kMaxServerName) {
    // Read Device Identification carries long names in parts; Report Server ID cannot.
    if (c.style == IdStyle::ServerIdOnly)
      return fail(QStringLiteral("the name is longer than %1 bytes").arg(kMaxServerName));
    // c.name[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut
    // moves back to the start of that character: with a two-byte character at 248 and 249, cut
    // ends at 248. Windows-1251 has one byte per character and needs no such step.
    qsizetype cut = kMaxServerName;
    while (!cp1251 && cut > 0 && (static_cast<std::uint8_t>(c.name[cut]) & 0xC0) == 0x80)
      --cut;  // whole characters
    c.name.truncate(cut);
  }
  return c;
}

// The vectors take their size from config_, not from the parameter, which has been moved from by
// then. This relies on config_ being declared before them in the class.
Device::Device(DeviceConfig config)
    : config_(std::move(config)),
      coils_(static_cast<std::size_t>(config_.memorySize), false),
      holding_(static_cast<std::size_t>(config_.memorySize), 0) {}

QByteArray Device::exception(std::uint8_t function, std::uint8_t code) {
  // Every exception answer is built here, so the counter read by diagnostic 0x000D also covers
  // forced exceptions and those raised by broadcasts.
  ++exceptions_;
  QByteArray out;
  out.append(static_cast<char>(function | 0x80));
  out.append(static_cast<char>(code));
  return out;
}

// The count is checked before the address range, so a count of 0 gives exception 3 even at a bad
// address. The sum is an int and cannot wrap at 65536.
QByteArray Device::readBits(QByteArrayView pdu, bool coils) {
  const std::uint8_t fn = static_cast<std::uint8_t>(pdu[0]);
  const int start = Be16(pdu, 1), count = Be16(pdu, 3);
  if (count < 1 || count > modbus::kMaxReadBits) return exception(fn, 3);
  if (start + count > config_.memorySize) return exception(fn, 2);
  QByteArray out;
  out.append(static_cast<char>(fn));
  out.append(static_cast<char>((count + 7) / 8));
  for (int i = 0; i < count; ++i) {
    // A fresh zero byte every eight bits makes back() the byte being filled and leaves unused high
    // bits at 0. Ten discrete inputs from address 0 give 0xAA, then 0x02 for address 9.
    if (i % 8 == 0) out.append('\0');
    const int a = start + i;
    // Discrete inputs read as a fixed pattern: odd addresses on.
    const bool on = coils ? coils_[static_cast<std::size_t>(a)] : (a & 1) != 0;
    if (on) out.back() = static_cast<char>(static_cast<std::uint8_t>(out.back()) | (1u << (i % 8)));
  }
  return out;
}

// Checks count, then range, like readBits. Addresses stay below memorySize, at most 65536 from
// ParseDevice, so an input register's address fits its 16 bits.
QByteArray Device::readRegisters(QByteArrayView pdu, bool holding) {
  const std::uint8_t fn = static_cast<std::uint8_t>(pdu[0]);
  const int start = Be16(pdu, 1), count = Be16(pdu, 3);
  if (count < 1 || count > modbus::kMaxReadRegisters) return exception(fn, 3);
  if (start + count > config_.memorySize) return exception(fn, 2);
  QByteArray out;
  out.append(static_cast<char>(fn));
  out.append(static_cast<char>(2 * count));
  for (int a = start; a < start + count; ++a)
    // Input registers read as their own address.
    PutBe16(out, holding ? holding_[static_cast<std::size_t>(a)] : static_cast<std::uint16_t>(a));
  return out;
}

QByteArray Device::writeCoil(QByteArrayView pdu) {
  const int a = Be16(pdu, 1), value = Be16(pdu, 3);
  // Only these two values mean off and on; anything else is refused before the memory is touched.
  // A successful write is answered with the request itself.
  if (value != 0x0000 && value != 0xFF00) return exception(0x05, 3);
  if (a >= config_.memorySize) return exception(0x05, 2);
  coils_[static_cast<std::size_t>(a)] = value == 0xFF00;
  return pdu.toByteArray();
}

// Any 16-bit value is valid for a register, so only the address can be refused.
QByteArray Device::writeRegister(QByteArrayView pdu) {
  const int a = Be16(pdu, 1);
  if (a >= config_.memorySize) return exception(0x06, 2);
  holding_[static_cast<std::size_t>(a)] = Be16(pdu, 3);
  return pdu.toByteArray();
}

// All checks come before the loop, so a refused request changes nothing. Ten coils need a byte
// count of 2 and a PDU of 8 bytes; the answer repeats just function, start and count.
QByteArray Device::writeCoils(QByteArrayView pdu) {
  const int start = Be16(pdu, 1), count = Be16(pdu, 3);
  const int bytes = static_cast<std::uint8_t>(pdu[5]);
  if (count < 1 || count > modbus::kMaxWriteBits || bytes != (count + 7) / 8 || pdu.size() != 6 + bytes)
    return exception(0x0F, 3);
  if (start + count > config_.memorySize) return exception(0x0F, 2);
  // Bits are taken lowest first: coil start + 9 comes from bit 1 of pdu[7].
  for (int i = 0; i < count; ++i)
    coils_[static_cast<std::size_t>(start + i)] =
        ((static_cast<std::uint8_t>(pdu[6 + i / 8]) >> (i % 8)) & 1) != 0;
  return pdu.first(5).toByteArray();
}

// Same scheme as writeCoils with two bytes per register: for two registers the byte count is 4,
// the PDU 10 bytes, and the values sit at offsets 6 and 8.
QByteArray Device::writeRegisters(QByteArrayView pdu) {
  const int start = Be16(pdu, 1), count = Be16(pdu, 3);
  const int bytes = static_cast<std::uint8_t>(pdu[5]);
  if (count < 1 || count > modbus::kMaxWriteRegisters || bytes != 2 * count || pdu.size() != 6 + bytes)
    return exception(0x10, 3);
  if (start + count > config_.memorySize) return exception(0x10, 2);
  for (int i = 0; i < count; ++i) holding_[static_cast<std::size_t>(start + i)] = Be16(pdu, 6 + 2 * i);
  return pdu.first(5).toByteArray();
}

QByteArray Device::diagnostics(QByteArrayView pdu) {
  const int sub = Be16(pdu, 1);
  const int data = Be16(pdu, 3);
  // Must come before the data check, since the echo accepts any data while the other subfunctions
  // want zero. An unknown subfunction with non-zero data therefore gets exception 3, not 1.
  if (sub == 0x0000) return pdu.toByteArray();  // return query data
  if (data != 0 && !(sub == 0x0001 && data == 0xFF00)) return exception(0x08, 3);
  std::uint16_t value = 0;
  switch (sub) {
    case 0x0001:  // restart communications
    case 0x000A:  // clear counters
      // This request was counted before it got here, so its own count is wiped too. A 0x000E
      // request sent next counts itself and reads 1. Coils and registers keep their contents.
      busMessages_ = busErrors_ = exceptions_ = serverMessages_ = noResponses_ = 0;
      return pdu.toByteArray();
    case 0x000B:
      value = busMessages_;
      break;
    case 0x000C:
      value = busErrors_;
      break;
    case 0x000D:
      value = exceptions_;
      break;
    case 0x000E:
      value = serverMessages_;
      break;
    case 0x000F:
      value = noResponses_;
      break;
    default:
      return exception(0x08, 1);
  }
  QByteArray out = pdu.first(3).toByteArray();
  PutBe16(out, value);
  return out;
}

// Builds one answer of a possibly longer series. Nothing is remembered between requests: the
// master continues by asking for the object id given as next.
QByteArray Device::identification(QByteArrayView pdu) {
  if (config_.style != IdStyle::ReadDeviceId || static_cast<std::uint8_t>(pdu[1]) != kMeiReadDeviceId)
    return exception(kEncapsulatedInterface, 1);
  const std::uint8_t code = static_cast<std::uint8_t>(pdu[2]);
  const std::uint8_t object = static_cast<std::uint8_t>(pdu[3]);
  if (code < 1 || code > 4) return exception(kEncapsulatedInterface, 3);
  // The index is the object id, so the order is fixed and kObjects has to match the number of
  // entries.
  const QByteArray *objects[] = {&config_.vendor, &config_.product, &config_.revision};
  constexpr int kObjects = 3;
  int first = object, last = object;
  // Code 4 asks for exactly one object, so an unknown id is an error here, while codes 1 to 3 send
  // everything from the start object on.
  if (code == 4) {
    if (object >= kObjects) return exception(kEncapsulatedInterface, 2);
  } else {
    // Streams above the basic level get the basic objects; an unknown start restarts at object 0.
    first = object < kObjects ? object : 0;
    last = kObjects - 1;
  }
  QByteArray out;
  out.append(static_cast<char>(kEncapsulatedInterface));
  out.append(static_cast<char>(kMeiReadDeviceId));
  out.append(static_cast<char>(code));
  out.append(static_cast<char>(kConformityBasic));
  // These three bytes are at offsets 4, 5 and 6 and are filled in below by those numbers; a byte
  // added before them would shift the offsets.
  out.append('\0');  // more follows
  out.append('\0');  // next object id
  out.append('\0');  // number of objects
  int count = 0;
  for (int id = first; id <= last; ++id) {
    const QByteArray &value = *objects[id];
    // The 2 stands for the id and length bytes. With a vendor of 100 bytes the answer is 109 long;
    // a product of 200 would make 311, so it is left for the next answer with id 1.
    const bool fits = out.size() + 2 + value.size() <= kMaxPdu;
    // The first object goes in regardless, so each answer makes progress even with splitObjects;
    // kMaxObject ensures that it fits. When the last object is included the loop ends by itself
    // and "more follows" stays 0.
    if (count > 0 && (!fits || config_.splitObjects)) {
      out[4] = static_cast<char>(0xFF);
      out[5] = static_cast<char>(id);
      break;
    }
    out.append(static_cast<char>(id));
    out.append(static_cast<char>(value.size()));
    out.append(value);
    ++count;
  }
  out[6] = static_cast<char>(count);
  return out;
}

QByteArray Device::serverId() const {
  QByteArray out;
  out.append(static_cast<char>(0x11));
  // Counts what follows this byte: for the name "Meter" with run indicator, 2 + 5 = 7. ParseDevice
  // keeps the name to 249 bytes, so the sum fits one byte.
  out.append(static_cast<char>((config_.runIndicator ? 2 : 1) + config_.name.size()));
  // This is the configured address, even when the otheraddr fault changes the one in the frame.
  out.append(static_cast<char>(config_.address));                 // server id
  if (config_.runIndicator) out.append(static_cast<char>(0xFF));  // run indicator: on
  out.append(config_.name);
  return out;
}

// The length checks here protect the handlers, which read fixed offsets without checking. A wrong
// length gives exception 3, an unknown function exception 1.
QByteArray Device::process(QByteArrayView pdu) {
  if (pdu.isEmpty()) return {};
  const std::uint8_t fn = static_cast<std::uint8_t>(pdu[0]);
  const auto sized = [&](qsizetype n) { return pdu.size() == n; };
  switch (fn) {
    case 0x01:
    case 0x02:
      return sized(5) ? readBits(pdu, fn == 0x01) : exception(fn, 3);
    case 0x03:
    case 0x04:
      return sized(5) ? readRegisters(pdu, fn == 0x03) : exception(fn, 3);
    case 0x05:
      return sized(5) ? writeCoil(pdu) : exception(fn, 3);
    case 0x06:
      return sized(5) ? writeRegister(pdu) : exception(fn, 3);
    case 0x07: {
      if (!sized(1)) return exception(fn, 3);
      std::uint8_t status = 0;
      // The status byte is coils 0 to 7, lowest first: coils 0 and 3 on give 0x09. The second
      // limit matters for memories smaller than eight.
      for (int i = 0; i < 8 && i < config_.memorySize; ++i)
        if (coils_[static_cast<std::size_t>(i)]) status |= static_cast<std::uint8_t>(1u << i);
      QByteArray out;
      out.append(static_cast<char>(fn));
      out.append(static_cast<char>(status));
      return out;
    }
    case 0x08:
      return sized(5) ? diagnostics(pdu) : exception(fn, 3);
    case 0x0F:
      // Six bytes is the least that holds the byte count at pdu[5]; the handler compares the full
      // length itself.
      return pdu.size() >= 6 ? writeCoils(pdu) : exception(fn, 3);
    case 0x10:
      return pdu.size() >= 6 ? writeRegisters(pdu) : exception(fn, 3);
    case 0x11:
      if (!sized(1)) return exception(fn, 3);
      return config_.style == IdStyle::None ? exception(fn, 1) : serverId();
    case kEncapsulatedInterface:
      return sized(4) ? identification(pdu) : exception(fn, 3);
    default:
      return exception(fn, 1);
  }
}

// The frame must have at least 4 bytes, as Bus::handle ensures, or there would be no function code
// to read. The order of the steps below decides which faults the CRC covers.
std::vector<Chunk> Device::respond(QByteArrayView frame) {
  ++serverMessages_;
  const Faults &f = config_.faults;
  // Returns before process, so a silent device does not carry out writes addressed to it, though
  // the request is counted.
  if (f.silent) {
    ++noResponses_;
    return {};
  }
  const QByteArrayView pdu = frame.sliced(1, frame.size() - 3);
  // A forced exception replaces processing altogether: writes have no effect on the memory.
  QByteArray answer =
      f.exception ? exception(static_cast<std::uint8_t>(pdu[0]), static_cast<std::uint8_t>(f.exception))
                  : process(pdu);
  // Flipping the lowest bit turns 0x03 into 0x02 and 0x83 into 0x82, so an exception answer still
  // looks like one.
  if (f.otherFunction) answer[0] = static_cast<char>(static_cast<std::uint8_t>(answer[0]) ^ 0x01);
  // Yields 1..247 and never the device's own address: 1 becomes 2, 247 becomes 1.
  const std::uint8_t address =
      f.otherAddress ? static_cast<std::uint8_t>(config_.address % 247 + 1) : config_.address;
  // The CRC is computed over the altered address and function, so those faults arrive in a frame
  // with a good CRC. Only badCrc, applied afterwards, breaks it.
  QByteArray line = modbus::WithCrc(QByteArray(1, static_cast<char>(address)) + answer);
  if (f.badCrc) line[line.size() - 1] = static_cast<char>(static_cast<std::uint8_t>(line.back()) ^ 0x5A);

  QByteArray lead;
  if (f.junk) lead += JunkBytes();
  if (f.echo) lead += frame.toByteArray();
  const int delay = f.delayMs + f.lateMs;
  // Slow takes precedence over split. Noise and echo are also sent byte by byte, and the first
  // byte carries the whole initial delay.
  if (f.slowMs >= 0) {
    const QByteArray all = lead + line;
    std::vector<Chunk> chunks;
    chunks.reserve(static_cast<std::size_t>(all.size()));
    for (qsizetype i = 0; i < all.size(); ++i)
      chunks.push_back(Chunk{i == 0 ? delay : f.slowMs, all.mid(i, 1)});
    return chunks;
  }
  if (f.splitMs < 0) return {Chunk{delay, lead + line}};
  // Only the answer is halved; noise and echo go entirely with the first chunk. A 7-byte answer is
  // cut into 3 and 4.
  const qsizetype half = std::max<qsizetype>(1, line.size() / 2);
  return {Chunk{delay, lead + line.first(half)}, Chunk{f.splitMs, line.sliced(half)}};
}

void Device::broadcast(QByteArrayView frame) {
  // Counted before processing, so that a broadcast that clears the counters leaves this one at 0.
  // Faults play no part here: even a silent device carries out the write.
  ++noResponses_;
  process(frame.sliced(1, frame.size() - 3));
}

Bus::Bus(std::vector<DeviceConfig> devices) {
  devices_.reserve(devices.size());
  for (DeviceConfig &c : devices) devices_.emplace_back(std::move(c));
}

std::vector<Chunk> Bus::handle(QByteArrayView frame) {
  // Four bytes are the shortest frame: address, function and CRC. The size test comes first
  // because respond and broadcast rely on it.
  if (frame.size() < 4 || !modbus::CrcOk(frame)) {
    noteBusError();
    return {};
  }
  // Every device hears all traffic, so the count rises whatever the address, and before
  // processing: a reading of 0x000B includes its own request.
  for (Device &d : devices_) d.noteBusMessage();
  const std::uint8_t address = static_cast<std::uint8_t>(frame[0]);
  if (address == 0) {
    for (Device &d : devices_) d.broadcast(frame);
    return {};
  }
  // With duplicate addresses only the first device in the list acts and answers.
  for (Device &d : devices_)
    if (d.config().address == address) return d.respond(frame);
  return {};
}

// Simulator calls this once per batch of discarded bytes, so the counter gives disturbances, not
// lost bytes.
void Bus::noteBusError() {
  for (Device &d : devices_) d.noteBusError();
}

}  // namespace mbsim
