// Port numbers, marks, order and the focus rule of the port list.

#include <QtTest>

#include "Gateways.h"
#include "PortList.h"

using platform::serialcomm::PortEntry;

// Calls the port list's free functions directly, without a window. Ports are built by hand, and
// their details come from a lambda, except in gatewayItem, which uses the system's own lookup.
class TestPortItems : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The rows fix the parsing rule: the first three characters are skipped whatever they are, the
  // rest is read as a number, and the result is kept in one byte. Text that does not parse gives
  // 1, not an error.
  void portNumber_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("COM1") << "COM1" << 1;
    QTest::newRow("COM13") << "COM13" << 13;
    // Zero is a parsed value here, distinct from the fallback of 1.
    QTest::newRow("COM0") << "COM0" << 0;
    QTest::newRow("COM255") << "COM255" << 255;
    QTest::newRow("ABC") << "ABC" << 1;
    QTest::newRow("CO") << "CO" << 1;
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("COMx") << "COMx" << 1;
    QTest::newRow("LPT7") << "LPT7" << 7;
    // One byte holds 0 to 255, so 256 wraps to 0 and, in the next row, 300 becomes 300 - 256 = 44.
    QTest::newRow("COM256") << "COM256" << 0;
    QTest::newRow("COM300") << "COM300" << 44;
    // Both the $ and the 0x prefix are read as hexadecimal: $1F is 31, and 0x10 below is 16.
    QTest::newRow("COM$1F") << "COM$1F" << 31;
    QTest::newRow("COM 5") << "COM 5" << 5;
    // The minus sign belongs to the number: -3 wraps to 256 - 3 = 253.
    QTest::newRow("COM-3") << "COM-3" << 253;
    QTest::newRow("COM0x10") << "COM0x10" << 16;
    QTest::newRow("COM+9") << "COM+9" << 9;
    // A blank before the digits is accepted, one after them is not, so this falls back to 1.
    QTest::newRow("trailing blank") << "COM5 " << 1;
    // The display text does not parse, so a port's number has to be taken from its plain name.
    QTest::newRow("marked text") << "COM13 - VCP" << 1;
    // Too big to convert at all, so it gives the fallback and does not wrap as 300 does.
    QTest::newRow("too large") << "COM99999999999" << 1;
    QTest::newRow("first three ignored") << "12345" << 45;
  }
  void portNumber() {
    QFETCH(QString, name);
    QFETCH(int, number);
    QCOMPARE(int(PortNumberOf(name)), number);
  }

  void sort_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("sorted");
    // The user's locale decides the order; the rules must hold in each.
    for (const char *locale : {"C", "en_US", "ru_RU", "de_DE"}) {
      // Text order, not numeric: COM10 precedes COM2 because 1 sorts before 2 at the fourth
      // character.
      QTest::addRow("%s: digits as characters", locale)
          << locale << QStringList{"COM1", "COM2", "COM10"} << QStringList{"COM1", "COM10", "COM2"};
      QTest::addRow("%s: case ignored", locale)
          << locale << QStringList{"com3", "COM2", "Com1"} << QStringList{"Com1", "COM2", "com3"};
      QTest::addRow("%s: mark after plain", locale) << locale << QStringList{"COM13 - VCP", "COM13", "COM1"}
                                                    << QStringList{"COM1", "COM13", "COM13 - VCP"};
      // The sort must be stable: names differing only in case keep their input order and none is
      // dropped.
      QTest::addRow("%s: equal ignoring case keep order", locale)
          << locale << QStringList{"com1", "COM1", "Com1"} << QStringList{"com1", "COM1", "Com1"};
    }
  }
  void sort() {
    QFETCH(QString, locale);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, sorted);
    QLocale::setDefault(QLocale(locale));
    // The default locale is global to the process, and a failing QCOMPARE returns early, so a
    // guard puts the system locale back on every way out.
    auto restore = qScopeGuard([] { QLocale::setDefault(QLocale::system()); });
    std::vector<PortItem> items;
    for (const QString &t : texts) items.push_back(PortItem{t, PortNumberOf(t), QString()});
    SortPortItems(items);
    QStringList result;
    for (const PortItem &i : items) result << i.text;
    QCOMPARE(result, sorted);
  }

  void itemsOfPorts() {
    // Given in numeric order 2, 10, 13 but expected as 10, 13, 2, since the items come back sorted
    // by text. The ports flagged true get the VCP mark.
    std::vector<PortEntry> ports;
    ports.push_back(PortEntry{"COM2", 2, "/dev/ttyS1", false, "16550A", {}});
    ports.push_back(PortEntry{"COM10", 10, "/dev/ttyUSB0", true, "FT232R USB UART", {}});
    ports.push_back(PortEntry{"COM13", 13, "/dev/pts/4", true, QString(), {}});
    // Empty details keep the result independent of the devices on this machine.
    const std::vector<PortItem> items = PortItemsOf(ports, [](const PortEntry &) { return PortDetails{}; });
    QCOMPARE(items.size(), size_t(3));
    QCOMPARE(items[0].text, QStringLiteral("COM10 - VCP"));
    QCOMPARE(int(items[0].number), 10);
    QCOMPARE(items[0].toolTip, QStringLiteral("/dev/ttyUSB0\nFT232R USB UART"));
    QCOMPARE(items[1].text, QStringLiteral("COM13 - VCP"));
    QCOMPARE(int(items[1].number), 13);
    // With no description the tooltip is the path alone, with no trailing line break.
    QCOMPARE(items[1].toolTip, QStringLiteral("/dev/pts/4"));
    QCOMPARE(items[2].text, QStringLiteral("COM2"));
    QCOMPARE(int(items[2].number), 2);
    QCOMPARE(items[2].toolTip, QStringLiteral("/dev/ttyS1\n16550A"));
  }

  // The system's details reach the tooltip; a port that will not open keeps its text and says why.
  void itemsCarryDetails() {
    std::vector<PortEntry> ports;
    ports.push_back(PortEntry{"COM10", 10, "/dev/ttyUSB0", true, "FT232R USB UART", {}});
    ports.push_back(PortEntry{"COM11", 11, "/dev/ttyACM0", true, QString(), {}});
    const QString problem = QStringLiteral("Нет доступа к /dev/ttyACM0");
    const std::vector<PortItem> items = PortItemsOf(ports, [&](const PortEntry &p) {
      PortDetails d;
      if (p.number == 10) {
        d.facts.driver = QStringLiteral("ftdi_sio");
        // Only the link's name is given; the tooltip puts /dev/serial/by-id/ in front of it.
        d.facts.byId = QStringLiteral("usb-FTDI_FT232R_A1-if00-port0");
      } else {
        d.problem = problem;
      }
      return d;
    });
    QCOMPARE(items.size(), size_t(2));
    QCOMPARE(items[0].text, QStringLiteral("COM10 - VCP"));
    QVERIFY(!items[0].unavailable);
    QCOMPARE(items[0].toolTip, QStringLiteral("/dev/ttyUSB0\nFT232R USB UART\n/dev/serial/by-id/"
                                              "usb-FTDI_FT232R_A1-if00-port0\nДрайвер: ftdi_sio"));
    QCOMPARE(items[1].text, QStringLiteral("COM11 - VCP"));
    QCOMPARE(int(items[1].number), 11);
    // A problem text is what makes an item unavailable; it also becomes the tooltip's last line.
    QVERIFY(items[1].unavailable);
    QCOMPARE(items[1].toolTip, QStringLiteral("/dev/ttyACM0\n") + problem);
  }

  // A gateway is a virtual port whose tooltip names its kind and address; the system's checks of
  // devices (it has none) do not make it unavailable.
  void gatewayItem_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("rfc2217") << "rfc2217://gw.local:4001"
                             << ""
                             << "rfc2217://gw.local:4001\nШлюз RFC 2217 gw.local:4001";
    QTest::newRow("raw") << "tcp://[fe80::1]:502"
                         << "9600 8N2"
                         << "tcp://[fe80::1]:502\nШлюз TCP [fe80::1]:502, 9600 бод, 8N2";
  }
  void gatewayItem() {
    QFETCH(QString, address);
    QFETCH(QString, settings);
    QFETCH(QString, toolTip);
    namespace sc = platform::serialcomm;
    QString why;
    std::optional<sc::Gateway> g = sc::ParseGatewayAddress(address, &why);
    // Must come before *g is used, as a failed parse leaves the optional empty.
    QVERIFY2(g, qPrintable(why));
    // Applies the settings to the gateway in place. The row without settings skips this, and its
    // tooltip shows no speed or format.
    if (!settings.isEmpty()) QVERIFY2(sc::ParseGatewayLine(settings, *g, &why), qPrintable(why));
    const std::vector<PortItem> items = PortItemsOf({sc::GatewayPort(20, *g)}, SystemPortDetails);
    QCOMPARE(items.size(), size_t(1));
    QCOMPARE(items[0].text, QStringLiteral("COM20 - VCP"));
    QCOMPARE(int(items[0].number), 20);
    QCOMPARE(items[0].toolTip, toolTip);
    QVERIFY(!items[0].unavailable);
  }

  // The old row is limited to 0 .. count - 1: row 5 of 3 becomes 2, and -1 becomes 0. An empty
  // list has no valid row and gives -1 whatever was focused.
  void focusAfterRefresh_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("after");
    QTest::newRow("second of two kept") << 1 << 2 << 1;
    QTest::newRow("none focused") << -1 << 2 << 0;
    QTest::newRow("first") << 0 << 3 << 0;
    QTest::newRow("past the end") << 5 << 3 << 2;
    QTest::newRow("empty list") << 1 << 0 << -1;
    QTest::newRow("empty list, none focused") << -1 << 0 << -1;
  }
  void focusAfterRefresh() {
    QFETCH(int, before);
    QFETCH(int, count);
    QFETCH(int, after);
    QCOMPARE(FocusAfterRefresh(before, count), after);
  }
};

// No widgets are created here, so the test runs without a display.
QTEST_GUILESS_MAIN(TestPortItems)
#include "tst_portitems.moc"
