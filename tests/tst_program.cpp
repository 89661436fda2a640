// The real program on a real X display, driven through its tray icon with
// real clicks.

#include "glmappings.h"
#include "program.h"
#include "budget.h"

#include <QtTest>

#include <csignal>

namespace {
const QString WindowTitle = QStringLiteral("Corvane Control v1.0.1.0");
const QStringList SettingsKeys{"auto_connect",    "udp_config_port", "udp_custom_port",
                               "udp_default_ports", "udp_listen_port", "udp_metering_port"};

QString artifact(const QString &name)
{
    QDir().mkpath(QStringLiteral(CORVANE_ARTIFACTS));
    return QStringLiteral(CORVANE_ARTIFACTS "/") + name;
}

} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private slots:
    void trayLifecycle();
    void withoutTrayTheWindowShows();
    void endsAsQuitDoesOnSignal_data();
    void endsAsQuitDoesOnSignal();
    void keepsSignalsIgnoredAtStart_data();
    void keepsSignalsIgnoredAtStart();
};

void TestProgram::trayLifecycle()
{
    XSession x;
    QVERIFY2(x.start(XSession::Tray | XSession::WindowManager), qPrintable(x.error()));
    Program program(x);
    QVERIFY(program.start());

    // At start the tray icon is all there is.
    const quint64 icon = x.waitForTrayIcon(program.pid(), TestBudget::ms());
    QVERIFY2(icon, "no tray icon embedded");
    QTest::qWait(500);
    QCOMPARE(x.visibleWindowsOf(program.pid()), QList<quint64>{icon});
    QVERIFY(x.screenshot(artifact(QStringLiteral("tray.png"))));

    // A left click opens the menu too, where the pointer is, and a click
    // away closes it.
    x.click(x.geometry(icon).center(), 1);
    quint64 menu = 0;
    QTRY_VERIFY_WITH_TIMEOUT((menu = [&] {
                                 for (quint64 w : x.visibleWindowsOf(program.pid()))
                                     if (w != icon)
                                         return w;
                                 return quint64(0);
                             }()) != 0,
                             TestBudget::ms());
    QVERIFY(x.screenshot(artifact(QStringLiteral("tray-left-click.png"))));
    QVERIFY(x.geometry(menu).adjusted(-50, -50, 50, 50).contains(x.geometry(icon).center()));
    x.click(QPoint(500, 400), 1);
    QTRY_COMPARE_WITH_TIMEOUT(x.visibleWindowsOf(program.pid()), QList<quint64>{icon}, TestBudget::ms());

    QVERIFY(x.chooseFromTrayMenu(program.pid(), icon, 1));
    const quint64 window = x.waitForWindow(program.pid(), WindowTitle, TestBudget::ms());
    QVERIFY2(window, "Settings did not show the window");
    QCOMPARE(x.geometry(window).size(), QSize(412, 265));
    QVERIFY(x.screenshot(artifact(QStringLiteral("window.png")), window));
    QVERIFY(x.screenshot(artifact(QStringLiteral("desktop.png"))));
    const QStringList drivers = openGlDriverMappings(program.pid());
    QVERIFY2(drivers.isEmpty(), qPrintable(drivers.join(QLatin1String(", "))));

    // The close button only hides the window; the program stays in the tray.
    x.click(x.closeButtonOf(window), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!x.visibleWindowsOf(program.pid()).contains(window), TestBudget::ms());
    QCOMPARE(program.process.state(), QProcess::Running);
    QCOMPARE(program.storedKeys(), SettingsKeys);

    QVERIFY(x.chooseFromTrayMenu(program.pid(), icon, 0));
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
    QCOMPARE(program.storedKeys(), SettingsKeys);
}

void TestProgram::withoutTrayTheWindowShows()
{
    XSession x;
    QVERIFY2(x.start(XSession::WindowManager), qPrintable(x.error()));
    Program program(x);
    QVERIFY(program.start());

    // Nothing offers a tray, so the window is the way in ...
    const quint64 window = x.waitForWindow(program.pid(), WindowTitle, TestBudget::ms());
    QVERIFY2(window, "the window did not show at start");
    QVERIFY(x.screenshot(artifact(QStringLiteral("window-without-tray.png")), window));

    // ... and closing it ends the program, as Quit does.
    x.click(x.closeButtonOf(window), 1);
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
    QCOMPARE(program.storedKeys(), SettingsKeys);
}

void TestProgram::endsAsQuitDoesOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM, as a session ends its programs") << SIGTERM;
    QTest::newRow("SIGINT, as Ctrl+C in a terminal") << SIGINT;
    QTest::newRow("SIGHUP, as a closed terminal") << SIGHUP;
}

void TestProgram::endsAsQuitDoesOnSignal()
{
    QFETCH(int, signalNumber);
    XSession x;
    QVERIFY2(x.start(XSession::WindowManager), qPrintable(x.error()));
    Program program(x);
    program.seedSettings({{QStringLiteral("udp_default_ports"), false},
                          {QStringLiteral("udp_metering_port"), 18150}});
    QVERIFY(program.start());
    const quint64 window = x.waitForWindow(program.pid(), WindowTitle, TestBudget::ms());
    QVERIFY2(window, "the window did not show at start");

    // A new METERING port typed into the window and not yet written by a
    // close: the field's centre, as the form places it.
    QVERIFY(x.typeInto(window, QPoint(155, 100), QStringLiteral("23456")));

    QCOMPARE(::kill(pid_t(program.pid()), signalNumber), 0);
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
    QSettings stored(program.settingsPath(), QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("udp_metering_port")).toString(), QStringLiteral("23456"));
    QCOMPARE(program.storedKeys(), SettingsKeys);
    // As after Quit, the next start finds no socket of this one's.
    QCOMPARE(QDir(program.runtimeDir()).entryList({QStringLiteral("corvane-control-*")}, QDir::System | QDir::Files),
             QStringList());
}

void TestProgram::keepsSignalsIgnoredAtStart_data()
{
    QTest::addColumn<QStringList>("launcher");
    QTest::addColumn<int>("signalNumber"); // the one the launcher ignores
    QTest::addColumn<bool>("child");       // the program is the launcher's child
    QTest::newRow("nohup, then the terminal closes") << QStringList{QStringLiteral("nohup")} << SIGHUP << false;
    // A shell without job control starts `&` commands with SIGINT ignored.
    QTest::newRow("started with & from a script, then Ctrl+C")
        << QStringList{QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\" & wait")} << SIGINT
        << true;
}

void TestProgram::keepsSignalsIgnoredAtStart()
{
    QFETCH(QStringList, launcher);
    QFETCH(int, signalNumber);
    QFETCH(bool, child);
    XSession x;
    QVERIFY2(x.start(XSession::WindowManager), qPrintable(x.error()));
    Program program(x);
    program.seedSettings({{QStringLiteral("udp_default_ports"), false},
                          {QStringLiteral("udp_metering_port"), 18150}});
    program.setLauncher(launcher);
    QVERIFY(program.start());
    qint64 pid = program.pid();
    if (child) {
        const QString children = QStringLiteral("/proc/%1/task/%1/children").arg(pid);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QFile file(children);
                return file.open(QIODevice::ReadOnly) && (pid = file.readAll().trimmed().toLongLong()) > 0;
            }(),
            TestBudget::ms());
    }
    const quint64 window = x.waitForWindow(pid, WindowTitle, TestBudget::ms());
    QVERIFY2(window, "the window did not show at start");
    QVERIFY(x.typeInto(window, QPoint(155, 100), QStringLiteral("23456")));

    // The signal its starter ignored leaves it running...
    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    QTest::qWait(500);
    QCOMPARE(program.process.state(), QProcess::Running);
    QVERIFY(x.waitForWindow(pid, WindowTitle, TestBudget::ms()));
    // ... and the others still end it as Quit does.
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
    QSettings stored(program.settingsPath(), QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("udp_metering_port")).toString(), QStringLiteral("23456"));
}

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
