#include "xsession.h"
#include "waituntil.h"
#include "budget.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {
// How far `picture` at `left`, `top` of `screen` is from what the screen
// shows there: the mean difference per channel of its opaque pixels, or
// `bound` once the sum passes what that allows.
double difference(const QImage &screen, int left, int top, const QImage &picture, int opaque, double bound)
{
    const qint64 limit = qint64(bound * opaque * 3);
    qint64 sum = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const auto *want = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        const auto *seen = reinterpret_cast<const QRgb *>(screen.constScanLine(top + y)) + left;
        for (int x = 0; x < picture.width(); ++x) {
            if (qAlpha(want[x]) < 250)
                continue;
            sum += qAbs(qRed(want[x]) - qRed(seen[x])) + qAbs(qGreen(want[x]) - qGreen(seen[x])) +
                   qAbs(qBlue(want[x]) - qBlue(seen[x]));
            if (sum >= limit)
                return bound;
        }
    }
    return double(sum) / (opaque * 3);
}

quint64 parseWindowId(const QString &text)
{
    bool ok = false;
    // Base 0 takes the prefix into account, since xwininfo prints hex and xdotool decimal:
    // "0x1400003" and "20971523" give the same id. Empty text, as from a pattern that did not
    // match, ends as 0.
    const quint64 id = text.trimmed().toULongLong(&ok, 0);
    return ok ? id : 0;
}
} // namespace

XSession::~XSession()
{
    // Last started first: the tray and the window manager before the server.
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        (*it)->terminate();
        // The wait also returns false for a process that has already ended; kill() then does
        // nothing. The wait after it lets a killed process be reaped before its QProcess is
        // destroyed.
        if (!(*it)->waitForFinished(TestBudget::ms()))
            (*it)->kill();
        (*it)->waitForFinished(TestBudget::ms());
    }
}

QProcess *XSession::spawn(const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(program, arguments);
    QProcess *raw = process.get();
    // m_processes owns the process, so the returned pointer holds until the session is destroyed.
    // The order of this list is the start order that the destructor walks backwards.
    m_processes.push_back(std::move(process));
    return raw;
}

bool XSession::start(int parts)
{
    // The server picks a free display number and writes it to its stdout.
    // -noreset: by default the server resets when its last client leaves,
    // and a client that connects meanwhile is turned away ("cannot open
    // display"); the looks below (xprop, xwininfo) come and go before the
    // window manager or the tray has connected.
    const QSize size = screenSize();
    QProcess *server = spawn(QStringLiteral("Xvfb"),
                             {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                              QStringLiteral("-screen"),
                              QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()),
                              QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QByteArray number;
    QDeadlineTimer deadline(TestBudget::ms());
    while (!number.contains('\n') && !deadline.hasExpired()) {
        if (!server->waitForReadyRead(100) && server->state() == QProcess::NotRunning)
            break;
        number += server->readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        m_error = QStringLiteral("Xvfb did not start: ") + QString::fromLocal8Bit(server->readAllStandardError());
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());

    if (parts & WindowManager) {
        QProcess *openbox = spawn(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        const bool up = waitUntil([&] {
            return openbox->state() == QProcess::NotRunning ||
                   run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                       .contains(QLatin1String("window id"));
        });
        if (!up || openbox->state() == QProcess::NotRunning) {
            m_error = QStringLiteral("openbox did not start: ") + outputOf(openbox);
            return false;
        }
    }
    if (parts & Tray) {
        QProcess *trayer = spawn(QStringLiteral("trayer"), trayerArguments());
        // The tray is up once trayer has mapped its panel and owns the
        // system tray selection that Qt looks for.
        const bool up = waitUntil([&] {
            return trayer->state() == QProcess::NotRunning || (trayOwned() && hasPanel());
        });
        if (!up || trayer->state() == QProcess::NotRunning) {
            m_error = QStringLiteral("trayer did not start: ") + outputOf(trayer);
            return false;
        }
    }
    return true;
}

QStringList XSession::trayerArguments()
{
    return {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
            QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
            QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true"),
            QStringLiteral("--expand"), QStringLiteral("true")};
}

QString XSession::outputOf(QProcess *process)
{
    return QString::fromLocal8Bit(process->readAllStandardError() + process->readAllStandardOutput()).trimmed();
}

bool XSession::hasPanel() const
{
    return run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")})
        .contains(QLatin1String("\"panel\""));
}

quint64 XSession::trayOwner(quint64 *clientMask) const
{
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(QFile::encodeName(m_display).constData(), &screen);
    quint64 window = 0;
    if (!xcb_connection_has_error(connection)) {
        // The server gives every client the same mask for its ids.
        if (clientMask)
            *clientMask = ~quint64(xcb_get_setup(connection)->resource_id_mask);
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, uint16_t(name.size()), name.constData()),
                                  nullptr);
        if (atom && atom->atom != XCB_ATOM_NONE) {
            xcb_get_selection_owner_reply_t *owner =
                xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            if (owner)
                window = owner->owner;
            free(owner);
        }
        free(atom);
    }
    xcb_disconnect(connection);
    return window;
}

bool XSession::trayOwned() const
{
    return trayOwner() != 0;
}

QProcessEnvironment XSession::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // A session bus that is nowhere, rather than none: without an address
    // libdbus would start one through X11 autolaunch where dbus-x11 is
    // installed, and whatever that bus could activate would change the test.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(NoSessionBus));
    // Either of these, inherited from the caller, could make a Qt program choose another platform
    // than this X display.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    pinQtLogging(env);
    return env;
}

void XSession::pinQtLogging(QProcessEnvironment &env)
{
    // The debug lines that the tests read are on, and a qtlogging.ini on the
    // machine cannot turn them off: rules from the environment come last.
    env.remove(QStringLiteral("QT_LOGGING_CONF"));
    // The last matching rule wins, so the default category has to follow the wildcard.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false;default.debug=true"));
    env.insert(QStringLiteral("QT_LOGGING_TO_CONSOLE"), QStringLiteral("1"));
}

QByteArray XSession::output(const QString &program, const QStringList &arguments, bool *ok) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, arguments);
    const bool finished = process.waitForFinished(TestBudget::ms());
    // A tool that did not start, timed out, crashed or returned a nonzero code gives false; what
    // it had printed is returned all the same.
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return process.readAllStandardOutput();
}

QString XSession::run(const QString &program, const QStringList &arguments, bool *ok) const
{
    return QString::fromLocal8Bit(output(program, arguments, ok));
}

QList<quint64> XSession::visibleWindowsOf(qint64 pid) const
{
    QList<quint64> windows;
    const QString out = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                        QStringLiteral("--pid"), QString::number(pid)});
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (const quint64 id = parseWindowId(line))
            windows.append(id);
    return windows;
}

QList<quint64> XSession::trayWindows() const
{
    // An embedded icon sits in a socket window that the tray's own client
    // made inside one of its windows (trayer's panel, a panel applet's
    // box). A window manager's frame is also another client's parent, but
    // a child of the root: where the tray is the window manager as well
    // (Cinnamon), that tells the two apart.
    quint64 clientMask = 0;
    const quint64 owner = trayOwner(&clientMask);
    if (!owner)
        return {};
    const QString tree = run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    QList<quint64> windows;
    // The windows that hold the line at hand (indent and id), from a child
    // of the root down to its parent; the tree lists the root apart.
    QList<QPair<int, quint64>> ancestors;
    static const QRegularExpression idAtStart(QStringLiteral("^(\\s*)(0x[0-9a-f]+)"));
    for (const QString &line : tree.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = idAtStart.match(line);
        if (!match.hasMatch())
            continue;
        const int indent = match.capturedLength(1);
        const quint64 id = parseWindowId(match.captured(2));
        while (!ancestors.isEmpty() && ancestors.last().first >= indent)
            ancestors.removeLast();
        if (ancestors.size() >= 2 && (ancestors.last().second & clientMask) == (owner & clientMask))
            windows.append(id);
        ancestors.append({indent, id});
    }
    return windows;
}

quint64 XSession::waitForTrayIcon(qint64 pid, int timeoutMs) const
{
    quint64 icon = 0;
    waitUntil([&] {
        const QList<quint64> tray = trayWindows();
        const QString out = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--pid"),
                                                            QString::number(pid)});
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const quint64 id = parseWindowId(line);
            // Both lists have to hold the window: the tray alone may show other programs' icons,
            // and the pid alone also finds the program's other windows. A width of 1 or less is
            // taken as not laid out yet.
            if (tray.contains(id) && geometry(id).width() > 1)
                icon = id;
        }
        return icon != 0;
    }, timeoutMs);
    return icon;
}

quint64 XSession::waitForWindow(qint64 pid, const QString &name, int timeoutMs) const
{
    quint64 found = 0;
    // The time is checked between looks, so slow tools can overrun timeoutMs. The name has to
    // match exactly, and of several matches the last one is kept.
    waitUntil([&] {
        for (quint64 id : visibleWindowsOf(pid))
            if (nameOf(id) == name)
                found = id;
        return found != 0;
    }, timeoutMs);
    return found;
}

QRect XSession::geometry(quint64 window) const
{
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    // The labels are case sensitive, so "Width" does not match the "Border width" line. A field
    // that is not found gives 0, so a window that has gone yields an empty rectangle.
    auto field = [&](const char *label) {
        const QRegularExpression re(QString::fromLatin1(label) + QStringLiteral(":\\s*(-?\\d+)"));
        return re.match(info).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

quint64 XSession::parentOf(quint64 window) const
{
    const QString info = run(QStringLiteral("xwininfo"),
                             {QStringLiteral("-children"), QStringLiteral("-id"), QString::number(window)});
    static const QRegularExpression re(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
    return parseWindowId(re.match(info).captured(1));
}

QString XSession::nameOf(quint64 window) const
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(window)}).trimmed();
}

void XSession::click(const QPoint &point, int button) const
{
    // One xdotool call does it all; the pause lets the window under the pointer notice it before
    // the button goes down.
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(point.x()),
                                    QString::number(point.y()), QStringLiteral("sleep"), QStringLiteral("0.2"),
                                    QStringLiteral("click"), QString::number(button)});
}

void XSession::move(const QPoint &point) const
{
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y())});
}

QPoint XSession::findOnPanels(const QImage &picture) const
{
    bool ok = false;
    const QImage screen = QImage::fromData(output(QStringLiteral("import"),
                                                  {QStringLiteral("-window"), QStringLiteral("root"),
                                                   QStringLiteral("png:-")}, &ok));
    if (!ok)
        return {};
    return findOnPanels(screen, picture);
}

QPoint XSession::findOnPanels(const QImage &shot, const QImage &picture)
{
    const QImage screen = shot.convertToFormat(QImage::Format_RGB32);
    if (screen.isNull() || picture.isNull())
        return {};
    // A panel scales an icon smoothly, blending its edges into whatever is
    // behind: only its opaque pixels are compared, and a match is one whose
    // colours are off by less than a sixth on average.
    double best = 40;
    QPoint centre;
    const int strip = qMin(48, screen.height());
    for (int size = 12; size <= 48; ++size) {
        const QImage drawn = picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                opaque += qAlpha(drawn.pixel(x, y)) >= 250;
        if (opaque < drawn.width() * drawn.height() / 4 || drawn.height() > strip)
            continue;
        for (int top : {0, screen.height() - strip}) {
            for (int y = top; y + drawn.height() <= top + strip; ++y) {
                for (int x = 0; x + drawn.width() <= screen.width(); ++x) {
                    const double d = difference(screen, x, y, drawn, opaque, best);
                    if (d < best) {
                        best = d;
                        centre = QPoint(x + drawn.width() / 2, y + drawn.height() / 2);
                    }
                }
            }
        }
    }
    return centre;
}

bool XSession::typeInto(quint64 window, const QPoint &offset, const QString &text) const
{
    click(geometry(window).topLeft() + offset, 1);
    bool selected = false, typed = false;
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+a")}, &selected);
    run(QStringLiteral("xdotool"), {QStringLiteral("type"), text}, &typed);
    QTest::qWait(300);
    // True says that both xdotool calls succeeded, not that the field holds the text.
    return selected && typed;
}

QPoint XSession::closeButtonOf(quint64 window) const
{
    // openbox puts the close button last in the title bar, a square as high
    // as the bar, at the frame's right end.
    const QRect client = geometry(window);
    const QRect frame = geometry(parentOf(window));
    const int titleHeight = client.top() - frame.top();
    // This needs a window manager, whose frame is the window's parent. For a frame at (100, 100),
    // 400 wide, and a client top at 124, the title is 24 high, right() is 499 and the point is
    // (486, 112).
    return QPoint(frame.right() - titleHeight / 2 - 1, frame.top() + titleHeight / 2);
}

bool XSession::screenshot(const QString &path, quint64 window) const
{
    // Taken once the picture has settled, two captures in a row alike, so
    // that a window that is still being drawn is not caught half painted.
    const QString target = window ? QString::number(window) : QStringLiteral("root");
    QByteArray previous;
    const bool settled = waitUntil([&] {
        bool ok = false;
        const QByteArray pixels = output(QStringLiteral("import"), {QStringLiteral("-window"), target,
                                                                    QStringLiteral("rgb:-")}, &ok);
        // `previous` starts empty, so it takes at least two captures to settle, and failed or
        // empty ones never count as alike.
        const bool same = ok && !pixels.isEmpty() && pixels == previous;
        previous = pixels;
        return same;
    });
    bool ok = false;
    // The picture is written even if the window never settled, but the result is then false.
    run(QStringLiteral("import"), {QStringLiteral("-window"), target, path}, &ok);
    return settled && ok;
}

bool XSession::chooseFromTrayMenu(qint64 pid, quint64 icon, int index) const
{
    // Taken before the click, so that any visible window of `pid` missing from this list can be
    // taken for the menu.
    const QList<quint64> before = visibleWindowsOf(pid);
    click(geometry(icon).center(), 3);
    QDeadlineTimer deadline(TestBudget::ms());
    while (!deadline.hasExpired()) {
        for (quint64 window : visibleWindowsOf(pid)) {
            if (before.contains(window))
                continue;
            // The menu: two entries of equal height.
            const QRect menu = geometry(window);
            // The middle of an entry lies at 1/4 or 3/4 of the height: for a menu at top 100, 60
            // high, index 0 gives 115 and index 1 gives 145. Multiplying before dividing keeps the
            // integer result exact enough.
            click(QPoint(menu.center().x(), menu.top() + menu.height() * (2 * index + 1) / 4), 1);
            return true;
        }
        QTest::qWait(50);
    }
    return false;
}
