// The tray menu as panels read it over D-Bus: labels in the menu protocol's
// spelling, separators and disabled entries, which events run an entry, and
// the announcement of a change.

#include "app/dbusmenu.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QtTest>

class TestDBusMenu : public QObject
{
    Q_OBJECT

private slots:
    void labels_data();
    void labels();
    void layout();
    void events_data();
    void events();
    void changeIsAnnounced();
};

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
    QTest::newRow("root") << 0 << QStringLiteral("clicked") << false << 0 << 0;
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

QTEST_MAIN(TestDBusMenu)
#include "tst_dbusmenu.moc"
