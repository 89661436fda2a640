// The tray menu as panels read it over D-Bus: labels in the menu protocol's
// spelling, separators and disabled entries, which events run an entry, and
// the announcement of a change; and each method called over a bus of the
// test's own by a client in another process, which must get its answer.

#include "desktop/dbusmenu.h"
#include "budget.h"
#include "privatebus.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

namespace {
const QString Interface = QStringLiteral("com.canonical.dbusmenu.");
// Long for an answer from an idle process, short enough that a call that
// gets none fails the test quickly.
int replyTimeoutSeconds()
{
    return TestBudget::ms() / 3000;
}
} // namespace

class TestDBusMenu : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void labels_data();
    void labels();
    void layout();
    void events_data();
    void events();
    void changeIsAnnounced();
    void overTheBus_data();
    void overTheBus();

private:
    // The tray menu as the program has it, exported on a private bus as the
    // program exports it, for the calls over the bus.
    PrivateBus m_bus;
    QMenu m_menu;
    QAction *m_quit = nullptr;
    DBusMenu m_exported;
};

void TestDBusMenu::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("gdbus")).isEmpty(),
             "gdbus (Debian package libglib2.0-bin) calls the menu over the bus");
    QVERIFY2(m_bus.start(), qPrintable(m_bus.error()));
    m_quit = m_menu.addAction(QStringLiteral("Quit"));
    m_menu.addSeparator();
    m_menu.addAction(QStringLiteral("Settings"))->setEnabled(false);
    m_exported.setMenu(&m_menu);
    QVERIFY(m_bus.connection().registerObject(DBusMenu::Path, &m_exported, QDBusConnection::ExportAdaptors));
}

void TestDBusMenu::labels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("label");

    QTest::newRow("plain") << QStringLiteral("Quit") << QStringLiteral("Quit");
    QTest::newRow("mnemonic") << QStringLiteral("&Settings") << QStringLiteral("_Settings");
    QTest::newRow("underscore") << QStringLiteral("a_b") << QStringLiteral("a__b");
    QTest::newRow("ampersand") << QStringLiteral("R&&D") << QStringLiteral("R&D");
}

void TestDBusMenu::labels()
{
    QFETCH(QString, text);
    QFETCH(QString, label);
    QMenu menu;
    menu.addAction(text);
    DBusMenu exported;
    exported.setMenu(&menu);
    QCOMPARE(exported.itemProperty(1, QStringLiteral("label")).toString(), label);
}

void TestDBusMenu::layout()
{
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"));
    menu.addSeparator();
    menu.addAction(QStringLiteral("Settings"))->setEnabled(false);
    DBusMenu exported;
    exported.setMenu(&menu);

    const DBusMenuLayoutItem root = exported.layout(0, -1, {});
    QCOMPARE(root.id, 0);
    QCOMPARE(root.properties.value(QStringLiteral("children-display")).toString(), QStringLiteral("submenu"));
    QCOMPARE(root.children.size(), 3);
    QCOMPARE(root.children.at(0).properties, QVariantMap({{QStringLiteral("label"), QStringLiteral("Quit")}}));
    QCOMPARE(root.children.at(1).properties.value(QStringLiteral("type")).toString(), QStringLiteral("separator"));
    QCOMPARE(root.children.at(2).properties.value(QStringLiteral("enabled")), QVariant(false));
    // Depth 0 is the item alone; asked-for names only.
    QVERIFY(exported.layout(0, 0, {}).children.isEmpty());
    QCOMPARE(exported.layout(0, 1, {QStringLiteral("type")}).children.at(0).properties, QVariantMap());
    // Unknown ids are left out of a group.
    QCOMPARE(exported.groupProperties({1, 7}, {}).size(), 1);
}

void TestDBusMenu::events_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("quits");
    QTest::addColumn<int>("settings");

    QTest::newRow("clicked") << 1 << QStringLiteral("clicked") << true << 1 << 0;
    QTest::newRow("hovered") << 1 << QStringLiteral("hovered") << true << 0 << 0;
    QTest::newRow("separator") << 2 << QStringLiteral("clicked") << true << 0 << 0;
    QTest::newRow("disabled") << 3 << QStringLiteral("clicked") << true << 0 << 0;
    QTest::newRow("unknown id") << 9 << QStringLiteral("clicked") << false << 0 << 0;
    QTest::newRow("root") << 0 << QStringLiteral("clicked") << true << 0 << 0;
}

void TestDBusMenu::events()
{
    QFETCH(int, id);
    QFETCH(QString, event);
    QFETCH(bool, known);
    QFETCH(int, quits);
    QFETCH(int, settings);
    QMenu menu;
    QAction *quit = menu.addAction(QStringLiteral("Quit"));
    menu.addSeparator();
    QAction *other = menu.addAction(QStringLiteral("Settings"));
    other->setEnabled(false);
    QSignalSpy quitSpy(quit, &QAction::triggered);
    QSignalSpy otherSpy(other, &QAction::triggered);
    DBusMenu exported;
    exported.setMenu(&menu);

    QCOMPARE(exported.trigger(id, event), known);
    // The entry runs from the event loop, after the panel has its answer.
    QCOMPARE(quitSpy.count(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(quitSpy.count(), quits);
    QCOMPARE(otherSpy.count(), settings);
}

void TestDBusMenu::changeIsAnnounced()
{
    QMenu menu;
    QAction *quit = menu.addAction(QStringLiteral("Quit"));
    DBusMenu exported;
    exported.setMenu(&menu);
    const uint before = exported.revision();
    QSignalSpy updated(&exported, &DBusMenu::LayoutUpdated);
    quit->setText(QStringLiteral("End"));
    QCOMPARE(updated.count(), 1);
    QVERIFY(exported.revision() > before);
    QCOMPARE(updated.first().at(0).toUInt(), exported.revision());
    QCOMPARE(exported.itemProperty(1, QStringLiteral("label")).toString(), QStringLiteral("End"));
}

void TestDBusMenu::overTheBus_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("arguments");
    // What gdbus prints: the reply in GVariant text, or the error it got.
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("quits");

    // The error the menu sends for what it does not have (no answer at all
    // would print NoReply or Timeout).
    const QString error = QStringLiteral(R"(Error: GDBus\.Error:org\.freedesktop\.DBus\.Error\.InvalidArgs: (?s:.+))");
    const QString layout = QStringLiteral(
        R"(\(uint32 \d+, \(0, \{'children-display': <'submenu'>\}, )"
        R"(\[<\(1, \{'label': <'Quit'>\}, @av \[\]\)>, <\(2, \{'type': <'separator'>\}, @av \[\]\)>, )"
        R"(<\(3, \{'enabled': <false>, 'label': <'Settings'>\}, @av \[\]\)>\]\)\))");

    QTest::newRow("GetLayout of the root")
        << Interface + QStringLiteral("GetLayout")
        << QStringList{QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("[]")} << layout << 0;
    QTest::newRow("GetGroupProperties")
        << Interface + QStringLiteral("GetGroupProperties")
        << QStringList{QStringLiteral("[0, 3]"), QStringLiteral("['enabled']")}
        << QStringLiteral(R"(\(\[\(0, @a\{sv\} \{\}\), \(3, \{'enabled': <false>\}\)\],\))") << 0;
    QTest::newRow("GetProperty") << Interface + QStringLiteral("GetProperty")
                                 << QStringList{QStringLiteral("1"), QStringLiteral("label")}
                                 << QStringLiteral(R"(\(<'Quit'>,\))") << 0;
    QTest::newRow("Event clicked") << Interface + QStringLiteral("Event")
                                   << QStringList{QStringLiteral("1"), QStringLiteral("clicked"), QStringLiteral("<0>"),
                                                  QStringLiteral("0")}
                                   << QStringLiteral(R"(\(\))") << 1;
    QTest::newRow("AboutToShow") << Interface + QStringLiteral("AboutToShow") << QStringList{QStringLiteral("0")}
                                 << QStringLiteral(R"(\(false,\))") << 0;
    QTest::newRow("EventGroup") << Interface + QStringLiteral("EventGroup")
                                << QStringList{QStringLiteral("[(1, 'clicked', <0>, 0), (9, 'clicked', <0>, 0)]")}
                                << QStringLiteral(R"(\(\[9\],\))") << 1;
    QTest::newRow("Version") << QStringLiteral("org.freedesktop.DBus.Properties.Get")
                             << QStringList{QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Version")}
                             << QStringLiteral(R"(\(<uint32 3>,\))") << 0;

    // What the menu does not have is an error, never a call left unanswered.
    QTest::newRow("GetProperty the entry lacks")
        << Interface + QStringLiteral("GetProperty") << QStringList{QStringLiteral("1"), QStringLiteral("icon-name")}
        << error << 0;
    QTest::newRow("GetProperty of an unknown id")
        << Interface + QStringLiteral("GetProperty") << QStringList{QStringLiteral("9"), QStringLiteral("label")}
        << error << 0;
    QTest::newRow("GetLayout of an unknown id")
        << Interface + QStringLiteral("GetLayout")
        << QStringList{QStringLiteral("9"), QStringLiteral("-1"), QStringLiteral("[]")} << error << 0;
    QTest::newRow("Event on an unknown id")
        << Interface + QStringLiteral("Event")
        << QStringList{QStringLiteral("9"), QStringLiteral("clicked"), QStringLiteral("<0>"), QStringLiteral("0")}
        << error << 0;
    QTest::newRow("AboutToShow of an unknown id")
        << Interface + QStringLiteral("AboutToShow") << QStringList{QStringLiteral("9")} << error << 0;
    QTest::newRow("AboutToShowGroup") << Interface + QStringLiteral("AboutToShowGroup")
                                      << QStringList{QStringLiteral("[0, 1, 9]")}
                                      << QStringLiteral(R"(\(@ai \[\], \[9\]\))") << 0;
    // The root is an item too: an event on it does nothing, and is no error.
    QTest::newRow("EventGroup on the root")
        << Interface + QStringLiteral("EventGroup") << QStringList{QStringLiteral("[(0, 'clicked', <0>, 0)]")}
        << QStringLiteral(R"(\(@ai \[\],\))") << 0;
}

void TestDBusMenu::overTheBus()
{
    QFETCH(QString, method);
    QFETCH(QStringList, arguments);
    QFETCH(QString, reply);
    QFETCH(int, quits);
    QSignalSpy quitSpy(m_quit, &QAction::triggered);

    // A client in a process of its own, as a panel is; this event loop keeps
    // running, and answers, while it waits.
    const int timeoutSeconds = replyTimeoutSeconds();
    QProcess client;
    client.start(QStringLiteral("gdbus"),
                 QStringList{QStringLiteral("call"), QStringLiteral("--address"), m_bus.address(),
                             QStringLiteral("--dest"), m_bus.connection().baseService(),
                             QStringLiteral("--object-path"), DBusMenu::Path, QStringLiteral("--timeout"),
                             QString::number(timeoutSeconds), QStringLiteral("--method"), method, QStringLiteral("--")}
                     + arguments);
    QVERIFY2(client.waitForStarted(), qPrintable(client.errorString()));
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, TestBudget::ms()));
    const QString printed =
        QString::fromUtf8(client.readAllStandardOutput() + client.readAllStandardError()).trimmed();

    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(reply)).match(printed).hasMatch(),
             qPrintable(printed));
    // An entry that is clicked runs once the answer is out.
    QCoreApplication::processEvents();
    QTRY_COMPARE_WITH_TIMEOUT(quitSpy.count(), quits, TestBudget::ms());
}

QTEST_MAIN(TestDBusMenu)
#include "tst_dbusmenu.moc"
