// The device poll: reports to Datagrams, and device loss.

#include "bridgefixture.h"
#include "fakehid.h"
#include "budget.h"

#include <QtTest>

namespace {
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// Builds a valid 10-byte report that carries seq in bytes 0 and 2, low byte first, with 0x55
// everywhere else. Sequence 7 gives 07 55 00 55 and so on, so reports with different numbers
// compare unequal up to 65535.
QByteArray report(int seq)
{
    QByteArray bytes(10, char(0x55));
    bytes[0] = char(seq & 0xff);
    bytes[2] = char((seq >> 8) & 0xff);
    return bytes;
}
} // namespace

// Each test gets a fresh bridge from init(), pushes reports into FakeHid, and checks what one poll
// makes of them: the readyUdp signal, the datagram and the counters in the window. The device loss
// tests let the timer poll instead, so they start it again themselves.
class TestReportPump : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    void init();
    // Runs after a failed test too, so no bridge lives on into the next one.
    void cleanup() { bridge.reset(); }
    void reportBecomesDatagram();
    void nothingPending();
    void wrongLengthsAreDropped_data();
    void wrongLengthsAreDropped();
    void onePollDrainsEveryPendingReport();
    void pollWithoutDevice();
    void deviceLoss();
    void deviceLossWithAutoConnectComesBack();
    void countersDoNotOverflow();

private:
    std::unique_ptr<Bridge> bridge;
};

void TestReportPump::init()
{
    bridge = std::make_unique<Bridge>();
    QVERIFY(bridge->start());
    // A timer tick whenever the event loop runs would read reports before the test's own poll()
    // and upset the exact signal counts.
    bridge->probe.hidTimer()->stop(); // polls are run by hand below
}

void TestReportPump::reportBecomesDatagram()
{
    QSignalSpy ready(bridge->window.get(), SIGNAL(readyUdp()));
    QVERIFY(FakeHid::push(hex("0102030405060708090a")));
    bridge->poll();
    QCOMPARE(ready.count(), 1);
    // The datagram is the two bytes a0 a0 followed by the unchanged 10-byte report, 12 bytes in
    // all.
    QCOMPARE(bridge->probe.txDatagram(), hex("a0a00102030405060708090a"));
    QCOMPARE(bridge->probe.queued(), 0); // the fan-out ran inside the poll
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("1"));

    QVERIFY(FakeHid::push(hex("0a0908070605040302ff")));
    bridge->poll();
    // The second report replaces the first datagram and is not appended to it.
    QCOMPARE(bridge->probe.txDatagram(), hex("a0a00a0908070605040302ff"));
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("2"));
}

void TestReportPump::nothingPending()
{
    QSignalSpy ready(bridge->window.get(), SIGNAL(readyUdp()));
    bridge->poll();
    QCOMPARE(ready.count(), 0);
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("0"));
    QVERIFY(bridge->probe.txDatagram().isEmpty());
}

void TestReportPump::wrongLengthsAreDropped_data()
{
    // The rows sit directly on both sides of the valid length of 10, and far from it.
    QTest::addColumn<int>("length");
    QTest::newRow("1 byte") << 1;
    QTest::newRow("9 bytes") << 9;
    QTest::newRow("11 bytes") << 11;
    QTest::newRow("64 bytes") << 64;
}

void TestReportPump::wrongLengthsAreDropped()
{
    QFETCH(int, length);
    QSignalSpy ready(bridge->window.get(), SIGNAL(readyUdp()));
    QVERIFY(FakeHid::push(QByteArray(length, char(0x11))));
    // A good report waits behind the bad one, so the single poll must drop the first and still go
    // on to the second. The counter then reads 1, as dropped reports are not counted.
    QVERIFY(FakeHid::push(report(7)));
    bridge->poll();
    QCOMPARE(ready.count(), 1);
    QCOMPARE(bridge->probe.txDatagram(), hex("a0a0") + report(7));
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("1"));
}

void TestReportPump::onePollDrainsEveryPendingReport()
{
    // The kernel keeps 64 reports; a late timer must not lose any of them.
    for (int i = 0; i < 64; ++i)
        QVERIFY(FakeHid::push(report(i)));
    QVERIFY(!FakeHid::push(report(64))); // the device drops the 65th

    QList<QByteArray> seen;
    // The datagram has to be copied at each signal, because the next report in the same poll
    // overwrites it.
    connect(bridge->window.get(), &MainWindow::readyUdp, this,
            [&] { seen.append(bridge->probe.txDatagram()); });
    bridge->poll();
    QCOMPARE(seen.size(), 64);
    for (int i = 0; i < 64; ++i)
        QCOMPARE(seen.at(i), hex("a0a0") + report(i));
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("64"));
    QCOMPARE(FakeHid::counters().pending, 0u);
}

void TestReportPump::pollWithoutDevice()
{
    bridge->probe.hidTimer()->start(1);
    bridge->ui->STOP->click();
    QVERIFY(!bridge->probe.deviceOpen());
    // Both kinds of read are summed, so an attempt shows whether or not it would have found a
    // report.
    const auto reads = FakeHid::counters().reads + FakeHid::counters().emptyReads;
    bridge->poll(); // returns at once; no null handle reaches the device
    QCOMPARE(FakeHid::counters().reads + FakeHid::counters().emptyReads, reads);
    QCOMPARE(FakeHid::counters().invalidHandleCalls, 0u);
}

void TestReportPump::deviceLoss()
{
    bridge->probe.hidTimer()->start(1);
    Client client(*bridge);
    client.send(hex("a0a04b41"));
    QTRY_COMPARE(bridge->probe.clients().size(), 1);
    // Takes away any message already on show, so that the one compared at the end comes from the
    // loss.
    closeTrayMessage();

    // Created only after the client has registered, so the exact comparison below sees the lines
    // of the loss alone.
    DebugLog log;
    FakeHid::detach();
    QTRY_VERIFY(!bridge->probe.hidTimer()->isActive());
    QVERIFY(!bridge->probe.deviceOpen());
    QCOMPARE(log.lines(), QStringList({"disconnecting... ", "disconnecting... "}));
    // The line is logged twice, yet the device is closed and the library shut down just once.
    QCOMPARE(FakeHid::counters().closes, 1u);
    QCOMPARE(FakeHid::counters().exits, 1u);
    QCOMPARE(bridge->ui->label_status_connection->text(), QStringLiteral("stopped"));
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("0"));
    QCOMPARE(bridge->probe.udpSocket()->state(), QAbstractSocket::UnconnectedState);
    REQUIRE_TRAY_MESSAGES();
    QTRY_COMPARE(visibleTrayMessage(), QStringLiteral("Corvane Control|USB Disconnected|Critical|10000"));

    const auto reads = FakeHid::counters().failedReads;
    // At an interval of 1 ms, a timer still running would make many failed reads in this time.
    QTest::qWait(20);
    QCOMPARE(FakeHid::counters().failedReads, reads); // no poll after the loss
}

void TestReportPump::deviceLossWithAutoConnectComesBack()
{
    bridge->probe.hidTimer()->start(1);
    bridge->ui->checkBox_auto_connect->click();
    // A count other than zero, so that the 0 expected after the return proves a reset.
    bridge->probe.setReceivedCount(40);
    FakeHid::detach();
    QTRY_VERIFY(!bridge->probe.hidTimer()->isActive());

    FakeHid::attach();
    QElapsedTimer replugged;
    replugged.start();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->probe.hidTimer()->isActive(), TestBudget::ms());
    // The wait above may last as long as the test budget allows; this holds the return itself to
    // 2.5 seconds from replugging.
    QVERIFY2(replugged.elapsed() <= 2500, qPrintable(QString::number(replugged.elapsed())));
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("0"));
    QCOMPARE(bridge->ui->lineEdit_send->text(), QStringLiteral("0"));
    REQUIRE_TRAY_MESSAGES();
    QTRY_COMPARE(visibleTrayMessage(), QStringLiteral("Corvane Control|Running|Information|10000"));
}

void TestReportPump::countersDoNotOverflow()
{
    // One report on top of 2147483647 must show 2147483648, which a signed 32-bit counter cannot
    // hold.
    bridge->probe.setReceivedCount(std::numeric_limits<qint32>::max());
    QVERIFY(FakeHid::push(report(1)));
    bridge->poll();
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("2147483648"));
}

QTEST_MAIN(TestReportPump)
#include "tst_reportpump.moc"
