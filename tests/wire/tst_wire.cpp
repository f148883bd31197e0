/*
 * Checks the wire format from both ends: messages pass through wire::Encode and back through
 * FrameReader, while hand-made byte streams go straight to the reader and must be refused. ReadAll
 * is the common path: it feeds a new reader and collects messages until none is ready, so NeedMore
 * is the good ending and Bad the refusal. The other tests use a reader directly after an error, or
 * ask Encode for values it must turn down.
 */
#include <QCborArray>
#include <QCborMap>
#include <QtEndian>
#include <QtTest>

#include "Wire.h"

using namespace platform;
using platform::wire::FrameReader;
using platform::wire::Kind;
using platform::wire::Message;

namespace {

// Puts a four-byte big-endian length before the body, so a 5-byte body starts with 00 00 00 05.
// The body is not checked, which lets the bad-stream rows send what they like.
QByteArray Frame(const QByteArray &body) {
  QByteArray f(4, Qt::Uninitialized);
  qToBigEndian<quint32>(quint32(body.size()), f.data());
  return f + body;
}

// Reads every message out of the bytes; the last status tells how the stream ended.
FrameReader::Status ReadAll(const QByteArray &bytes, QList<Message> *out, bool byteByByte = false) {
  FrameReader r;
  FrameReader::Status st = FrameReader::Status::NeedMore;
  // One append can complete several frames, so next() is called until it stops returning Ready; st
  // keeps that last answer.
  const auto drain = [&] {
    Message m;
    QString err;
    while ((st = r.next(&m, &err)) == FrameReader::Status::Ready) out->append(m);
  };
  if (byteByByte) {
    for (char c : bytes) {
      r.append(QByteArray(1, c));
      drain();
      if (st == FrameReader::Status::Bad) break;
    }
  } else {
    r.append(bytes);
    drain();
  }
  return st;
}

// Wraps the number 1 in depth lists: 0 gives the bare number, 2 gives [[1]].
QVariant Nested(int depth) {
  QVariant v = 1;
  for (int i = 0; i < depth; ++i) v = QVariantList{v};
  return v;
}

}  // namespace

// QTest runs each private slot as a test and pairs a _data slot with the test of the same name, so
// the two must be renamed together.
class TestWire : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void valuesRoundTrip_data() {
    QTest::addColumn<QVariant>("value");
    QTest::newRow("null") << QVariant();
    QTest::newRow("bool") << QVariant(true);
    QTest::newRow("int") << QVariant(-42);
    // This is 2^32 + 5: cut to 32 bits it would come back as 5.
    QTest::newRow("int64") << QVariant(qlonglong(0x100000005LL));
    QTest::newRow("double") << QVariant(2.5);
    QTest::newRow("text") << QVariant(QStringLiteral("Прибор 1.2"));
    QTest::newRow("empty text") << QVariant(QString());
    // The explicit size is needed because the first byte is zero; without it the array would end
    // there and be empty.
    QTest::newRow("bytes") << QVariant(QByteArray("\x00\xff", 2));
    QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("a"), QVariantList{true}});
    QTest::newRow("param not found") << ole::ParamNotFound();
  }
  void valuesRoundTrip() {
    QFETCH(QVariant, value);
    Message call;
    call.kind = Kind::Call;
    call.id = 7;
    call.slot = 25;
    call.args = {value};
    QList<Message> got;
    // Feeding single bytes makes the reader face every partial header and body. Once the message
    // is out, nothing is left over and the status is NeedMore.
    QCOMPARE(ReadAll(wire::Encode(call), &got, true), FrameReader::Status::NeedMore);
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].kind, Kind::Call);
    QCOMPARE(got[0].id, qint64(7));
    QCOMPARE(got[0].slot, 25);
    QCOMPARE(got[0].args.size(), 1);
    const QVariant back = got[0].args[0];
    if (ole::IsErrorVariant(value)) {
      QVERIFY(ole::IsErrorVariant(back));
      QCOMPARE(back.value<ole::ErrorVariant>().scode, ole::DISP_E_PARAMNOTFOUND);
    } else if (value.metaType().id() == QMetaType::QString) {
      QCOMPARE(back.toString(), value.toString());
      // toString() also gives text for a number or a bool, so the type is compared too.
      QCOMPARE(back.metaType().id(), int(QMetaType::QString));
    } else {
      QCOMPARE(back, value);
    }
  }

  void everyKindRoundTrips() {
    Message hello;
    hello.kind = Kind::Hello;
    hello.clsid = QUuid::createUuid();
    Message welcome;
    welcome.kind = Kind::Welcome;
    welcome.status = ole::E_ACCESSDENIED;
    welcome.text = QStringLiteral("no");
    Message ret;
    ret.kind = Kind::Return;
    ret.id = 99;
    ret.status = -5;
    ret.value = QStringLiteral("why");
    Message event;
    event.kind = Kind::Event;
    event.dispId = 2;
    event.args = {0, 1, 0x2B, QStringLiteral("Name"), 0};
    Message call;
    call.kind = Kind::Call;
    call.id = 7;
    call.slot = 19;
    call.args = {3};
    // A copy of call that differs only in the flag, so the checks on got[4] and got[5] show that
    // the flag alone changes.
    Message oneWay = call;
    oneWay.oneWay = true;
    QList<Message> got;
    // The order here fixes the indexes used on got below. Joining the frames also checks that the
    // reader finds each boundary by itself.
    const QByteArray all = wire::Encode(hello) + wire::Encode(welcome) + wire::Encode(ret) +
                           wire::Encode(event) + wire::Encode(call) + wire::Encode(oneWay);
    QCOMPARE(ReadAll(all, &got), FrameReader::Status::NeedMore);
    QCOMPARE(got.size(), 6);
    QCOMPARE(got[4].oneWay, false);
    QCOMPARE(got[5].oneWay, true);
    QCOMPARE(got[5].args, call.args);
    QCOMPARE(got[0].clsid, hello.clsid);
    QCOMPARE(got[1].status, ole::E_ACCESSDENIED);
    QCOMPARE(got[1].text, QStringLiteral("no"));
    QCOMPARE(got[2].id, qint64(99));
    QCOMPARE(got[2].status, -5);
    QCOMPARE(got[2].value.toString(), QStringLiteral("why"));
    QCOMPARE(got[3].dispId, 2);
    QCOMPARE(got[3].args, event.args);
  }

  void badStreams_data() {
    QTest::addColumn<QByteArray>("bytes");
    QCborMap noKind;
    noKind.insert(QStringLiteral("id"), 1);
    QCborMap unknown;
    unknown.insert(QStringLiteral("t"), QStringLiteral("explode"));
    QCborMap callNoSlot;
    callNoSlot.insert(QStringLiteral("t"), QStringLiteral("call"));
    callNoSlot.insert(QStringLiteral("id"), 1);
    callNoSlot.insert(QStringLiteral("args"), QCborArray());
    // This and the later copies start from callNoSlot and add the slot, so that just one field is
    // wrong in each. Inserting an existing key replaces its value: id goes from 1 to -1.
    QCborMap negativeId = callNoSlot;
    negativeId.insert(QStringLiteral("slot"), 3);
    negativeId.insert(QStringLiteral("id"), -1);
    QCborMap tooManyArgs = callNoSlot;
    tooManyArgs.insert(QStringLiteral("slot"), 3);
    QCborArray many;
    // The <= gives kMaxArgs + 1 elements, one more than allowed.
    for (int i = 0; i <= wire::kMaxArgs; ++i) many.append(i);
    tooManyArgs.insert(QStringLiteral("args"), many);
    QCborMap foreignTag = callNoSlot;
    foreignTag.insert(QStringLiteral("slot"), 3);
    foreignTag.insert(QStringLiteral("args"), QCborArray{QCborValue(QCborTag(1), 5)});
    QCborMap deep = callNoSlot;
    deep.insert(QStringLiteral("slot"), 3);
    QCborValue nest(1);
    // The count is a plain number, so it has to stay above wire::kMaxDepth for the row to test
    // depth.
    for (int i = 0; i < 200; ++i) nest = QCborArray{nest};
    deep.insert(QStringLiteral("args"), QCborArray{nest});
    QCborMap badOneWay = callNoSlot;
    badOneWay.insert(QStringLiteral("slot"), 3);
    // An integer 1 would pass for true in a loose conversion; the reader must insist on a real
    // bool.
    badOneWay.insert(QStringLiteral("ow"), 1);

    QTest::newRow("zero length") << QByteArray(4, '\0');
    // Announces 2147483647 bytes and sends none: the reader must refuse on the header alone, since
    // waiting for the body would give NeedMore.
    QTest::newRow("huge length") << QByteArray("\x7f\xff\xff\xff", 4);
    QTest::newRow("just over the limit") << Frame(QByteArray(wire::kMaxMessageSize + 1, 'a'));
    QTest::newRow("not cbor") << Frame("\xff\xff\xff");
    QTest::newRow("trailing bytes") << Frame(noKind.toCborValue().toCbor() + "x");
    QTest::newRow("not a map") << Frame(QCborValue(5).toCbor());
    QTest::newRow("no kind") << Frame(noKind.toCborValue().toCbor());
    QTest::newRow("unknown kind") << Frame(unknown.toCborValue().toCbor());
    QTest::newRow("call without slot") << Frame(callNoSlot.toCborValue().toCbor());
    QTest::newRow("negative id") << Frame(negativeId.toCborValue().toCbor());
    QTest::newRow("too many args") << Frame(tooManyArgs.toCborValue().toCbor());
    QTest::newRow("foreign tag") << Frame(foreignTag.toCborValue().toCbor());
    QTest::newRow("nested too deep") << Frame(deep.toCborValue().toCbor());
    QTest::newRow("one-way mark not a bool") << Frame(badOneWay.toCborValue().toCbor());
  }
  void badStreams() {
    QFETCH(QByteArray, bytes);
    QList<Message> got;
    QCOMPARE(ReadAll(bytes, &got), FrameReader::Status::Bad);
    QVERIFY(got.isEmpty());
  }

  // After a bad length nobody can tell where the next frame starts, so even a properly encoded
  // event appended later must not revive the reader.
  void brokenStreamStaysBroken() {
    FrameReader r;
    r.append(QByteArray(4, '\0'));
    Message m;
    QString err;
    QCOMPARE(r.next(&m, &err), FrameReader::Status::Bad);
    QVERIFY(!err.isEmpty());
    Message ok;
    ok.kind = Kind::Event;
    r.append(wire::Encode(ok));
    QCOMPARE(r.next(&m, &err), FrameReader::Status::Bad);
  }

  void unencodableValuesGiveNoFrame() {
    Message call;
    call.kind = Kind::Call;
    call.slot = 1;
    call.args = {QVariant::fromValue(QPoint(1, 2))};
    QVERIFY(wire::Encode(call).isEmpty());
    // The two depth cases lie on either side of the limit: kMaxDepth + 2 is refused here,
    // kMaxDepth - 1 is accepted at the end.
    call.args = {Nested(wire::kMaxDepth + 2)};
    QVERIFY(wire::Encode(call).isEmpty());
    // 2^64 - 1 does not fit a signed 64-bit integer, so it must be refused rather than wrapped to
    // -1.
    call.args = {QVariant(qulonglong(~0ULL))};
    QVERIFY(wire::Encode(call).isEmpty());
    // Without a case that succeeds, an Encode that always returned nothing would pass this test.
    call.args = {Nested(wire::kMaxDepth - 1)};
    QVERIFY(!wire::Encode(call).isEmpty());
  }
};

// The guiless main creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestWire)
#include "tst_wire.moc"
