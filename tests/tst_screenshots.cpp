// The pictures of the README and the AppStream metainfo, made by the real
// program: the window of a running bridge with one client, and the tray icon
// with its menu open, on an X display with openbox and trayer. They land in
// build/artifacts/ and must look like the committed ones in docs/screenshots/.
//
// The program runs in a network namespace of its own, so that the default
// ports shown are its own whatever else runs here, and with a fontconfig of
// its own that knows only DejaVu (fonts-dejavu-core), so that the fonts
// installed on a machine do not change the text. What is left to differ
// between machines is the rendering of Qt and its libraries. The committed
// pictures are the Qt 5 build's on Debian 12; there the pictures must have
// the committed sizes, and at most 0.5 % of their pixels may differ by more
// than a quarter of the scale. After a change that shows, copy the new
// pictures over the committed ones (docs/development.md). Other builds and
// releases set the text otherwise: they hold the window to its size alone,
// which the form fixes, and only say how the pictures differ.

#include "netns.h"
#include "program.h"
#include "simclient.h"
#include "budget.h"
#include "waituntil.h"

#include <QtTest>
#include <QImage>
#include <QUdpSocket>

namespace {
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

const QString Committed = QStringLiteral(CORVANE_SOURCE_DIR "/docs/screenshots");
const QString Artifacts = QStringLiteral(CORVANE_ARTIFACTS);

// A fontconfig with the fonts of DejaVu alone, its cache in `folder`.
QString writeFontConfig(const QString &folder)
{
    const QString path = folder + QStringLiteral("/fonts.conf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
               "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>" +
               QFile::encodeName(folder) +
               "/fontcache</cachedir>\n"
               "  <!-- The system's rules: sans-serif is DejaVu Sans, how glyphs are drawn. -->\n"
               "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n</fontconfig>\n");
    return path;
}

// Saves `image` as a small PNG: with a palette when it has 256 colours or
// fewer, as most of a window has; at zlib's highest compression.
bool saveSmall(const QImage &image, const QString &path)
{
    QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    QVector<QRgb> colours;
    QHash<QRgb, int> index;
    for (int y = 0; y < rgb.height() && colours.size() <= 256; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width() && colours.size() <= 256; ++x)
            if (!index.contains(line[x])) {
                index.insert(line[x], colours.size());
                colours.append(line[x]);
            }
    }
    if (colours.size() <= 256) {
        QImage indexed(rgb.size(), QImage::Format_Indexed8);
        indexed.setColorTable(colours);
        for (int y = 0; y < rgb.height(); ++y) {
            const QRgb *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
            uchar *out = indexed.scanLine(y);
            for (int x = 0; x < rgb.width(); ++x)
                out[x] = uchar(index.value(line[x]));
        }
        return indexed.save(path, "PNG", 0);
    }
    return rgb.save(path, "PNG", 0);
}

// Whether text here is drawn as where the committed pictures were made: by
// the Qt 5 build on Debian 12 (the release as scripts/release reads it when
// CMake configures). Debian 13's font libraries set the same DejaVu files
// otherwise under Qt 5 (other glyph widths, each menu entry two pixels
// shorter); Qt 6 sets them alike on both releases, but a few pixels off the
// Qt 5 build.
constexpr bool DrawnAsCommitted = QT_VERSION_MAJOR == 5 && CORVANE_DEBIAN_RELEASE == 12;

// Empty when `made` looks like the committed picture `name`, else why not.
QString differences(const QString &made, const QString &name)
{
    const QImage a = QImage(made).convertToFormat(QImage::Format_RGB32);
    const QImage b = QImage(Committed + QLatin1Char('/') + name).convertToFormat(QImage::Format_RGB32);
    if (b.isNull())
        return QStringLiteral("docs/screenshots/%1 cannot be read").arg(name);
    if (a.size() != b.size())
        return QStringLiteral("%1 is %2x%3, docs/screenshots/%4 %5x%6")
            .arg(made).arg(a.width()).arg(a.height()).arg(name).arg(b.width()).arg(b.height());
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            const int d = qMax(qAbs(qRed(p) - qRed(q)), qMax(qAbs(qGreen(p) - qGreen(q)), qAbs(qBlue(p) - qBlue(q))));
            differing += d > 64 ? 1 : 0;
        }
    const qint64 allowed = qint64(a.width()) * a.height() / 200;
    if (differing > allowed)
        return QStringLiteral("%1 pixels of %2 differ from docs/screenshots/%3 (at most %4 may)")
            .arg(differing).arg(made).arg(name).arg(allowed);
    return {};
}
} // namespace

class TestScreenshots : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowAndTrayMenu();

private:
    XSession x;
    QTemporaryDir scratch; // the fontconfig and the screen before cropping
};

void TestScreenshots::initTestCase()
{
    QVERIFY(QDir().mkpath(Artifacts));
    QVERIFY(scratch.isValid());
    removeLeftovers();
    QVERIFY2(x.start(XSession::Tray | XSession::WindowManager), qPrintable(x.error()));
}

void TestScreenshots::windowAndTrayMenu()
{
    Namespaces ns({QStringLiteral("bridge")});
    QVERIFY2(ns.create({}), "making the network namespace needs root and iproute2");
    const QString fontConfig = writeFontConfig(scratch.path());
    QVERIFY(!fontConfig.isEmpty());

    // The settings of a user who ticked both boxes.
    Program program(x, Program::SimulatedDevice);
    program.seedSettings({{QStringLiteral("udp_default_ports"), true}, {QStringLiteral("auto_connect"), true}});
    QProcessEnvironment env = program.process.processEnvironment();
    env.insert(QStringLiteral("FONTCONFIG_FILE"), fontConfig);
    program.process.setProcessEnvironment(env);
    program.setNetworkNamespace(ns.name(QStringLiteral("bridge")));
    QVERIFY(program.start());
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    QVERIFY(sim.attach());

    // One client on the namespace's loopback, registered once Auto Connect
    // has started the bridge; then three reports and one payload, so that
    // the counters read 3, 1 and 1.
    QUdpSocket client;
    {
        InNamespace in(ns.name(QStringLiteral("bridge")));
        QVERIFY(in.entered);
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    }
    auto linesStarting = [&](const QString &start) {
        int n = 0;
        for (const QString &line : program.debugLines())
            n += line.startsWith(start) ? 1 : 0;
        return n;
    };
    QDeadlineTimer deadline(TestBudget::ms());
    while (!linesStarting(QStringLiteral("Keep Alive message from:")) && !deadline.hasExpired()) {
        client.writeDatagram(hex("a0a04b41"), QHostAddress::LocalHost, 18153);
        QTest::qWait(100);
    }
    QVERIFY2(linesStarting(QStringLiteral("Keep Alive message from:")), "the client was not registered");
    for (const char *report : {"01000000000000000000", "02000000000000000000", "03000000000000000000"})
        QVERIFY(sim.push(hex(report)));
    QTRY_COMPARE_WITH_TIMEOUT(linesStarting(QStringLiteral("sendUdp send to--> CLIENT: ")), 3, TestBudget::ms());
    client.writeDatagram(hex("a0a001000000000000000000"), QHostAddress::LocalHost, 18153);
    QVERIFY(sim.waitForWrites(1, TestBudget::ms()));

    // The tray icon, green, with its menu open.
    const quint64 icon = x.waitForTrayIcon(program.pid(), TestBudget::ms());
    QVERIFY(icon);
    const QList<quint64> before = x.visibleWindowsOf(program.pid());
    // Clicked at its lower edge, so that the menu opens below the icon.
    const QRect iconArea = x.geometry(icon);
    x.click(QPoint(iconArea.center().x(), iconArea.bottom()), 3);
    quint64 menu = 0;
    QVERIFY(waitUntil([&] {
        for (quint64 window : x.visibleWindowsOf(program.pid()))
            if (!before.contains(window))
                menu = window;
        return menu != 0;
    }));
    const QRect menuArea = x.geometry(menu);
    const QString screen = scratch.filePath(QStringLiteral("screen.png"));
    QVERIFY(x.screenshot(screen));
    // The panel at the top right and the menu below it, with a margin.
    const QImage whole(screen);
    QVERIFY(!whole.isNull());
    const int left = qMax(0, qMin(menuArea.left(), iconArea.left()) - 16);
    const QRect tray(left, 0, whole.width() - left, qMin(whole.height(), menuArea.bottom() + 1 + 16));
    const QString trayShot = Artifacts + QStringLiteral("/screenshot-tray.png");
    QVERIFY(saveSmall(whole.copy(tray), trayShot));

    // "Settings" from that menu shows the window; its picture with the frame.
    x.click(QPoint(menuArea.center().x(), menuArea.top() + menuArea.height() * 3 / 4), 1);
    const quint64 window = x.waitForWindow(program.pid(), QStringLiteral("Corvane Control v1.0.1.0"), TestBudget::ms());
    QVERIFY(window);
    const QString frame = scratch.filePath(QStringLiteral("window.png"));
    QVERIFY(x.screenshot(frame, x.parentOf(window)));
    const QString windowShot = Artifacts + QStringLiteral("/screenshot-window.png");
    QVERIFY(saveSmall(QImage(frame), windowShot));

    // Held to the committed pictures where they were made; elsewhere shown
    // against them, the window held to its size, whatever sets its text.
    const QString trayDiff = differences(trayShot, QStringLiteral("tray.png"));
    const QString windowDiff = differences(windowShot, QStringLiteral("window.png"));
    if (DrawnAsCommitted) {
        QVERIFY2(trayDiff.isEmpty(), qPrintable(trayDiff));
        QVERIFY2(windowDiff.isEmpty(), qPrintable(windowDiff));
        return;
    }
    qInfo("tray: %s", trayDiff.isEmpty() ? "like docs/screenshots/tray.png" : qPrintable(trayDiff));
    qInfo("window: %s", windowDiff.isEmpty() ? "like docs/screenshots/window.png" : qPrintable(windowDiff));
    QCOMPARE(QImage(windowShot).size(), QImage(Committed + QStringLiteral("/window.png")).size());
}

QTEST_MAIN(TestScreenshots)
#include "tst_screenshots.moc"
