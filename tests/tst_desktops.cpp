// The real program on the desktops people use, each a private session made
// here: X11 with xfce4-panel, lxqt-panel, GNOME Shell (with its
// AppIndicator extension), KDE Plasma, Cinnamon or Budgie's panel, Wayland
// (sway) with waybar or KDE Plasma on KWin, a
// session bus of its own, dunst (or the shell) as the notification server,
// and the cases
// of no tray and of a tray that comes up after the program. What a user
// would see is checked: the item on the bus and its menu, the messages that
// reach the server (with the types of their arguments), the window shown or
// hidden, what closing does. Screenshots of each land in the artifacts.

#include "desktopsession.h"
#include "loopback.h"
#include "netns.h"
#include "program.h"
#include "simclient.h"
#include "streamclient.h"
#include "budget.h"
#include "waituntil.h"

#include <QDBusArgument>
#include <QDir>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include <functional>
#include <memory>

#include <sched.h>

namespace {
const QString WindowTitle = QStringLiteral("Corvane Control v1.0.1.0");
const QString BoxTitle = QStringLiteral("Corvane Control");
using Session = DesktopSession;

QString artifact(const QString &name)
{
    QDir().mkpath(QStringLiteral(CORVANE_ARTIFACTS));
    QString file = name;
    file.replace(QLatin1Char(' '), QLatin1Char('-'));
    return QStringLiteral(CORVANE_ARTIFACTS "/desktop-") + file + QStringLiteral(".png");
}

// "green", "gray" or empty: the colour of an icon, from the mean of its
// opaque pixels.
QString iconColour(const QImage &icon)
{
    double red = 0, green = 0;
    int opaque = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            const QRgb pixel = icon.pixel(x, y);
            if (qAlpha(pixel) < 200)
                continue;
            red += qRed(pixel);
            green += qGreen(pixel);
            ++opaque;
        }
    }
    if (!opaque)
        return {};
    red /= opaque;
    green /= opaque;
    if (green > red + 40)
        return QStringLiteral("green");
    if (qAbs(green - red) < 15)
        return QStringLiteral("gray");
    return QStringLiteral("other");
}

// Starts the program with a bridge that Auto Connect starts once the
// simulated device is attached, and connects to that device.
bool startBridge(Program &program, SimDeviceClient &sim)
{
    const quint16 clientPorts[3] = {freePort(), freePort(), freePort()};
    program.seedBridgeSettings(freePort(), clientPorts);
    return program.start() && sim.connectTo(program.simSocket(), TestBudget::ms());
}

// Keeps this process, and the processes it starts from now on, on the core
// it runs on now, until the object goes.
class OneCore
{
public:
    OneCore()
    {
        sched_getaffinity(0, sizeof m_saved, &m_saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof m_saved, &m_saved); }
    OneCore(const OneCore &) = delete;
    OneCore &operator=(const OneCore &) = delete;

private:
    cpu_set_t m_saved;
};

// Clicks with the left, then the right button (`click`), and checks that
// each opens a menu: a window of the program's or a new one of the panel's
// (xfce4-panel draws the item's menu itself, Cinnamon's watcher too).
// Closes it again with a click away. Empty when all went well, else what
// went wrong.
QString eachButtonOpensAMenu(const DesktopSession &desktop, qint64 pid, const std::function<bool(int)> &click,
                             const QString &name)
{
    // Counted, not just seen: Qt's XEmbed icon is a window of the program's.
    const int programWindows = desktop.x().visibleWindowsOf(pid).size();
    const int panelWindows = desktop.panelWindowCount();
    const auto menuShown = [&] {
        return desktop.x().visibleWindowsOf(pid).size() > programWindows || desktop.panelWindowCount() > panelWindows;
    };
    for (int button : {1, 3}) {
        if (!click(button))
            return QStringLiteral("the icon is nowhere on the panel");
        const bool shown = QTest::qWaitFor(menuShown, TestBudget::ms());
        if (!desktop.screenshot(artifact(name + QStringLiteral(" button %1").arg(button))))
            return QStringLiteral("no screenshot");
        if (!shown)
            return QStringLiteral("button %1 opened no menu").arg(button);
        desktop.clickAway();
        if (!QTest::qWaitFor([&] { return !menuShown(); }, TestBudget::ms())) {
            // Which windows stayed, to tell the program's menu from the panel's.
            QStringList open;
            for (quint64 window : desktop.x().visibleWindowsOf(pid)) {
                const QRect at = desktop.x().geometry(window);
                open.append(QStringLiteral("\"%1\" %2x%3+%4+%5")
                                .arg(desktop.x().nameOf(window))
                                .arg(at.width())
                                .arg(at.height())
                                .arg(at.x())
                                .arg(at.y()));
            }
            return QStringLiteral("the menu of button %1 did not close; the program's windows: %2 (%3 before), "
                                  "the panel's: %4 (%5 before)")
                .arg(button)
                .arg(open.join(QLatin1String(", ")))
                .arg(programWindows)
                .arg(desktop.panelWindowCount())
                .arg(panelWindows);
        }
    }
    return {};
}

// The columns of session()'s rows, whichever desktop gives them.
void addSessionColumns()
{
    QTest::addColumn<int>("display");
    QTest::addColumn<int>("panel");
    QTest::addColumn<bool>("server");
    QTest::addColumn<bool>("late");
}

// The title and the text of an item's ToolTip: (s icon name, a(iiay)
// icon, s title, s text).
QPair<QString, QString> tooltipOf(const QVariant &tooltip)
{
    const QDBusArgument argument = tooltip.value<QDBusArgument>();
    QString iconName, title, text;
    argument.beginStructure();
    argument >> iconName;
    Session::largestPixmap(argument);
    argument >> title >> text;
    argument.endStructure();
    return {title, text};
}

// An X11 session with lxqt-panel (bus items, no notification server) and
// the accessibility bus, where a screen reader reads the program.
bool startReadableSession(Session &desktop)
{
    return desktop.start(false) && desktop.addSystemService(QStringLiteral("org.a11y.Bus")) &&
           desktop.startPanel(Session::Lxqt);
}

QString tooltipTitle(const QVariant &tooltip)
{
    return tooltipOf(tooltip).first;
}
} // namespace

class TestDesktops : public QObject
{
    Q_OBJECT

private slots:
    void session_data();
    void session();
    // GNOME Shell, a session of its own kind (and a ctest entry of its own,
    // run beside the others).
    void gnome_data();
    void gnome() { session(); }
    // KDE Plasma, with the same ctest entry; and kded's watcher without
    // plasmashell beside an XEmbed tray.
    void plasma_data();
    void plasma() { session(); }
    void kdedWatcherWithoutHost();
    void fromXembedToBusItem();
    void trayComesLate_data();
    void trayComesLate();
    void serverFailsToStart();
    void screenReaderReadsCaptions();
    void warningBoxClosedByClick();
    void clientsShownOnTheDesktop();
    void logoutAsTheManagerMeansIt();
    void plasmaWayland();
    // Cinnamon, with its watcher and without, and Budgie; a ctest entry of
    // their own.
    void cinnamon_data();
    void cinnamon() { session(); }
    void xembedPanels_data();
    void xembedPanels();
    void cinnamonAtLogin();
};

void TestDesktops::session_data()
{
    addSessionColumns();
    QTest::newRow("xfce") << int(Session::X11) << int(Session::Xfce) << true << false;
    QTest::newRow("lxqt") << int(Session::X11) << int(Session::Lxqt) << true << false;
    QTest::newRow("lxqt without notification server") << int(Session::X11) << int(Session::Lxqt) << false << false;
    QTest::newRow("xfce late") << int(Session::X11) << int(Session::Xfce) << true << true;
    QTest::newRow("lxqt late") << int(Session::X11) << int(Session::Lxqt) << true << true;
    QTest::newRow("x11 no tray") << int(Session::X11) << int(Session::NoPanel) << true << false;
    QTest::newRow("x11 no tray without notification server")
        << int(Session::X11) << int(Session::NoPanel) << false << false;
    QTest::newRow("waybar") << int(Session::Wayland) << int(Session::Waybar) << true << false;
    QTest::newRow("waybar late") << int(Session::Wayland) << int(Session::Waybar) << true << true;
    QTest::newRow("wayland no tray") << int(Session::Wayland) << int(Session::NoPanel) << true << false;
}

void TestDesktops::gnome_data()
{
    addSessionColumns();
    // GNOME Shell is the notification server itself. The item was dropped
    // there in a race with the shell's own questions, lost most often when
    // the shell, its bus and the program share one core: the row runs
    // thrice, twice with the whole session on one core.
    for (const char *name : {"gnome", "gnome on one core", "gnome on one core again"})
        QTest::newRow(name) << int(Session::X11) << int(Session::Gnome) << true << false;
}

void TestDesktops::plasma_data()
{
    addSessionColumns();
    // plasmashell is the notification server itself.
    QTest::newRow("plasma") << int(Session::X11) << int(Session::Plasma) << true << false;
}

void TestDesktops::cinnamon_data()
{
    addSessionColumns();
    // Cinnamon is the notification server itself.
    QTest::newRow("cinnamon") << int(Session::X11) << int(Session::Cinnamon) << true << false;
    // Budgie where its tray shows bus items; its daemon is the server.
    if (Session::budgieShowsBusItems())
        QTest::newRow("budgie") << int(Session::X11) << int(Session::Budgie) << true << false;
}

void TestDesktops::session()
{
    QFETCH(int, display);
    QFETCH(int, panel);
    QFETCH(bool, server);
    QFETCH(bool, late);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    const bool tray = panel != Session::NoPanel;
    // The session's processes inherit this one's cores.
    std::unique_ptr<OneCore> oneCore;
    if (name.contains(QLatin1String("one core")))
        oneCore = std::make_unique<OneCore>();

    Session desktop{Session::Display(display)};
    const bool shell = panel == Session::Gnome || panel == Session::Plasma || panel == Session::Cinnamon ||
                       panel == Session::Budgie;
    QVERIFY2(desktop.start(server && !shell, panel != Session::Cinnamon), qPrintable(desktop.error()));
    if (tray && !late)
        QVERIFY2(desktop.startPanel(Session::Panel(panel)), qPrintable(desktop.error()));

    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    SimDeviceClient sim;
    QVERIFY2(startBridge(program, sim), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();

    // Without a tray the window is the way in.
    if (!tray || late) {
        QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "the window did not show at start");
        QVERIFY(desktop.screenshot(artifact(name + QStringLiteral(" before tray"))));
    }
    // A tray that comes later gets the icon all the same.
    if (late)
        QVERIFY2(desktop.startPanel(Session::Panel(panel)), qPrintable(desktop.error()));

    QString item;
    if (tray) {
        item = desktop.waitForItemOf(pid, TestBudget::ms());
        QVERIFY2(!item.isEmpty(), qPrintable(desktop.registeredItems().join(QLatin1Char(' '))));
        QCOMPARE(tooltipTitle(desktop.itemProperty(item, QStringLiteral("ToolTip"))), QStringLiteral("Corvane Control"));
        QCOMPARE(iconColour(desktop.itemIcon(item)), QStringLiteral("gray"));
        if (late)
            QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()),
                     "the window shown for want of a tray stayed when the tray came");
        if (!late) {
            QTest::qWait(300);
            QVERIFY2(!desktop.windowShown(pid, WindowTitle), "the window showed although a tray is there");
        }
    }

    if (panel == Session::Gnome) {
        // Either button opens the menu, which the shell draws itself and
        // says it opened.
        for (int button : {1, 3}) {
            const int opened = desktop.menuEvents().count(QStringLiteral("opened"));
            QVERIFY2(desktop.clickIndicator(item, button), "the icon is nowhere on the panel");
            QTRY_VERIFY2_WITH_TIMEOUT(desktop.menuEvents().count(QStringLiteral("opened")) > opened,
                                      qPrintable(QStringLiteral("button %1 opened no menu").arg(button)),
                                      TestBudget::ms());
            if (button == 1)
                QVERIFY(desktop.screenshot(artifact(name + QStringLiteral(" menu"))));
            QVERIFY(desktop.clickIndicator(item, button)); // closes it again
            QTRY_VERIFY_WITH_TIMEOUT(desktop.menuEvents().count(QStringLiteral("closed")) >= opened + 1,
                                     TestBudget::ms());
        }
        // The extension switched off and on again: the icon comes back, and
        // the window stays hidden meanwhile.
        QVERIFY(desktop.setGnomeExtensionOn(false));
        QVERIFY(desktop.setGnomeExtensionOn(true));
        QVERIFY2(!desktop.waitForItemOf(pid, TestBudget::ms()).isEmpty(), "no item after the extension came back");
        QVERIFY2(!desktop.windowShown(pid, WindowTitle), "the window showed while the extension was off a moment");
    }

    if (tray && !late && display == Session::Wayland) {
        // Headless sway has no pointer to click with: waybar's call for a
        // left click (Activate) is made as waybar makes it, from another
        // process. No menu of the program's can show on Wayland without a
        // window to hang from: the window comes, as "Settings" brings it.
        QVERIFY(desktop.callItem(item, QStringLiteral("Activate")));
        QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "Activate showed no window");
        QVERIFY(desktop.closeWindow(pid, WindowTitle));
        QVERIFY(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()));
    }
    if (tray && !late && display == Session::X11 && panel != Session::Gnome) {
        // A left click opens a menu: the program's own where the panel
        // activates the item (Plasma, lxqt-panel, Cinnamon), the panel's
        // where it takes the item as a menu (xfce4-panel, Budgie). A right
        // click opens the panel's, drawn from the menu export.
        const QString failed = eachButtonOpensAMenu(
            desktop, pid, [&](int button) { return desktop.clickIndicator(item, button); }, name);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    // Auto Connect starts the bridge ("Running"), then the device goes away
    // ("USB Disconnected").
    QVERIFY(sim.attach());
    QTRY_VERIFY_WITH_TIMEOUT(sim.stats().openHandles == 1, TestBudget::ms());
    if (tray)
        QTRY_COMPARE_WITH_TIMEOUT(iconColour(desktop.itemIcon(item)),
                                  QStringLiteral("green"), 5000);
    if (server)
        QTRY_VERIFY_WITH_TIMEOUT(desktop.notifyCalls().size() == 1 && desktop.notifyCalls().first().returnedId != 0,
                                 5000);
    if (!server)
        QVERIFY2(!desktop.windowShown(pid, BoxTitle), "information showed in a box");
    QVERIFY(sim.detach());
    QTRY_COMPARE(sim.stats().closes, 1u);
    if (tray)
        QTRY_COMPARE_WITH_TIMEOUT(iconColour(desktop.itemIcon(item)),
                                  QStringLiteral("gray"), 5000);

    if (server) {
        // A call is whole once the server's reply to it follows it.
        QTRY_VERIFY_WITH_TIMEOUT(desktop.notifyCalls().size() == 2 && desktop.notifyCalls().at(1).returnedId != 0,
                                 5000);
        const QList<Session::NotifyCall> calls = desktop.notifyCalls();
        const QStringList types{"string", "uint32", "string", "string", "string", "array", "array", "int32"};
        const QStringList bodies{"Running", "USB Disconnected"};
        const QStringList urgencies{"1", "2"};
        for (int i = 0; i < 2; ++i) {
            const Session::NotifyCall &call = calls.at(i);
            QCOMPARE(call.types, types);
            QCOMPARE(call.appName, QStringLiteral("Corvane Control"));
            QCOMPARE(call.appIcon, QStringLiteral("example.velmora.CorvaneControl"));
            QCOMPARE(call.summary, QStringLiteral("Corvane Control"));
            QCOMPARE(call.body, bodies.at(i));
            QCOMPARE(call.expireTimeout, 10000);
            QCOMPARE(call.hintTypes.value(QStringLiteral("urgency")), QStringLiteral("byte"));
            QCOMPARE(call.hintValues.value(QStringLiteral("urgency")), urgencies.at(i));
            QCOMPARE(call.hintTypes.value(QStringLiteral("desktop-entry")), QStringLiteral("string"));
            QCOMPARE(call.hintValues.value(QStringLiteral("desktop-entry")),
                     QStringLiteral("example.velmora.CorvaneControl"));
        }
        // The device loss takes the place of "Running" on screen.
        QCOMPARE(calls.at(1).replacesId, calls.at(0).returnedId);
        if (tray) // the item keeps its own icon while a message shows
            QCOMPARE(desktop.itemProperty(item, QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    } else {
        // No server: the loss shows in a box of the program's own.
        QVERIFY2(desktop.waitForWindowShown(pid, BoxTitle, true, TestBudget::ms()), "no message box for the device loss");
        QVERIFY(desktop.notifyCalls().isEmpty());
    }
    QVERIFY(desktop.screenshot(artifact(name + QStringLiteral(" usb disconnected"))));

    if (!tray) {
        // Closing the window ends the program, as "Quit" does.
        QVERIFY(desktop.closeWindow(pid, WindowTitle));
        QVERIFY(program.process.waitForFinished(TestBudget::ms()));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        return;
    }

    // GNOME Shell's extension says when it drops an item it was given
    // (in its own words, misspelt as they are), which the program's next
    // registration may hide.
    const auto notDropped = [&] {
        return !desktop.panelLog().contains(QLatin1String("While initalizing proxy for"));
    };
    QVERIFY2(notDropped(), "GNOME Shell dropped the item");
    // A panel that restarts gets the item back, as it is now.
    desktop.stopPanel();
    // kded's watcher stays, still listing the item and saying a host is
    // registered: the window stands in all the same.
    if (panel == Session::Plasma)
        QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()),
                 "the window stayed hidden with plasmashell gone");
    QVERIFY2(desktop.startPanel(Session::Panel(panel)), qPrintable(desktop.error()));
    item = desktop.waitForItemOf(pid, TestBudget::ms());
    QVERIFY2(!item.isEmpty(), "no item after the panel restarted");
    QCOMPARE(iconColour(desktop.itemIcon(item)), QStringLiteral("gray"));
    // The window that stood in for plasmashell goes back to the tray.
    if (panel == Session::Plasma)
        QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()),
                 "the window stayed when plasmashell came back");

    // "Settings" and "Quit" through the item's menu.
    const QMap<QString, int> ids = desktop.menuIds(item);
    QVERIFY2(ids.contains(QStringLiteral("Settings")) && ids.contains(QStringLiteral("Quit")),
             qPrintable(QStringList(ids.keys()).join(QLatin1Char(','))));
    if (!desktop.windowShown(pid, WindowTitle)) {
        QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Settings"))));
        QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "Settings did not show the window");
    }
    QVERIFY(desktop.screenshot(artifact(name + QStringLiteral(" settings"))));
    // With a tray, closing the window hides it; the program stays.
    QVERIFY(desktop.closeWindow(pid, WindowTitle));
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()), "closing did not hide the window");
    QTest::qWait(300);
    QCOMPARE(program.process.state(), QProcess::Running);
    QVERIFY2(notDropped(), "GNOME Shell dropped the item after its restart");

    if (late) {
        // Each close looks at the tray anew: with the panel gone, closing
        // the window ends the program.
        QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Settings"))));
        QVERIFY(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()));
        desktop.stopPanel();
        QVERIFY(desktop.closeWindow(pid, WindowTitle));
        QVERIFY(program.process.waitForFinished(TestBudget::ms()));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        return;
    }
    QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Quit"))));
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::trayComesLate_data()
{
    QTest::addColumn<int>("panel");
    QTest::addColumn<bool>("used");

    // XEmbed only (trayer), with a session bus all the same. The program
    // is given its display with -display alone: the tray is looked for
    // where Qt puts the icon.
    QTest::newRow("xembed") << int(Session::Trayer) << false;
    QTest::newRow("xembed, window used") << int(Session::Trayer) << true;
    QTest::newRow("xfce") << int(Session::Xfce) << false;
    QTest::newRow("lxqt, window used") << int(Session::Lxqt) << true;
}

void TestDesktops::trayComesLate()
{
    // Autostart ran before the panel: the window shows for want of a tray,
    // the bridge runs. When the tray comes, the icon is green at once, and
    // the window goes to the tray unless the user has worked in it.
    QFETCH(int, panel);
    QFETCH(bool, used);
    const bool xembed = panel == Session::Trayer;
    Session desktop{Session::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QProcessEnvironment env = desktop.programEnvironment();
    if (xembed)
        env.remove(QStringLiteral("DISPLAY"));
    Program program(env, Program::SimulatedDevice);
    if (xembed)
        program.setArguments({QStringLiteral("-display"), desktop.x().display()});
    SimDeviceClient sim;
    QVERIFY2(startBridge(program, sim), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "the window did not show at start");
    QVERIFY(sim.attach());
    QTRY_VERIFY_WITH_TIMEOUT(sim.stats().openHandles == 1, TestBudget::ms());
    if (used)
        QVERIFY(desktop.clickInto(pid, WindowTitle));

    QVERIFY2(desktop.startPanel(Session::Panel(panel)), qPrintable(desktop.error()));
    quint64 icon = 0;
    QString item;
    if (xembed) {
        icon = desktop.x().waitForTrayIcon(pid, TestBudget::ms());
        QVERIFY2(icon, "no icon docked in the XEmbed tray");
    } else {
        item = desktop.waitForItemOf(pid, TestBudget::ms());
        QVERIFY2(!item.isEmpty(), qPrintable(desktop.registeredItems().join(QLatin1Char(' '))));
        QCOMPARE(iconColour(desktop.itemIcon(item)), QStringLiteral("green"));
    }
    if (used) {
        QTest::qWait(1500);
        QVERIFY2(desktop.windowShown(pid, WindowTitle), "the window the user worked in was taken away");
        // Closing it now hides it to the tray; the program stays.
        QVERIFY(desktop.closeWindow(pid, WindowTitle));
    }
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()), "the window stayed on screen");
    QVERIFY(desktop.screenshot(artifact(QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(" late"))));
    QTest::qWait(300);
    QCOMPARE(program.process.state(), QProcess::Running);

    // "Quit" from the icon's menu ends the program.
    if (xembed) {
        QVERIFY(desktop.x().chooseFromTrayMenu(pid, icon, 0));
    } else {
        const QMap<QString, int> ids = desktop.menuIds(item);
        QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Quit"))));
    }
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::fromXembedToBusItem()
{
    // Docked in an XEmbed tray, then a panel with a watcher and a host comes
    // (as a Cinnamon session's does just after its programs start): the
    // program moves to its own bus item, and Qt's icon leaves the XEmbed
    // tray.
    Session desktop{Session::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QVERIFY2(desktop.startPanel(Session::Trayer), qPrintable(desktop.error()));
    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    SimDeviceClient sim;
    QVERIFY2(startBridge(program, sim), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    QVERIFY2(desktop.x().waitForTrayIcon(pid, TestBudget::ms()), "no icon docked in the XEmbed tray");

    QVERIFY2(desktop.startPanel(Session::Lxqt), qPrintable(desktop.error()));
    const QString item = desktop.waitForItemOf(pid, TestBudget::ms());
    QVERIFY2(!item.isEmpty(), qPrintable(desktop.registeredItems().join(QLatin1Char(' '))));
    QTRY_VERIFY2_WITH_TIMEOUT(!desktop.x().waitForTrayIcon(pid, 0), "Qt's icon stayed in the XEmbed tray",
                              TestBudget::ms());
    QTest::qWait(500);
    QVERIFY2(!desktop.windowShown(pid, WindowTitle), "the window showed as the icon moved");
    QVERIFY(desktop.screenshot(artifact(QStringLiteral("xembed to bus item"))));
    const QMap<QString, int> ids = desktop.menuIds(item);
    QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Quit"))));
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::kdedWatcherWithoutHost()
{
    // kded's watcher says a host is registered with none there, so Qt
    // makes its icon a bus item that no XEmbed tray shows: the program's
    // window stands in, and closing it ends the program.
    Session desktop{Session::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QVERIFY2(desktop.startPanel(Session::Trayer), qPrintable(desktop.error()));
    QVERIFY2(desktop.startKdedWatcher(), qPrintable(desktop.error()));
    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    SimDeviceClient sim;
    QVERIFY2(startBridge(program, sim), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()),
             "the window stayed hidden beside a watcher without a host");
    QVERIFY(desktop.screenshot(artifact(QStringLiteral("kded watcher without host"))));
    QVERIFY(desktop.closeWindow(pid, WindowTitle));
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::serverFailsToStart()
{
    // The bus knows a notification server but cannot start it (its program
    // fails at once). The first message finds out; the next ones go to
    // their fallback (the box) without trying again.
    Session desktop{Session::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QVERIFY2(desktop.addActivatableService(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/bin/false")),
             qPrintable(desktop.error()));
    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    SimDeviceClient sim;
    QVERIFY2(startBridge(program, sim), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "the window did not show at start");

    QVERIFY(sim.attach()); // "Running": the server is tried
    QTRY_VERIFY_WITH_TIMEOUT(desktop.notifyCalls().size() == 1, TestBudget::ms());
    QTest::qWait(500); // the failure comes back at once
    QVERIFY(sim.detach()); // "USB Disconnected": straight to the box
    QVERIFY2(desktop.waitForWindowShown(pid, BoxTitle, true, TestBudget::ms()), "no message box for the device loss");
    QVERIFY(sim.attach());
    QTRY_VERIFY_WITH_TIMEOUT(sim.stats().openHandles == 1, TestBudget::ms());
    QVERIFY(sim.detach());
    QTRY_COMPARE(sim.stats().closes, 2u);
    QTest::qWait(500);
    QCOMPARE(desktop.notifyCalls().size(), 1);
}

void TestDesktops::logoutAsTheManagerMeansIt()
{
    // Logouts through the session manager, with the program in the tray and
    // a port typed into its window and not yet written. Beside it a client
    // that cancels the first logout: the program writes the port when asked
    // to save, and runs on with its icon. The second logout goes through,
    // and the program ends with the next port typed in its settings.
    Session desktop{Session::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QVERIFY2(desktop.startPanel(Session::Trayer), qPrintable(desktop.error()));
    const QProcessEnvironment manager = desktop.startSessionManager();
    QVERIFY2(!manager.isEmpty(), qPrintable(desktop.error()));
    QProcessEnvironment env = desktop.programEnvironment();
    env.insert(manager);

    QProcess canceller;
    canceller.setProcessEnvironment(env);
    canceller.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    canceller.start(QStringLiteral(CORVANE_LOGOUTCANCELLER), QStringList());
    QString said;
    const auto waitForLine = [&](const QString &line) {
        return waitUntil([&] {
            canceller.waitForReadyRead(50);
            said += QString::fromUtf8(canceller.readAll());
            return said.split(QLatin1Char('\n')).contains(line);
        }, TestBudget::ms());
    };
    QVERIFY2(waitForLine(QStringLiteral("ready")), qPrintable(said));

    Program program(env, Program::SimulatedDevice);
    program.seedSettings({{QStringLiteral("udp_default_ports"), false},
                          {QStringLiteral("udp_metering_port"), 18150}});
    QVERIFY(program.start());
    const XSession &x = desktop.x();
    const quint64 icon = x.waitForTrayIcon(program.pid(), TestBudget::ms());
    QVERIFY2(icon, "no tray icon");
    QVERIFY(x.chooseFromTrayMenu(program.pid(), icon, 1));
    const quint64 window = x.waitForWindow(program.pid(), WindowTitle, TestBudget::ms());
    QVERIFY2(window, "Settings did not show the window");
    // The METERING field's centre, as the form places it.
    const QPoint metering(155, 100);
    QVERIFY(x.typeInto(window, metering, QStringLiteral("23456")));
    const auto stored = [&program] {
        return QSettings(program.settingsPath(), QSettings::IniFormat).value(QStringLiteral("udp_metering_port")).toString();
    };

    desktop.run(QStringLiteral("xfce4-session-logout"), {QStringLiteral("--logout")});
    QVERIFY2(waitForLine(QStringLiteral("cancelled")), qPrintable(said + desktop.logOf(QStringLiteral("xfce4-session"))));
    QTRY_COMPARE_WITH_TIMEOUT(stored(), QStringLiteral("23456"), TestBudget::ms());
    // Time for a wrong end to show.
    QTest::qWait(1500);
    QVERIFY2(program.process.state() == QProcess::Running,
             qPrintable(program.debugLines().join(QLatin1Char('\n'))));
    QCOMPARE(x.waitForTrayIcon(program.pid(), TestBudget::ms()), icon);
    QVERIFY2(x.visibleWindowsOf(program.pid()).contains(window), "the window went away with the cancelled logout");

    QVERIFY(x.typeInto(window, metering, QStringLiteral("34567")));
    bool loggedOut = false;
    desktop.run(QStringLiteral("xfce4-session-logout"), {QStringLiteral("--logout")}, &loggedOut);
    QVERIFY2(loggedOut, qPrintable(desktop.logOf(QStringLiteral("xfce4-session"))));
    QVERIFY2(program.process.waitForFinished(TestBudget::ms()), "the program outlived the logout");
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.process.exitCode() == 0, qPrintable(program.debugLines().join(QLatin1Char('\n'))));
    QCOMPARE(stored(), QStringLiteral("34567"));
    QVERIFY2(waitForLine(QStringLiteral("saved")), qPrintable(said));
    QVERIFY(canceller.waitForFinished(TestBudget::ms()));
}

void TestDesktops::plasmaWayland()
{
    // KDE Plasma on Wayland: plasmashell on KWin, clicked as a pointer
    // does (KWin's fake input). plasmashell hands the item a token for each
    // click (ProvideXdgActivationToken). A right click opens Plasma's own
    // menu of the item; a left click does too from Plasma 6 on, where
    // Plasma 5 calls Activate, which gives the window. Each time the window
    // must come to the front with the focus, also from behind another
    // program's window that covers the screen and has the focus; KWin's own
    // script engine says which window has it. The program runs with
    // libwayland's log of its requests, which shows each token it hands to
    // KWin, into a file: far too much for a pipe that only the test reads.
    Session desktop{Session::KWin};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QVERIFY2(desktop.startPanel(Session::Plasma), qPrintable(desktop.error()));
    QProcessEnvironment env = desktop.programEnvironment();
    env.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    Program program(env, Program::SimulatedDevice);
    const QString log = program.logToFile();
    QVERIFY(program.start());
    const QString item = desktop.waitForItemOf(program.pid(), TestBudget::ms());
    QVERIFY2(!item.isEmpty(), "the item never registered");
    const QString version = desktop.run(QStringLiteral("plasmashell"), {QStringLiteral("--version")});
    const QRegularExpressionMatch major = QRegularExpression(QStringLiteral("(\\d+)\\.\\d+")).match(version);
    QVERIFY2(major.hasMatch(), qPrintable("plasmashell --version: " + version));
    const bool leftClickGivesMenu = major.captured(1).toInt() >= 6;

    const auto inFront = [&desktop] {
        return waitUntil([&desktop] { return desktop.kwinActiveWindow() == WindowTitle; }, TestBudget::ms());
    };
    // The other window, once there, is given the focus as a click on it
    // would: KWin keeps a window that comes up meanwhile behind the one the
    // user works in.
    const QString other = QStringLiteral("Cover");
    const auto cover = [&desktop, &other] {
        return waitUntil([&] { return desktop.kwinActiveWindow(other) == other; }, TestBudget::ms());
    };
    // Plasma's menu of the item, opened with `button`.
    const auto openMenu = [&](int button) {
        const int opened = desktop.menuEvents().count(QStringLiteral("opened"));
        if (!desktop.clickIndicator(item, button) ||
            !waitUntil([&] { return desktop.menuEvents().count(QStringLiteral("opened")) > opened; }, TestBudget::ms()))
            return false;
        QTest::qWait(300); // the menu on screen, and its grab of the keyboard
        desktop.screenshot(artifact(QStringLiteral("plasma wayland menu")));
        return true;
    };
    // An entry of it, Quit above Settings, chosen with the keys as a menu
    // takes them: Down to the entry, Enter.
    const auto fromMenu = [&](int button, int entry) {
        if (!openMenu(button))
            return false;
        for (int i = 0; i <= entry; ++i)
            if (!desktop.kwinKey(108))
                return false;
        return desktop.kwinKey(28);
    };
    // The tokens the program has handed to KWin (xdg_activation_v1's
    // activate, as libwayland logs it).
    const auto handedTokens = [&log] {
        static const QRegularExpression activate(QStringLiteral("xdg_activation_v1[@#]\\d+\\.activate\\(\"([^\"]*)\""));
        QFile file(log);
        QStringList tokens;
        if (!file.open(QIODevice::ReadOnly))
            return tokens;
        for (auto match = activate.globalMatch(QString::fromUtf8(file.readAll())); match.hasNext();)
            tokens.append(match.next().captured(1));
        return tokens;
    };

    if (leftClickGivesMenu)
        QVERIFY2(fromMenu(1, 1), "a left click gave no menu, or no Settings in it");
    else
        QVERIFY2(desktop.clickIndicator(item, 1), "the icon is nowhere on the panel");
    const bool shown = inFront();
    QVERIFY(desktop.screenshot(artifact(QStringLiteral("plasma wayland button 1"))));
    QVERIFY2(shown, qPrintable("a left click brought no window: " + desktop.kwinActiveWindow()));
    QVERIFY(desktop.startClient(QStringLiteral(CORVANE_COVERWINDOW), {}));
    QVERIFY(cover());
    QVERIFY2(fromMenu(3, 1), "no menu, or no Settings in it");
    QVERIFY2(inFront(), qPrintable("Settings left the window behind " + desktop.kwinActiveWindow()));
    // The window stays where the user leaves it: once in front, it takes
    // the focus from no window the user goes on to (the program checks a
    // second after its request whether the token worked).
    QVERIFY(cover());
    QTest::qWait(2000);
    QVERIFY2(desktop.kwinActiveWindow() == other, "the window took the focus back from the one the user went to");
    if (leftClickGivesMenu)
        QVERIFY(fromMenu(1, 1));
    else
        QVERIFY(desktop.clickIndicator(item, 1));
    QVERIFY2(inFront(), qPrintable("a left click left the window behind " + desktop.kwinActiveWindow()));

    // A click whose menu closes unused (Escape) leaves its token unused; a
    // second start then brings the window without it.
    QVERIFY(cover());
    const int given = desktop.activationTokens().size();
    QVERIFY2(openMenu(3), "no menu");
    QVERIFY(desktop.kwinKey(1));
    QVERIFY(waitUntil([&] { return desktop.menuEvents().endsWith(QStringLiteral("closed")); }, TestBudget::ms()));
    QVERIFY2(waitUntil([&] { return desktop.activationTokens().size() > given; }, TestBudget::ms()),
             "plasmashell passed no token for the click that opened its menu");
    const QStringList unused = desktop.activationTokens().mid(given);
    Program second(desktop.programEnvironment());
    second.shareStoreWith(program);
    QVERIFY(second.start());
    QVERIFY2(second.process.waitForFinished(TestBudget::ms()) && second.process.exitCode() == 0,
             qPrintable(second.debugLines().join(QLatin1Char('\n'))));
    QVERIFY2(inFront(), qPrintable("a second start left the window behind " + desktop.kwinActiveWindow()));
    for (const QString &token : unused)
        QVERIFY2(!handedTokens().contains(token),
                 qPrintable("the token of a click whose menu closed unused went to KWin: " + token));

    QVERIFY2(fromMenu(3, 0), "no menu, or no Quit in it");
    QVERIFY2(program.process.waitForFinished(TestBudget::ms()), "Quit did not end the program");
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::xembedPanels_data()
{
    QTest::addColumn<int>("panel");
    QTest::newRow("cinnamon without watcher") << int(Session::CinnamonXembed);
    if (!Session::budgieShowsBusItems())
        QTest::newRow("budgie") << int(Session::Budgie);
}

void TestDesktops::xembedPanels()
{
    // Panels whose trays are XEmbed alone, with a session bus all the same:
    // Qt's own icon docks there. Either button opens the program's menu,
    // "Settings" and "Quit" work from it, and the messages go to the
    // session's server (Cinnamon itself; dunst beside Budgie).
    QFETCH(int, panel);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    Session desktop{Session::X11};
    // Cinnamon is the window manager of its session; openbox stands in for
    // Budgie's.
    const bool budgie = panel == Session::Budgie;
    QVERIFY2(desktop.start(budgie, budgie), qPrintable(desktop.error()));
    QVERIFY2(desktop.startPanel(Session::Panel(panel)), qPrintable(desktop.error()));
    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    SimDeviceClient sim;
    QVERIFY2(startBridge(program, sim), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    const XSession &x = desktop.x();
    const quint64 icon = x.waitForTrayIcon(pid, TestBudget::ms());
    QVERIFY2(icon, "no icon docked in the panel's tray");
    QTest::qWait(300);
    QVERIFY2(!desktop.windowShown(pid, WindowTitle), "the window showed although a tray is there");

    const QString failed = eachButtonOpensAMenu(
        desktop, pid, [&](int button) { x.click(x.geometry(icon).center(), button); return true; }, name);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    QVERIFY(sim.attach()); // "Running"
    QTRY_VERIFY_WITH_TIMEOUT(desktop.notifyCalls().size() == 1 && desktop.notifyCalls().first().returnedId != 0,
                             TestBudget::ms());
    QCOMPARE(desktop.notifyCalls().first().body, QStringLiteral("Running"));

    QVERIFY(x.chooseFromTrayMenu(pid, icon, 1));
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "Settings did not show the window");
    QVERIFY(desktop.screenshot(artifact(name + QStringLiteral(" settings"))));
    QVERIFY(desktop.closeWindow(pid, WindowTitle));
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()), "closing did not hide the window");
    QTest::qWait(300);
    QCOMPARE(program.process.state(), QProcess::Running);
    QVERIFY(x.chooseFromTrayMenu(pid, icon, 0));
    QVERIFY2(program.process.waitForFinished(TestBudget::ms()), "Quit did not end the program");
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::cinnamonAtLogin()
{
    // A Cinnamon login: the program's autostart runs before the panel, the
    // shell's XEmbed tray comes first, its status applet with the watcher
    // just after. The window shows for want of a tray and goes to the tray
    // with the shell; once the watcher is there the program moves to its
    // bus item, which the status applet shows and whose menu both buttons
    // open.
    Session desktop{Session::X11};
    QVERIFY2(desktop.start(false, false), qPrintable(desktop.error()));
    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    SimDeviceClient sim;
    QVERIFY2(startBridge(program, sim), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "the window did not show at start");

    QVERIFY2(desktop.startPanel(Session::CinnamonXembed), qPrintable(desktop.error()));
    QVERIFY2(desktop.x().waitForTrayIcon(pid, TestBudget::ms()), "no icon docked in Cinnamon's tray");
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()), "the window stayed on screen");
    QVERIFY2(desktop.addCinnamonStatusApplet(), qPrintable(desktop.error()));
    const QString item = desktop.waitForItemOf(pid, TestBudget::ms());
    QVERIFY2(!item.isEmpty(), qPrintable(desktop.registeredItems().join(QLatin1Char(' '))));
    QTRY_VERIFY2_WITH_TIMEOUT(!desktop.x().waitForTrayIcon(pid, 0), "Qt's icon stayed in the XEmbed tray",
                              TestBudget::ms());
    QTest::qWait(500);
    QVERIFY2(!desktop.windowShown(pid, WindowTitle), "the window showed as the icon moved");

    const QString failed = eachButtonOpensAMenu(
        desktop, pid, [&](int button) { return desktop.clickIndicator(item, button); },
        QStringLiteral("cinnamon at login"));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QMap<QString, int> ids = desktop.menuIds(item);
    QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Quit"))));
    QVERIFY2(program.process.waitForFinished(TestBudget::ms()), "Quit did not end the program");
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::screenReaderReadsCaptions()
{
    // The session's accessibility bus, started by its session bus as a
    // desktop's is; the program's bridge to it is on, as with a screen
    // reader running.
    Session desktop{Session::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QVERIFY2(desktop.addSystemService(QStringLiteral("org.a11y.Bus")), qPrintable(desktop.error()));
    QProcessEnvironment env = desktop.programEnvironment();
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    Program program(env, Program::SimulatedDevice);
    QVERIFY(program.start());
    QVERIFY2(desktop.waitForWindowShown(program.pid(), WindowTitle, true, TestBudget::ms()), "no window");

    // The tree as pyatspi reads it, once the program is on the bus.
    QString tree;
    QTRY_VERIFY2_WITH_TIMEOUT(!(tree = desktop.run(QStringLiteral(CORVANE_PYTHON3),
                                                   {QStringLiteral(CORVANE_ACCESSIBLE_TREE),
                                                    QString::number(program.pid())}))
                                   .isEmpty(),
                              "the program never showed on the accessibility bus", TestBudget::ms());
    QStringList objects;
    for (const QString &line : tree.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        objects.append(line.trimmed());
    QFile file(artifact(QStringLiteral("accessible tree")).replace(QLatin1String(".png"), QLatin1String(".txt")));
    if (file.open(QIODevice::WriteOnly))
        file.write(tree.toUtf8());

    // Each field by its caption, and nothing else by a caption or by the
    // box around it; the boxes by their titles, the rest as it shows.
    const QStringList fields{"METERING:", "CONFIG:", "CUSTOM:", "LISTEN:", "RECEIVED:", "TRANSMITTED:",
                             "CLIENTS ACTIVE:"};
    for (const QString &caption : fields)
        QVERIFY2(objects.count(QStringLiteral("ROLE_TEXT\t") + caption) == 1,
                 qPrintable(caption + QLatin1Char('\n') + tree));
    QCOMPARE(objects.filter(QRegularExpression(QStringLiteral("^ROLE_TEXT\t"))).size(), fields.size());
    for (const char *object : {"ROLE_PANEL\tUDP/IP Ports", "ROLE_PANEL\tTransmit", "ROLE_PANEL\tReceive",
                               "ROLE_PANEL\tStatus", "ROLE_PANEL\tInterface", "ROLE_PUSH_BUTTON\tStart",
                               "ROLE_PUSH_BUTTON\tStop", "ROLE_CHECK_BOX\tUse defaults",
                               "ROLE_CHECK_BOX\tAuto Connect", "ROLE_LABEL\tstopped"})
        QVERIFY2(objects.count(QString::fromLatin1(object)) == 1, qPrintable(QString::fromLatin1(object) + QLatin1Char('\n') + tree));
}

void TestDesktops::warningBoxClosedByClick()
{
    // A tray of bus items and no notification server: a warning can only
    // show in a box of the program's, with the window hidden in the tray.
    // Its OK, clicked, ends the box and nothing else (Qt 5 took the box
    // for the last window of the program and quit with it).
    Session desktop{Session::X11};
    QVERIFY2(startReadableSession(desktop), qPrintable(desktop.error()));
    QProcessEnvironment env = desktop.programEnvironment();
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    Program program(env, Program::SimulatedDevice);
    const quint16 listen = freePort();
    const quint16 ports[3] = {freePort(), freePort(), freePort()};
    program.seedBridgeSettings(listen, ports);
    program.seedSettings({{QStringLiteral("client_limit"), 1}});
    SimDeviceClient sim;
    QVERIFY(program.start());
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    const QString item = desktop.waitForItemOf(pid, TestBudget::ms());
    QVERIFY2(!item.isEmpty(), "no item on the panel");
    QVERIFY(sim.attach());
    QTRY_VERIFY_WITH_TIMEOUT(sim.stats().openHandles == 1, TestBudget::ms());

    // The table full with one client; a second one refused.
    const in_addr bridge = ipv4(127, 0, 0, 1);
    StreamClient served(ipv4(127, 0, 0, 2), bridge, listen, ports);
    StreamClient newcomer(ipv4(127, 0, 0, 3), bridge, listen, ports);
    QVERIFY(served.valid() && newcomer.valid());
    QVERIFY2(registerWithBridge(served, sim, TestBudget::ms()), "the first client got no report");
    newcomer.keepAlive();
    QVERIFY2(desktop.waitForWindowShown(pid, BoxTitle, true, TestBudget::ms()), "no box for the full table");
    QVERIFY(desktop.screenshot(artifact(QStringLiteral("warning box"))));

    // OK where a screen reader says it is, clicked.
    QPoint ok;
    QString tree;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            tree = desktop.run(QStringLiteral(CORVANE_PYTHON3),
                               {QStringLiteral(CORVANE_ACCESSIBLE_TREE), QStringLiteral("--extents"),
                                QString::number(pid)});
            for (const QString &line : tree.split(QLatin1Char('\n'))) {
                const QStringList fields = line.trimmed().split(QLatin1Char('\t'));
                if (fields.size() != 3 || fields.at(0) != QLatin1String("ROLE_PUSH_BUTTON") ||
                    fields.at(1) != QLatin1String("OK"))
                    continue;
                const QStringList box = fields.at(2).split(QLatin1Char(' '));
                if (box.size() == 4 && box.at(2).toInt() > 0)
                    ok = QPoint(box.at(0).toInt() + box.at(2).toInt() / 2, box.at(1).toInt() + box.at(3).toInt() / 2);
            }
            return !ok.isNull();
        }(),
        "no OK button on the accessibility bus", TestBudget::ms());
    QVERIFY2(tree.contains(QLatin1String("Corvane Control serves 1 client, as many as it may: "
                                         "new clients wait until it goes silent.")),
             qPrintable(tree));
    desktop.x().click(ok, 1);
    QVERIFY2(desktop.waitForWindowShown(pid, BoxTitle, false, TestBudget::ms()), "the click did not close the box");
    QTest::qWait(500);
    QCOMPARE(program.process.state(), QProcess::Running);

    // Still bridging, still full: the client served gets reports, the
    // newcomer none.
    served.clear();
    newcomer.clear();
    QVERIFY2(registerWithBridge(served, sim, TestBudget::ms()), "no report after the box closed");
    QCOMPARE(newcomer.datagramsTotal(), quint64(0));

    // "Quit" still ends it.
    const QMap<QString, int> ids = desktop.menuIds(item);
    QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Quit"))));
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
}

void TestDesktops::clientsShownOnTheDesktop()
{
    // The program in a network namespace of its own with two links: a
    // client on each (IPv4 on one, IPv6 on the other) and a sender beyond a
    // router on the second, refused. The item's tooltip and the client
    // field's description, read from outside, follow what the bridge does.
    Namespaces ns({QStringLiteral("bridge"), QStringLiteral("lana"), QStringLiteral("lanb")});
    QVERIFY(ns.create({
        QStringLiteral("bridge link add cvlana type veth peer name cvpeera netns @lana"),
        QStringLiteral("bridge link add cvlanb type veth peer name cvpeerb netns @lanb"),
        QStringLiteral("bridge addr add 10.71.0.1/24 dev cvlana"),
        QStringLiteral("lana addr add 10.71.0.2/24 dev cvpeera"),
        QStringLiteral("bridge addr add 2001:db8:72::1/64 dev cvlanb nodad"),
        QStringLiteral("lanb addr add 2001:db8:72::2/64 dev cvpeerb nodad"),
        QStringLiteral("bridge addr add 10.72.0.1/24 dev cvlanb"),
        QStringLiteral("lanb addr add 10.72.0.2/24 dev cvpeerb"),
        QStringLiteral("lanb addr add 198.51.100.7/32 dev cvpeerb"),
        QStringLiteral("bridge link set cvlana up"),
        QStringLiteral("bridge link set cvlanb up"),
        QStringLiteral("lana link set cvpeera up"),
        QStringLiteral("lanb link set cvpeerb up"),
        QStringLiteral("bridge route add 198.51.100.0/24 via 10.72.0.2"),
    }));

    Session desktop{Session::X11};
    QVERIFY2(startReadableSession(desktop), qPrintable(desktop.error()));
    QProcessEnvironment env = desktop.programEnvironment();
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    Program program(env, Program::SimulatedDevice);
    const quint16 listen = 18153;
    const quint16 ports[3] = {18150, 18151, 18152}; // the namespaces are this run's own
    program.seedBridgeSettings(listen, ports);
    program.setNetworkNamespace(ns.name(QStringLiteral("bridge")));
    SimDeviceClient sim;
    QVERIFY(program.start());
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    const qint64 pid = program.pid();
    const QString item = desktop.waitForItemOf(pid, TestBudget::ms());
    QVERIFY2(!item.isEmpty(), "no item on the panel");
    const auto tooltip = [&] { return tooltipOf(desktop.itemProperty(item, QStringLiteral("ToolTip"))); };
    QTRY_COMPARE_WITH_TIMEOUT(tooltip().second, QStringLiteral("Not running: no device"), TestBudget::ms());
    QCOMPARE(tooltip().first, QStringLiteral("Corvane Control"));
    QVERIFY(sim.attach());
    QTRY_COMPARE_WITH_TIMEOUT(tooltip().second, QStringLiteral("Running, no clients"), TestBudget::ms());

    std::unique_ptr<StreamClient> onA, onB, beyond;
    {
        InNamespace in(ns.name(QStringLiteral("lana")));
        onA = std::make_unique<StreamClient>(QStringLiteral("10.71.0.2"), QStringLiteral("10.71.0.1"), listen, ports);
    }
    {
        InNamespace in(ns.name(QStringLiteral("lanb")));
        onB = std::make_unique<StreamClient>(QStringLiteral("2001:db8:72::2"), QStringLiteral("2001:db8:72::1"), listen,
                                             ports);
        beyond = std::make_unique<StreamClient>(QStringLiteral("198.51.100.7"), QStringLiteral("10.72.0.1"), listen,
                                                ports);
    }
    QVERIFY(onA->valid() && onB->valid() && beyond->valid());
    QVERIFY2(registerWithBridge(*onA, sim, TestBudget::ms()), "the client on the first link got no report");
    QVERIFY2(registerWithBridge(*onB, sim, TestBudget::ms()), "the client on the second link got no report");
    onA->send(QByteArray::fromHex("a0a00102030405060708"));
    QElapsedTimer silent; // the first link's client's last datagram
    silent.start();
    beyond->keepAlive();
    QTRY_COMPARE_WITH_TIMEOUT(tooltip().second,
                              QStringLiteral("Running, 2 clients\nRefused: 198.51.100.7, outside the local network"),
                              TestBudget::ms());

    // The list, as a screen reader reads it off the field, once the window
    // shows; and on the screen, as the field's tooltip.
    const QMap<QString, int> ids = desktop.menuIds(item);
    QVERIFY(desktop.clickMenu(item, ids.value(QStringLiteral("Settings"))));
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "\"Settings\" showed no window");
    QString description, tree;
    QPoint field;
    const auto readList = [&] {
        tree =
            desktop.run(QStringLiteral(CORVANE_PYTHON3), {QStringLiteral(CORVANE_ACCESSIBLE_TREE), QStringLiteral("--extents"),
                                                          QStringLiteral("--descriptions"), QString::number(pid)});
        description.clear();
        for (const QString &line : tree.split(QLatin1Char('\n'))) {
            const QStringList fields = line.trimmed().split(QLatin1Char('\t'));
            if (fields.size() == 4 && (fields.at(3).contains(QLatin1String("connected")) ||
                                       fields.at(3).startsWith(QLatin1String("No clients")))) {
                description = fields.at(3);
                const QStringList box = fields.at(2).split(QLatin1Char(' '));
                if (box.size() == 4)
                    field = QPoint(box.at(0).toInt() + box.at(2).toInt() / 2, box.at(1).toInt() + box.at(3).toInt() / 2);
            }
        }
        return description;
    };
    const QRegularExpression both(QStringLiteral(
        "^2001:db8:72::2 on cvlanb: connected \\d+ s, last heard \\d+ s ago, 0 datagrams to the device\\\\n"
        "10\\.71\\.0\\.2 on cvlana: connected \\d+ s, last heard \\d+ s ago, 1 datagram to the device\\\\n"
        "Refused lately:\\\\n"
        "198\\.51\\.100\\.7 on cvlanb: outside the local network, 1 time, last \\d+ s ago$"));
    QTRY_VERIFY2_WITH_TIMEOUT(both.match(readList()).hasMatch(), qPrintable(description), TestBudget::ms());
    desktop.x().move(field);
    QTest::qWait(1500);
    QVERIFY(desktop.screenshot(artifact(QStringLiteral("client list"))));

    // The first link's client has been silent since its payload: it leaves
    // the list within a second of its 20 s, while the other one goes on. No
    // report is sent meanwhile, so no fan-out drops it from the table. A
    // reading of the tree takes a while: the client must not be in one that
    // began a second after its 20 s, and must be in every one that ended
    // before them.
    constexpr qint64 StaleFromMs = 20001; // a client is live for 20000 ms
    const QDeadlineTimer deadline(StaleFromMs + TestBudget::ms());
    qint64 seenInReadFrom = 0, missingInReadTo = 0;
    for (;;) {
        const qint64 from = silent.elapsed();
        const bool there = readList().contains(QLatin1String("10.71.0.2 on"));
        if (!there) {
            missingInReadTo = silent.elapsed();
            break;
        }
        seenInReadFrom = from;
        QVERIFY2(!deadline.hasExpired(), qPrintable(description));
        onB->keepAlive();
        QTest::qWait(200);
    }
    QVERIFY2(seenInReadFrom < StaleFromMs + 1000 && missingInReadTo >= StaleFromMs - 100,
             qPrintable(QStringLiteral("still listed in a reading from %1 ms, gone in one that ended at %2 ms: %3")
                            .arg(seenInReadFrom)
                            .arg(missingInReadTo)
                            .arg(description)));
    QVERIFY2(description.startsWith(QLatin1String("2001:db8:72::2 on cvlanb")), qPrintable(description));
    // The refusal came less than a minute ago.
    QTRY_COMPARE_WITH_TIMEOUT(tooltip().second,
                              QStringLiteral("Running, 1 client\nRefused: 198.51.100.7, outside the local network"),
                              TestBudget::ms());

    // The device unplugged: the bridge stops, with no clients, and the
    // tooltip says why.
    QVERIFY(sim.detach());
    QTRY_COMPARE_WITH_TIMEOUT(tooltip().second, QStringLiteral("Not running: no device"), TestBudget::ms());
    QTRY_COMPARE_WITH_TIMEOUT(readList(), QStringLiteral("No clients"), TestBudget::ms());
}

QTEST_GUILESS_MAIN(TestDesktops)
#include "tst_desktops.moc"
