// A client's calls as the server decodes them after the wire frame: any slot with any arguments (from
// CBOR) reaches a server object. Every call must come back with a status, never crash or hang, and the
// object must still answer a plain call afterwards. No line is opened: a call that would open one is
// left out, so the fuzzer never touches a real serial device.

#include <QCborParserError>
#include <QCborValue>
#include <QCoreApplication>
#include <QVariantList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ComMasterObject.h"
#include "LineService.h"
#include "QuornaSrv_TLB.h"
#include "Wire.h"

namespace {
void Require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // The object posts its notifications to an event loop; libFuzzer gives us no other place to keep it.
  static QCoreApplication app(*argc, *argv);
  return 0;
}

namespace {
// Lines live on a thread of their own; one for the whole run, made after the application.
quornasrv::LineService &Lines() {
  static quornasrv::LineService lines;
  return lines;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  quornasrv::ComMasterObject object(Lines());
  // Calls: slot byte, length byte, then that many bytes of CBOR for the argument list.
  std::size_t at = 0;
  while (at + 2 <= size) {
    const int slot = data[at];
    const std::size_t length = data[at + 1];
    at += 2;
    const std::size_t take = std::min(length, size - at);
    const QByteArray cbor(reinterpret_cast<const char *>(data + at), static_cast<qsizetype>(take));
    at += take;
    // As the wire reader does: whole CBOR only, converted by its own rules.
    QCborParserError error;
    const QCborValue value = QCborValue::fromCbor(cbor, &error);
    if (error.error != QCborError::NoError) continue;
    const std::optional<QVariant> decoded = platform::wire::FromCbor(value);
    if (!decoded) continue;
    const QVariantList args =
        decoded->metaType().id() == QMetaType::QVariantList ? decoded->toList() : QVariantList{*decoded};
    if (slot == QuornaSrv_TLB::slotSetConnected) continue;
    QVariant result;
    object.Invoke(slot, args, &result);
  }
  QCoreApplication::sendPostedEvents();
  QVariant port;
  Require(object.Invoke(QuornaSrv_TLB::slotGetComPort, {}, &port) >= 0);
  object.release();
  QCoreApplication::sendPostedEvents();
  return 0;
}
