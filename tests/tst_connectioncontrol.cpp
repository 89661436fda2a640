// START, STOP, Auto Connect, the stop sequence and the connection messages.

#include "bridgefixture.h"
#include "fakehid.h"
#include "budget.h"

#include <QtTest>

namespace {
// QIcon has no equality operator, so icons are compared by their pixels, rendered at one fixed
// size.
QImage iconImage(const QIcon &icon) { return icon.pixmap(32, 32).toImage(); }

// Verifies the running or stopped display.
void verifyDisplay(Bridge &bridge, bool running)
{
    // A failing QCOMPARE returns from this helper only. The test that called it is marked failed
    // but still runs its next lines.
    QCOMPARE(bridge.ui->label_status_connection->text(), running ? QStringLiteral("running") : QStringLiteral("stopped"));
    QCOMPARE(bridge.ui->label_status_connection->styleSheet(),
             running ? QStringLiteral("color: rgb(0, 255, 0);") : QStringLiteral("color: rgb(255, 0, 0);"));
    QCOMPARE(iconImage(bridge.probe.trayIcon()->icon()),
             iconImage(QIcon(running ? MainWindow::GreenIconPath : MainWindow::GrayIconPath)));
    // The HID timer and the open device go with the display: both are expected while running and
    // neither while stopped, so a half-finished start or stop fails here.
    QCOMPARE(bridge.probe.hidTimer()->isActive(), running);
    QCOMPARE(bridge.probe.deviceOpen(), running);
}

// The lines of the tray icon's tooltip below the program's name.
QString toolTipState(Bridge &bridge)
{
    // The prefix is 16 characters long: 15 for the name and one for the line break. A tooltip
    // without it comes back whole in brackets, so the comparison fails and shows the actual text.
    const QString text = bridge.probe.trayIcon()->toolTip();
    return text.startsWith(QLatin1String("Corvane Control\n")) ? text.mid(16) : QStringLiteral("(") + text + ')';
}

// Tries the port by binding a socket of its own. That socket goes out of scope on return, so the
// probe does not keep the port it found free.
bool portIsFree(quint16 port)
{
    QUdpSocket socket;
    return socket.bind(port);
}
} // namespace

// Drives a MainWindow through its buttons, check box and slots, with FakeHid in place of the
// device and real UDP sockets on the network side. Nearly every test builds its own Bridge, acts
// on it, then compares the display, the socket state, the FakeHid counters, the debug log and the
// tray message. Tray messages and datagrams arrive through the event loop and are waited for with
// QTRY macros; what a click or slot does directly is checked at once.
class TestConnectionControl : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    void startRunsTheBridge();
    void startWithoutDevice();
    void startTwiceChangesNothing();
    void stopRunsTheStopSequence();
    void stopWhileStoppedDoesNothing();
    void startAfterStopBindsAgain();
    void resetGuiElementsTwice();
    // Qt Test calls a slot ending in _data first, then runs the slot of the same name once for
    // each row it added.
    void usbStatus_data();
    void usbStatus();
    void autoConnect();
    void autoConnectRestoredFromSettings();
    void uncheckingAutoConnectKeepsRunning();
    void unusableListenPort_data();
    void unusableListenPort();
    void takenListenPortWarnsOnce();
    void unopenableDeviceWarnsOncePerAttach();
    void startClickedOnUnopenableDeviceWarnsEachTime();
    void accessWarningText_data();
    void accessWarningText();
};

void TestConnectionControl::startRunsTheBridge()
{
    Bridge bridge;
    // A leftover value that differs from "0", so the check below proves that the start resets the
    // field.
    bridge.ui->lineEdit_received->setText(QStringLiteral("17"));
    DebugLog log;
    QVERIFY(bridge.start());

    verifyDisplay(bridge, true);
    QCOMPARE(bridge.probe.hidTimer()->interval(), 1);
    QCOMPARE(bridge.ui->lineEdit_received->text(), QStringLiteral("0"));
    QCOMPARE(bridge.ui->lineEdit_send->text(), QStringLiteral("0"));
    QCOMPARE(bridge.ui->lineEdit_clients->text(), QStringLiteral("0"));
    QCOMPARE(bridge.probe.udpSocket()->state(), QAbstractSocket::BoundState);
    QCOMPARE(bridge.probe.udpSocket()->localPort(), bridge.listenPort);
    // The bound state is also checked from outside: a second socket must fail to get the port.
    QVERIFY(!portIsFree(bridge.listenPort));

    const FakeHid::Counters device = FakeHid::counters();
    QCOMPARE(device.opens, 1u);
    QCOMPARE(device.setNonblockingCalls, 1u);
    QCOMPARE(device.inits, 0u); // hid_open initialises the library itself
    QVERIFY(log.lines().isEmpty());
    QCOMPARE(toolTipState(bridge), QStringLiteral("Running, no clients"));
    // Placed after the checks that need no tray message, so they have already run when this
    // requirement is tested.
    REQUIRE_TRAY_MESSAGES();
    QTRY_COMPARE(visibleTrayMessage(), QStringLiteral("Corvane Control|Running|Information|10000"));
}

void TestConnectionControl::startWithoutDevice()
{
    Bridge bridge;
    DebugLog log;
    bridge.ui->START->click();
    verifyDisplay(bridge, false);
    // The field is still empty, not "0": without a device the attempt ends before the counters are
    // reset.
    QVERIFY(bridge.ui->lineEdit_received->text().isEmpty());
    QCOMPARE(bridge.probe.udpSocket()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(FakeHid::counters().failedOpens, 1u);
    QCOMPARE(FakeHid::counters().enumerations, 1u); // looked for, found absent
    QVERIFY(log.lines().isEmpty());
    QCOMPARE(toolTipState(bridge), QStringLiteral("Not running: no device"));
    // That no message appears can only be shown by letting the event loop run for a while. One
    // that came after these 50 ms would go unnoticed.
    QTest::qWait(50);
    QCOMPARE(visibleTrayMessage(), QString());
}

void TestConnectionControl::startTwiceChangesNothing()
{
    Bridge bridge;
    QVERIFY(bridge.start());
    // A marker value: a second start that ran in full would set the count back to 0.
    bridge.probe.setReceivedCount(5);
    // Removes the "Running" message of the first start, so anything visible later comes from the
    // second click.
    closeTrayMessage();
    bridge.ui->START->click();
    QCOMPARE(FakeHid::counters().opens, 1u);
    QCOMPARE(bridge.probe.receivedCount(), 5);
    QTest::qWait(50);
    QCOMPARE(visibleTrayMessage(), QString());
}

void TestConnectionControl::stopRunsTheStopSequence()
{
    Bridge bridge;
    QVERIFY(bridge.start());
    Client client(bridge);
    // One datagram is enough to become a client. It travels through a real socket, so the count of
    // 1 is waited for, not read at once.
    client.send(QByteArray::fromHex("a0a04b41"));
    QTRY_COMPARE(bridge.ui->lineEdit_clients->text(), QStringLiteral("1"));
    QTRY_COMPARE(toolTipState(bridge), QStringLiteral("Running, 1 client"));
    bridge.ui->lineEdit_received->setText(QStringLiteral("12"));
    closeTrayMessage();

    // Created only after the start, so the log holds just what STOP writes.
    DebugLog log;
    bridge.ui->STOP->click();
    verifyDisplay(bridge, false);
    QCOMPARE(toolTipState(bridge), QStringLiteral("Stopped"));
    QCOMPARE(log.lines(), QStringList({"disconnecting... "}));
    QCOMPARE(FakeHid::counters().closes, 1u);
    // STOP also shuts the HID library down after closing the device, so both counters go to 1 and
    // no handle stays open.
    QCOMPARE(FakeHid::counters().exits, 1u);
    QCOMPARE(FakeHid::counters().openHandles, 0u);
    QCOMPARE(bridge.probe.clients().size(), 0);
    QCOMPARE(bridge.ui->lineEdit_clients->text(), QStringLiteral("0"));
    QCOMPARE(bridge.ui->lineEdit_received->text(), QStringLiteral("12")); // counters keep their last values
    QCOMPARE(bridge.probe.udpSocket()->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(portIsFree(bridge.listenPort));
    QTest::qWait(50);
    QCOMPARE(visibleTrayMessage(), QString()); // STOP shows no message
}

void TestConnectionControl::stopWhileStoppedDoesNothing()
{
    // Without a start before it, STOP must neither log nor close a device nor shut the library
    // down.
    Bridge bridge;
    DebugLog log;
    bridge.ui->STOP->click();
    QVERIFY(log.lines().isEmpty());
    QCOMPARE(FakeHid::counters().closes, 0u);
    QCOMPARE(FakeHid::counters().exits, 0u);
}

void TestConnectionControl::startAfterStopBindsAgain()
{
    Bridge bridge;
    QVERIFY(bridge.start());
    bridge.ui->STOP->click();
    DebugLog log;
    bridge.ui->START->click();
    verifyDisplay(bridge, true);
    // Getting the same port again works only if STOP has released it.
    QCOMPARE(bridge.probe.udpSocket()->localPort(), bridge.listenPort);
    QVERIFY(log.lines().isEmpty());
    // The counters run on through the whole test: one open for each of the two starts.
    QCOMPARE(FakeHid::counters().opens, 2u);
}

void TestConnectionControl::resetGuiElementsTwice()
{
    Bridge bridge;
    QVERIFY(bridge.start());
    DebugLog log;
    // The slot is called directly to show its own share of stopping: labels, client count and
    // socket. The second call finds the socket already unbound and must simply log again.
    bridge.probe.invoke("resetGuiElements");
    bridge.probe.invoke("resetGuiElements");
    QCOMPARE(log.lines(), QStringList({"disconnecting... ", "disconnecting... "}));
    QCOMPARE(bridge.ui->label_status_connection->text(), QStringLiteral("stopped"));
    QCOMPARE(bridge.ui->lineEdit_clients->text(), QStringLiteral("0"));
    QCOMPARE(bridge.probe.udpSocket()->state(), QAbstractSocket::UnconnectedState);
    // Neither the timers nor the device are touched.
    QVERIFY(bridge.probe.hidTimer()->isActive());
    QVERIFY(bridge.probe.deviceOpen());
}

// Only -1 also resets the display; 1 and 0 just show a message, and 5 stands for a status that has
// none. Qt Test stores the plain literals as QString, which matches the message column.
void TestConnectionControl::usbStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("resets");
    QTest::newRow("-1") << -1 << "Corvane Control|USB Disconnected|Critical|10000" << true;
    QTest::newRow("1") << 1 << "Corvane Control|Running|Information|10000" << false;
    QTest::newRow("0") << 0 << "Corvane Control|Stopped|Information|10000" << false;
    QTest::newRow("5") << 5 << "" << false;
}

void TestConnectionControl::usbStatus()
{
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, resets);
    Bridge bridge;
    DebugLog log;
    bridge.probe.usbStatus(status);
    // Read straight after the call, with no wait: the reset must happen inside usbStatus itself.
    QCOMPARE(log.count(QStringLiteral("disconnecting... ")), resets ? 1 : 0);
    REQUIRE_TRAY_MESSAGES();
    if (message.isEmpty()) {
        QTest::qWait(50);
        QCOMPARE(visibleTrayMessage(), QString());
    } else {
        QTRY_COMPARE(visibleTrayMessage(), message);
    }
}

void TestConnectionControl::autoConnect()
{
    Bridge bridge;
    FakeHid::attach();
    QElapsedTimer sinceChecked;
    bridge.ui->checkBox_auto_connect->click();
    // Started after the click, so the measured time is slightly shorter than the timer's own.
    sinceChecked.start();
    QVERIFY(!bridge.ui->START->isEnabled());
    QVERIFY(!bridge.ui->STOP->isEnabled());
    QVERIFY(bridge.probe.autoConnectTimer()->isActive());
    QCOMPARE(bridge.probe.autoConnectTimer()->interval(), 2000);
    QVERIFY(!bridge.probe.hidTimer()->isActive()); // the first attempt comes later, not at once

    QTRY_VERIFY_WITH_TIMEOUT(bridge.probe.hidTimer()->isActive(), TestBudget::ms());
    // The limit is 1900, not 2000, because a coarse Qt timer may fire up to 5% early, which is 100
    // ms here, and the stopwatch started a little late.
    QVERIFY2(sinceChecked.elapsed() >= 1900, qPrintable(QString::number(sinceChecked.elapsed())));
    QCOMPARE(FakeHid::counters().opens, 1u);
}

void TestConnectionControl::autoConnectRestoredFromSettings()
{
    // Declared before the window, so it is destroyed after it and the isolated settings are in
    // place for the window's whole life.
    IsolatedSettings store;
    store.replace({{"auto_connect", true}});
    FakeHid::reset();
    // Built directly, after the store is filled, because the setting is taken up during
    // construction. No event loop runs between here and the checks.
    MainWindow window;
    MainWindowProbe probe(window);
    QVERIFY(probe.ui()->checkBox_auto_connect->isChecked());
    QVERIFY(!probe.ui()->START->isEnabled());
    QVERIFY(!probe.ui()->STOP->isEnabled());
    QVERIFY(probe.autoConnectTimer()->isActive());
    QCOMPARE(probe.autoConnectTimer()->interval(), 2000);
}

void TestConnectionControl::uncheckingAutoConnectKeepsRunning()
{
    Bridge bridge;
    QVERIFY(bridge.start());
    // The first click turns Auto Connect on and disables the buttons, the second turns it off
    // again. The run started before must survive both.
    bridge.ui->checkBox_auto_connect->click();
    bridge.ui->checkBox_auto_connect->click();
    QVERIFY(bridge.ui->START->isEnabled());
    QVERIFY(bridge.ui->STOP->isEnabled());
    QVERIFY(!bridge.probe.autoConnectTimer()->isActive());
    verifyDisplay(bridge, true);
}

// Text that is no number is logged as 0, while numbers out of range are logged as typed. They must
// not be cut to 16 bits: 65536 would become 0, which lets the system pick a port, and 99999 would
// become 34463, a valid one. "taken" is a placeholder, since the port is known only once the test
// has its Bridge.
void TestConnectionControl::unusableListenPort_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("logged");
    QTest::newRow("empty") << "" << "0";
    QTest::newRow("letters") << "abc" << "0";
    QTest::newRow("0") << "0" << "0";
    QTest::newRow("-1") << "-1" << "-1";
    QTest::newRow("65536") << "65536" << "65536";
    QTest::newRow("99999") << "99999" << "99999";
    QTest::newRow("taken") << "taken" << "taken";
}

void TestConnectionControl::unusableListenPort()
{
    QFETCH(QString, listen);
    QFETCH(QString, logged);
    Bridge bridge;
    QUdpSocket holder;
    if (listen == QLatin1String("taken")) {
        // The holder keeps the port until the test ends, so the bridge's own bind has to fail.
        QVERIFY(holder.bind(bridge.listenPort));
        listen = logged = QString::number(bridge.listenPort);
    }
    bridge.ui->lineEdit_LISTEN->setText(listen);
    // A failed start must leave the counters of the last run alone, so this value has to survive.
    bridge.ui->lineEdit_received->setText(QStringLiteral("12"));

    DebugLog log;
    QVERIFY(!bridge.start());
    // The start is abandoned: the device is closed again and nothing shows
    // "running", though the attempt is logged.
    QCOMPARE(log.lines(), QStringList({"Unable to bind socket to port: " + logged, "disconnecting... "}));
    verifyDisplay(bridge, false);
    QCOMPARE(bridge.ui->lineEdit_received->text(), QStringLiteral("12"));
    const FakeHid::Counters device = FakeHid::counters();
    // The device is opened before the port is bound, so a bind failure has to undo the open: one
    // open, one close, one library exit.
    QCOMPARE(device.opens, 1u);
    QCOMPARE(device.closes, 1u);
    QCOMPARE(device.exits, 1u);
    QCOMPARE(bridge.probe.udpSocket()->state(), QAbstractSocket::UnconnectedState);
    // The tooltip shows what the user typed, not the parsed number: "abc" appears as "abc" though
    // the log says 0, and an empty field appears as "(empty)".
    const QString shown = listen.trimmed().isEmpty() ? QStringLiteral("(empty)") : listen.trimmed();
    QCOMPARE(toolTipState(bridge), QStringLiteral("Not running: the LISTEN port %1 cannot be used").arg(shown));
    REQUIRE_TRAY_MESSAGES();
    QTRY_VERIFY(!visibleTrayMessage().isEmpty());
    const QString message = visibleTrayMessage();
    // Only the start, the key phrase and the end are fixed here, so the rest of the wording may
    // change without breaking the test.
    QVERIFY2(message.startsWith(QLatin1String("Corvane Control|")), qPrintable(message));
    QVERIFY2(message.contains(QLatin1String("cannot be used")), qPrintable(message));
    QVERIFY2(message.endsWith(QLatin1String("|Warning|10000")), qPrintable(message));
}

void TestConnectionControl::takenListenPortWarnsOnce()
{
    REQUIRE_TRAY_MESSAGES();
    Bridge bridge;
    QUdpSocket holder;
    QVERIFY(holder.bind(bridge.listenPort));
    QVERIFY(!bridge.start());
    QTRY_VERIFY(visibleTrayMessage().contains(QLatin1String("cannot be used")));
    closeTrayMessage();

    // Retries with the same LISTEN text stay quiet ...
    bridge.ui->START->click();
    bridge.ui->START->click();
    QTest::qWait(50);
    QCOMPARE(visibleTrayMessage(), QString());
    // One warned attempt and two quiet ones: a quiet retry still opens the device, fails to bind
    // and closes it again.
    QCOMPARE(FakeHid::counters().opens, 3u);
    QCOMPARE(FakeHid::counters().closes, 3u);

    // ... a changed text warns again ...
    bridge.ui->lineEdit_LISTEN->setText(QStringLiteral("0"));
    bridge.ui->START->click();
    QTRY_VERIFY(visibleTrayMessage().contains(QLatin1String("cannot be used")));
    closeTrayMessage();

    // ... and so does a failure after a start that succeeded.
    bridge.ui->lineEdit_LISTEN->setText(QString::number(bridge.listenPort));
    // The port has to be let go for the start to succeed, and is taken again only after STOP has
    // released it.
    holder.close();
    QVERIFY(bridge.start());
    bridge.ui->STOP->click();
    QVERIFY(holder.bind(bridge.listenPort));
    closeTrayMessage();
    bridge.ui->START->click();
    QTRY_VERIFY(visibleTrayMessage().contains(QLatin1String("cannot be used")));
}

namespace {
// Compared as a whole, including the reason the fake gives for the refused open, so a change to
// the program's wording or to that reason must be made here too.
const QString AccessWarning = QStringLiteral(
    "Corvane Control|The Corvane device is attached, but it cannot be opened "
    "(Failed to open a device with path '/dev/hidraw0': Permission denied). "
    "See \"Device access\" in the README or in man corvane-control.|Warning|10000");

// One Auto Connect attempt: START as the timer runs it, not as a click.
void retry(Bridge &bridge) { bridge.probe.invoke("on_START_clicked"); }

// The tray message that shows within a moment, or empty.
QString messageAfterAttempt()
{
    // Gives a message time to show, then closes it, so the next check does not see this one again.
    QTest::qWait(50);
    const QString shown = visibleTrayMessage();
    closeTrayMessage();
    return shown;
}
} // namespace

void TestConnectionControl::unopenableDeviceWarnsOncePerAttach()
{
    REQUIRE_TRAY_MESSAGES();
    Bridge bridge;
    FakeHid::attach();
    // Attached but not openable, unlike startWithoutDevice, where nothing is found at all. Only
    // this case deserves the access warning.
    FakeHid::setOpenable(false);
    DebugLog log;

    retry(bridge);
    QTRY_COMPARE(visibleTrayMessage(), AccessWarning);
    closeTrayMessage();
    verifyDisplay(bridge, false);
    QCOMPARE(toolTipState(bridge), QStringLiteral("Not running: the device cannot be opened"));
    QCOMPARE(bridge.probe.udpSocket()->state(), QAbstractSocket::UnconnectedState);

    // Auto Connect keeps trying without a word ...
    retry(bridge);
    retry(bridge);
    QCOMPARE(messageAfterAttempt(), QString());
    // The warned attempt and the two silent ones: silence does not mean that the open was skipped.
    QCOMPARE(FakeHid::counters().failedOpens, 3u);

    // ... an absent device stays silent, and a new attach warns again ...
    FakeHid::detach();
    // An attempt is made while the device is away, so the absence is met by a retry before the
    // device returns.
    retry(bridge);
    QCOMPARE(messageAfterAttempt(), QString());
    FakeHid::attach();
    retry(bridge);
    QTRY_COMPARE(visibleTrayMessage(), AccessWarning);
    closeTrayMessage();
    retry(bridge);
    QCOMPARE(messageAfterAttempt(), QString());

    // ... once access is granted the bridge starts as usual ...
    FakeHid::setOpenable(true);
    retry(bridge);
    verifyDisplay(bridge, true);
    QTRY_COMPARE(visibleTrayMessage(), QStringLiteral("Corvane Control|Running|Information|10000"));
    closeTrayMessage();

    // ... and losing access after a run is a new case to tell.
    bridge.ui->STOP->click();
    FakeHid::setOpenable(false);
    retry(bridge);
    QTRY_COMPARE(visibleTrayMessage(), AccessWarning);
    // Of all the attempts only the one with access granted counts as an open; the refused ones go
    // to failedOpens.
    QCOMPARE(FakeHid::counters().opens, 1u);
    // The one line comes from STOP: refused opens and the retry without a device write nothing to
    // the log.
    QVERIFY2(log.lines() == QStringList{"disconnecting... "}, qPrintable(log.lines().join('\n')));
}

void TestConnectionControl::startClickedOnUnopenableDeviceWarnsEachTime()
{
    REQUIRE_TRAY_MESSAGES();
    Bridge bridge;
    FakeHid::attach();
    FakeHid::setOpenable(false);
    // Two clicks in one attach: under the once-per-attach rule of the retries, the second would
    // show nothing.
    for (int click = 0; click < 2; ++click) {
        bridge.ui->START->click();
        QTRY_COMPARE(visibleTrayMessage(), AccessWarning);
        closeTrayMessage();
    }
    // A click is an answer the user waits for; the retries after it are not.
    retry(bridge);
    QCOMPARE(messageAfterAttempt(), QString());
}

// The reason is trimmed before it is put in brackets, and an empty one is replaced by a fixed
// phrase so that the brackets are never empty.
void TestConnectionControl::accessWarningText_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("shown");
    QTest::newRow("hidraw") << "Failed to open a device with path '/dev/hidraw3': Permission denied"
                            << "(Failed to open a device with path '/dev/hidraw3': Permission denied)";
    QTest::newRow("blanks around") << "  Device busy \n" << "(Device busy)";
    QTest::newRow("none") << "" << "(no reason given)";
}

void TestConnectionControl::accessWarningText()
{
    QFETCH(QString, reason);
    QFETCH(QString, shown);
    // Calls the text builder directly, without a window or a device, so reasons can be tried that
    // the fake does not give.
    const QString text = DeviceAccessNotice::warning(reason);
    QVERIFY2(text.startsWith(QLatin1String("The Corvane device is attached, but it cannot be opened ")), qPrintable(text));
    // The expected part includes the brackets, so blanks left around "Device busy" would make the
    // search fail.
    QVERIFY2(text.contains(shown), qPrintable(text));
    // The README's section, by its title.
    QVERIFY2(text.contains(QLatin1String("\"Device access\" in the README")), qPrintable(text));
}

// Makes the QApplication that the widgets and the tray icon need, and calls initMain before that,
// so the Qt settings are in place when the application object is created.
QTEST_MAIN(TestConnectionControl)
#include "tst_connectioncontrol.moc"
