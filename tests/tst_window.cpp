// The window's life: construction, the tray icon and its menu, close and quit.

#include "fakehid.h"
#include "probe.h"
#include "testsupport.h"

#include <QtTest>
#include <QtWidgets>

namespace {
// Drives real MainWindow objects and checks what they show, what they hold and what they save,
// reaching the private parts through MainWindowProbe. Qt Test calls init() before each test
// function and each data row, so a test builds its window on settings that no earlier test filled,
// then reads back through the shared store what the window wrote. Several cases depend on the
// system tray: where there is one, closing only hides the window, and where there is none, closing
// is accepted. Tests for the other situation skip themselves. FakeHid's state is global, so the
// quit test, its one user here, resets it at both ends.
QImage iconImage(const QIcon &icon) { return icon.pixmap(32, 32).toImage(); }
} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    void init();
    void construction();
    void signalsAndSlots();
    void trayMenu();
    void startsHiddenBehindTheTray();
    void settingsShowsTheSameWindow();
    void closeHidesAndWritesSettings();
    void trayActivationDoesNothing();
    void quitEndsTheEventLoop_data();
    void quitEndsTheEventLoop();
    void closeWithoutTrayQuits();
    void showsWithoutOpenGl();

private:
    // Belongs to the test object and so outlives the windows, which write settings again in their
    // destructor. Tests read it to see what a window saved.
    IsolatedSettings store;
};

void TestWindow::init()
{
    store.replace();
}

void TestWindow::construction()
{
    MainWindow window;
    MainWindowProbe probe(window);
    QCOMPARE(window.windowTitle(), QStringLiteral("Corvane Control v1.0.1.0"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Velmora"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Corvane Control"));
    QVERIFY(!QCoreApplication::organizationDomain().isEmpty());

    QVERIFY(probe.trayIcon()->isVisible());
    // The program's name alone until the bridge is first started.
    QCOMPARE(probe.trayIcon()->toolTip(), QStringLiteral("Corvane Control"));
    // QIcon has no equality operator, so both icons are rendered to 32 x 32 images and the pixels
    // are compared.
    QCOMPARE(iconImage(probe.trayIcon()->icon()), iconImage(QIcon(MainWindow::GrayIconPath)));
    QCOMPARE(probe.trayIconOwner(), &window);
    // Construction alone neither binds the socket nor starts a timer; an unconnected state here
    // means no port is taken before the bridge is started.
    QCOMPARE(probe.udpSocket()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(probe.udpSocket()->parent(), &window);
    QVERIFY(!probe.hidTimer()->isActive());
    QVERIFY(!probe.autoConnectTimer()->isActive());
    QVERIFY(!probe.deviceOpen());
    QVERIFY(!probe.quitRequested());
    QVERIFY(probe.txDatagram().isEmpty());
    QCOMPARE(probe.queued(), 0);
    QCOMPARE(probe.clients().size(), 0);

    // Both icons are compiled in, uncompressed, 256 x 256 with an alpha channel.
    for (const QString &path : {MainWindow::GrayIconPath, MainWindow::GreenIconPath}) {
        const QImage image(path);
        QCOMPARE(image.size(), QSize(256, 256));
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(QResource(path).compressionAlgorithm(), QResource::NoCompression);
    }
}

void TestWindow::signalsAndSlots()
{
    // The meta-object's own methods, in declaration order.
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QStringList methods;
    // Starting at methodOffset() leaves out what QMainWindow and its bases declare, so only the
    // class's own signals and slots are listed.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        const bool signal = method.methodType() == QMetaMethod::Signal;
        QCOMPARE(method.access(), signal ? QMetaMethod::Public : QMetaMethod::Private);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
        methods.append(QString::fromLatin1(signal ? "signal " : "slot ") + QString::fromLatin1(method.methodSignature()));
    }
    // The whole list is compared, so adding, renaming, reordering or changing the parameters of a
    // signal or slot fails here.
    QCOMPARE(methods, QStringList({"signal readyUdp()",
                                   "slot on_START_clicked()",
                                   "slot on_STOP_clicked()",
                                   "slot resetGuiElements()",
                                   "slot usb_status_slot(int)",
                                   "slot hid_receive_timer()",
                                   "slot sendUdp()",
                                   "slot receiveUdp()",
                                   "slot on_checkBox_use_defaults_clicked()",
                                   "slot on_checkBox_auto_connect_clicked()",
                                   "slot systray_activated(QSystemTrayIcon::ActivationReason)",
                                   "slot systray_message_clicked()",
                                   "slot closeEvent(QCloseEvent*)",
                                   "slot close_exit()"}));
    // The signature must be in Qt's normalized form. An unknown one gives index -1, an invalid
    // method and an empty name list, so the comparison fails instead of crashing.
    auto parameterNames = [&](const char *signature) {
        return meta.method(meta.indexOfMethod(signature)).parameterNames();
    };
    QCOMPARE(parameterNames("usb_status_slot(int)"), QList<QByteArray>{"status"});
    QCOMPARE(parameterNames("systray_activated(QSystemTrayIcon::ActivationReason)"), QList<QByteArray>{"reason"});
    QCOMPARE(parameterNames("closeEvent(QCloseEvent*)"), QList<QByteArray>{"event"});
    // Counts include inherited entries and the offset is the number inherited, so equal values
    // mean the class adds none of its own.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
}

void TestWindow::trayMenu()
{
    MainWindow window;
    MainWindowProbe probe(window);
    QMenu *menu = probe.trayMenu();
    QCOMPARE(probe.trayIcon()->contextMenu(), menu);
    QCOMPARE(menu->parent(), &window);
    QCOMPARE(menu->title(), QStringLiteral("MyMenu"));
    const QList<QAction *> actions = menu->actions();
    // The order matters beyond looks: other tests trigger Quit as action 0 and Settings as action
    // 1.
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions.at(0)->text(), QStringLiteral("Quit"));
    QCOMPARE(actions.at(1)->text(), QStringLiteral("Settings"));
    for (QAction *action : actions)
        QVERIFY(action->shortcut().isEmpty());
}

void TestWindow::startsHiddenBehindTheTray()
{
    MainWindow window;
    // Without a tray the window is the only way in, so it shows at start.
    QCOMPARE(window.isVisible(), !QSystemTrayIcon::isSystemTrayAvailable());
}

void TestWindow::settingsShowsTheSameWindow()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        QSKIP("needs a system tray");
    MainWindow window;
    QAction *settings = MainWindowProbe(window).trayMenu()->actions().at(1);
    settings->trigger();
    QVERIFY(window.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const WId id = window.winId();
    window.close();
    QVERIFY(!window.isVisible());
    settings->trigger();
    settings->trigger(); // already shown: changes nothing
    QVERIFY(window.isVisible());
    // An unchanged native id shows that closing and reopening used the same native window and did
    // not create another.
    QCOMPARE(window.winId(), id);
}

void TestWindow::closeHidesAndWritesSettings()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        QSKIP("needs a system tray");
    MainWindow window;
    MainWindowProbe probe(window);
    window.show();
    probe.ui()->lineEdit_CUSTOM->setText(QStringLiteral("4321"));
    QVERIFY(!window.close()); // ignored: the window only hides
    QVERIFY(!window.isVisible());
    QVERIFY(probe.trayIcon()->isVisible());
    // Read while the window still exists, so the 4321 comes from the close and not from the
    // destructor's later write.
    QCOMPARE(store.read().value(QStringLiteral("udp_custom_port")).toInt(), 4321);
    QCOMPARE(store.read().size(), 6);
}

void TestWindow::trayActivationDoesNothing()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        QSKIP("needs a system tray");
    MainWindow window;
    QSystemTrayIcon *icon = MainWindowProbe(window).trayIcon();
    // Emitting the signals by hand stands in for clicks on the icon. Directly connected slots run
    // before emit returns, so the check below sees their effect.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick})
        emit icon->activated(reason);
    emit icon->messageClicked();
    QVERIFY(!window.isVisible());
}

void TestWindow::quitEndsTheEventLoop_data()
{
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("running");
    QTest::newRow("window never shown") << false << false;
    QTest::newRow("window shown") << true << false;
    QTest::newRow("bridge running") << false << true;
}

void TestWindow::quitEndsTheEventLoop()
{
    QFETCH(bool, shown);
    QFETCH(bool, running);
    FakeHid::reset();
    // On the heap, so that the test can delete it at a chosen moment, after the store has been
    // replaced.
    auto window = new MainWindow;
    MainWindowProbe probe(*window);
    if (shown)
        window->show();
    probe.ui()->lineEdit_METERING->setText(QStringLiteral("1234"));
    if (running) {
        FakeHid::attach();
        // A port found free at run time keeps the bridge from failing on one that another process
        // holds.
        probe.ui()->lineEdit_LISTEN->setText(QString::number(freeUdpPort()));
        probe.ui()->START->click();
        QVERIFY(probe.hidTimer()->isActive());
        // Left open, it would be found by the check below that no tray message shows after
        // quitting.
        closeTrayMessage(); // "Running"
    }
    // Triggered from inside the loop: a quit requested before exec() starts has no effect, and the
    // loop would run on.
    QTimer::singleShot(0, probe.trayMenu()->actions().at(0), &QAction::trigger);
    // The code 99 differs from the 0 of a normal quit, so a stuck loop fails the comparison
    // instead of hanging the test.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); }); // a loop that does not end
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(probe.quitRequested());
    QVERIFY(!window->isVisible());
    // The window is not deleted yet, so quitting itself has saved the field.
    QCOMPARE(store.read().value(QStringLiteral("udp_metering_port")).toInt(), 1234);
    // Quitting is no STOP: the device of a running bridge is not closed and
    // no "Stopped" message shows.
    QCOMPARE(FakeHid::counters().closes, 0u);
    QCOMPARE(FakeHid::counters().exits, 0u);
    QCOMPARE(FakeHid::counters().openHandles, running ? 1u : 0u);
    QCOMPARE(visibleTrayMessage(), QString());

    // The destructor writes the same values once more.
    store.replace();
    delete window;
    const QVariantMap written = store.read();
    QCOMPARE(written.size(), 6);
    QCOMPARE(written.value(QStringLiteral("udp_metering_port")).toInt(), 1234);
    QCOMPARE(FakeHid::counters().closes, 0u); // nor does the teardown close it
    // The running row leaves its handle open and the device attached; neither may leak into a
    // later row.
    FakeHid::reset();
}

void TestWindow::closeWithoutTrayQuits()
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        QSKIP("needs a display without a system tray (covered by the program's own test)");
    MainWindow window;
    QVERIFY(window.isVisible());
    QVERIFY(window.close()); // accepted: the program ends as with Quit
    QCOMPARE(store.read().size(), 6);
}

void TestWindow::showsWithoutOpenGl()
{
    MainWindow window;
    // Shown explicitly, because with a tray the window starts hidden.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Nothing draws with OpenGL, so no driver is mapped for days of running.
    const QStringList drivers = openGlDriverMappings();
    QVERIFY2(drivers.isEmpty(), qPrintable(drivers.join(QLatin1String(", "))));
}

// Widgets need a QApplication, which this macro creates after calling initMain(), so the settings
// made there are in place first.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
