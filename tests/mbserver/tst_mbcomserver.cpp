// The component against the real server program, started on first use from the registration.

#include <QTest>

#include "ClassReg.h"
#include "QuornaSrvComp.h"
#include "TestEnv.h"
#include "Thrown.h"

using namespace QuornaSrv_TLB;
using platform::ole::EOleSysError;
using QuornaSrvComp::TMBComMaster;

class TestMBComServer : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TestEnv> env_;

 private Q_SLOTS:
  void initTestCase() {
    env_ = std::make_unique<TestEnv>();
    platform::classreg::Registration reg;
    reg.version = QStringLiteral("1.3");
    reg.localServer = TestEnv::program(QStringLiteral("quornasrv/quornasrv"));
    QVERIFY2(QFileInfo(reg.localServer).isExecutable(), qPrintable(reg.localServer));
    QString error;
    QVERIFY2(platform::classreg::WriteUser(CLASS_MBComMaster, reg, &error), qPrintable(error));
  }

  void startedOnFirstUse_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("running or new") << int(platform::ole::ckRunningOrNew);
    QTest::newRow("new instance") << int(platform::ole::ckNewInstance);
  }

  void startedOnFirstUse() {
    QFETCH(int, kind);
    TMBComMaster comp;
    comp.SetConnectKind(static_cast<platform::ole::TConnectKind>(kind));
    QList<bool> states;
    comp.SetOnChangeConnected([&](TMBComMaster &, bool c) { states.append(c); });
    comp.SetRetries(7);
    QCOMPARE(comp.Retries(), 7);
    comp.SetComPort(QStringLiteral("COM250"));
    QCOMPARE(comp.ComPort(), QStringLiteral("COM250"));
    // A value the server refuses comes back as an error with its status and the server's text; for a
    // write sent ahead of the request, from the next call.
    const auto e = ThrownBy<EOleSysError>([&] { comp.SetComSpeed(0); });
    QVERIFY2(e, "no error raised");
    QVERIFY(platform::ole::Failed(e->ErrorCode()));
    QVERIFY(!e->text().isEmpty());
    comp.SetRetries(0);
    const auto ahead = ThrownBy<EOleSysError>([&] { comp.GetDeviceName(0); });
    QVERIFY2(ahead, "no error raised");
    QCOMPARE(ahead->ErrorCode(), platform::ole::E_INVALIDARG);
    QVERIFY2(ahead->text().startsWith(QStringLiteral("Кол-во попыток")), qPrintable(ahead->text()));
    // The refused write changed nothing.
    QCOMPARE(comp.Retries(), 7);
    // No such port here: the channel stays closed and says so.
    comp.SetConnected(true);
    QTRY_COMPARE(states, QList<bool>{false});
    QCOMPARE(comp.Connected(), false);
  }
};

QTEST_GUILESS_MAIN(TestMBComServer)
#include "tst_mbcomserver.moc"
