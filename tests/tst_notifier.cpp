// The notifier where neither a notification server nor a tray balloon can
// carry a message (this test runs without a session bus): warnings and
// critical messages come up in one box on the window that does not block
// it; information is not shown, and closes a box whose news it overtakes.

#include "desktop/notifier.h"
#include "app/qtpreferences.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <QtTest>

namespace {
QList<QMessageBox *> visibleBoxes(QWidget &window)
{
    QList<QMessageBox *> boxes;
    for (QMessageBox *box : window.findChildren<QMessageBox *>())
        if (box->isVisible())
            boxes.append(box);
    return boxes;
}
} // namespace

class TestNotifier : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    void withoutServerOrBalloon_data();
    void withoutServerOrBalloon();
    void oneBoxAtATime();
    void boxStaysUntilClosed();
};

void TestNotifier::withoutServerOrBalloon_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("boxed");
    QTest::addColumn<int>("boxIcon");

    QTest::newRow("information") << int(QSystemTrayIcon::Information) << false << 0;
    QTest::newRow("warning") << int(QSystemTrayIcon::Warning) << true << int(QMessageBox::Warning);
    QTest::newRow("critical") << int(QSystemTrayIcon::Critical) << true << int(QMessageBox::Critical);
}

void TestNotifier::withoutServerOrBalloon()
{
    QFETCH(int, kind);
    QFETCH(bool, boxed);
    QFETCH(int, boxIcon);

    QWidget window;
    window.show();
    Notifier notifier(&window);
    notifier.show(QStringLiteral("USB Disconnected"), QSystemTrayIcon::MessageIcon(kind));
    QCoreApplication::processEvents();

    const QList<QMessageBox *> boxes = visibleBoxes(window);
    QCOMPARE(boxes.size(), boxed ? 1 : 0);
    if (!boxed)
        return;
    QMessageBox *box = boxes.first();
    QCOMPARE(box->windowTitle(), QStringLiteral("Corvane Control"));
    QCOMPARE(box->text(), QStringLiteral("USB Disconnected"));
    QCOMPARE(int(box->icon()), boxIcon);
    // The window stays usable while the box shows.
    QCOMPARE(box->windowModality(), Qt::NonModal);
    QVERIFY(!QApplication::activeModalWidget());
}

void TestNotifier::oneBoxAtATime()
{
    QWidget window;
    window.show();
    Notifier notifier(&window);
    notifier.show(QStringLiteral("The LISTEN port 1 cannot be used"), QSystemTrayIcon::Warning);
    notifier.show(QStringLiteral("USB Disconnected"), QSystemTrayIcon::Critical);
    QCoreApplication::processEvents();

    const QList<QMessageBox *> boxes = visibleBoxes(window);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first()->text(), QStringLiteral("USB Disconnected"));
    QCOMPARE(boxes.first()->icon(), QMessageBox::Critical);

    // Once closed, the next warning brings a box again.
    boxes.first()->close();
    // The box deletes itself once the event loop runs again, before any
    // later message can come.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(visibleBoxes(window).isEmpty());
    notifier.show(QStringLiteral("USB Disconnected"), QSystemTrayIcon::Critical);
    QCOMPARE(visibleBoxes(window).size(), 1);

    // The device back and the bridge running again: the loss is over, and
    // its box goes.
    notifier.show(QStringLiteral("Running"), QSystemTrayIcon::Information);
    QTRY_VERIFY(visibleBoxes(window).isEmpty());
    notifier.show(QStringLiteral("The LISTEN port 1 cannot be used"), QSystemTrayIcon::Warning);
    QCOMPARE(visibleBoxes(window).size(), 1);
}

void TestNotifier::boxStaysUntilClosed()
{
    // A device loss while the user is away is still there when they come
    // back; what happens meanwhile updates the same box.
    QWidget window;
    window.show();
    Notifier notifier(&window);
    notifier.show(QStringLiteral("USB Disconnected"), QSystemTrayIcon::Critical);
    QCoreApplication::processEvents();
    QCOMPARE(visibleBoxes(window).size(), 1);
    QPointer<QMessageBox> box = visibleBoxes(window).first();
    QTest::qWait(Notifier::TimeoutMs + 1000);
    QVERIFY2(box && box->isVisible(), "the box closed by itself");
    notifier.show(QStringLiteral("The LISTEN port 1 cannot be used"), QSystemTrayIcon::Warning);
    QCOMPARE(visibleBoxes(window), QList<QMessageBox *>{box.data()});
    QCOMPARE(box->text(), QStringLiteral("The LISTEN port 1 cannot be used"));
    QCOMPARE(box->icon(), QMessageBox::Warning);
}

QTEST_MAIN(TestNotifier)
#include "tst_notifier.moc"
