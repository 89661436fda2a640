// The tray item's pictures of its icon: every size that panels ask for, from
// 16 to 128 pixels, each exactly that many pixels square, whatever Qt's scale
// factor (ctest runs this once as it is and once under QT_SCALE_FACTOR=2,
// where Qt 6 doubles every pixmap it hands out). And the tray's icons made
// once for each file.

#include "desktop/statusnotifieritem.h"
#include "desktop/trayicon.h"

#include <QApplication>
#include <QIcon>
#include <QtEndian>
#include <QtTest>

class TestIconPixmaps : public QObject
{
    Q_OBJECT

private slots:
    void sizes_data();
    void sizes();
    void iconMadeOncePerFile();
};

void TestIconPixmaps::sizes_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("gray") << QStringLiteral(":/resources/png/icon_gray.png");
    QTest::newRow("green") << QStringLiteral(":/resources/png/icon_green.png");
}

void TestIconPixmaps::sizes()
{
    QFETCH(QString, path);
    const QIcon icon(path);
    QVERIFY(!icon.isNull());
    const StatusNotifierPixmaps pixmaps = StatusNotifierItem::pixmapsOf(icon);

    QList<int> sizes;
    for (const StatusNotifierPixmap &pixmap : pixmaps) {
        QCOMPARE(pixmap.height, pixmap.width);
        QCOMPARE(pixmap.bytes.size(), pixmap.width * pixmap.height * 4);
        // The middle of the icon is drawn, opaque: ARGB in network order.
        const int middle = (pixmap.height / 2 * pixmap.width + pixmap.width / 2) * 4;
        const quint32 argb = qFromBigEndian<quint32>(pixmap.bytes.constData() + middle);
        QCOMPARE(argb >> 24, 0xFFu);
        sizes.append(pixmap.width);
    }
    QCOMPARE(sizes, QList<int>({16, 22, 24, 32, 48, 64, 128}));
}

void TestIconPixmaps::iconMadeOncePerFile()
{
    // Qt caches an icon's pixmaps under the icon's own key: an icon made anew
    // at every change of the bridge's state adds its pixmaps to the cache
    // each time, which a day of a device coming and going fills.
    QObject window;
    TrayIcon tray(TrayIcon::Kind::Xembed, &window);
    const QString gray = QStringLiteral(":/resources/png/icon_gray.png");
    const QString green = QStringLiteral(":/resources/png/icon_green.png");
    const auto key = [&](const QString &path) {
        tray.setIconFile(path);
        return tray.xembedIcon()->icon().cacheKey();
    };
    const qint64 grayKey = key(gray);
    const qint64 greenKey = key(green);
    QVERIFY(grayKey != greenKey);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(key(gray), grayKey);
        QCOMPARE(key(green), greenKey);
    }
}

QTEST_MAIN(TestIconPixmaps)
#include "tst_iconpixmaps.moc"
