#ifndef CORVANE_TEST_XSESSION_H
#define CORVANE_TEST_XSESSION_H

#include <QImage>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>

#include <memory>
#include <vector>

// A private X display for a test of the real program: Xvfb, optionally with
// trayer as the system tray and openbox as the window manager, driven with
// xdotool and read with xwininfo, as a person would use a desktop. Each test
// gets its own display so that clicks never land on another test's windows.
class XSession
{
public:
    enum Part { Tray = 1, WindowManager = 2 };

    XSession() = default;
    ~XSession();
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Starts the display and the parts asked for; false, with a reason in
    // error(), when one of them does not come up.
    bool start(int parts);
    QString error() const { return m_error; }
    QString display() const { return m_display; }
    // The size of the server's screen.
    static QSize screenSize() { return QSize(1024, 768); }
    // The environment for a program on this display: no session bus, so Qt
    // uses the X tray and draws its own balloon messages, and Qt's debug
    // lines on whatever the machine's logging configuration says.
    QProcessEnvironment environment() const;
    // A session bus address where no bus can ever be.
    static constexpr const char *NoSessionBus = "unix:path=/dev/null/no-session-bus";
    // Pins Qt's logging in `env`: debug lines of the default category on and
    // on standard error, every other category's debug lines off.
    static void pinQtLogging(QProcessEnvironment &env);
    // trayer's command line: a panel at the top right, as wide as its icons.
    static QStringList trayerArguments();
    // Whether a system tray owns this display's tray selection.
    bool trayOwned() const;
    // The window that owns the tray selection, 0 if none; with the mask
    // that gives the client part of a window id.
    quint64 trayOwner(quint64 *clientMask = nullptr) const;

    // Runs a command on this display and returns its standard output.
    QByteArray output(const QString &program, const QStringList &arguments, bool *ok = nullptr) const;
    QString run(const QString &program, const QStringList &arguments, bool *ok = nullptr) const;

    // Mapped windows whose _NET_WM_PID is `pid`.
    QList<quint64> visibleWindowsOf(qint64 pid) const;
    // The windows embedded in the XEmbed tray's sockets (the tray icons).
    QList<quint64> trayWindows() const;
    // The tray icon of `pid`, waiting up to timeoutMs for it to embed; 0 if none.
    quint64 waitForTrayIcon(qint64 pid, int timeoutMs) const;
    // A visible window of `pid` named `name`, waiting up to timeoutMs; 0 if none.
    quint64 waitForWindow(qint64 pid, const QString &name, int timeoutMs) const;

    QRect geometry(quint64 window) const; // absolute, in root coordinates
    quint64 parentOf(quint64 window) const;
    QString nameOf(quint64 window) const;
    void click(const QPoint &point, int button) const;
    // The pointer to `point`, resting there (a tooltip shows after a while).
    void move(const QPoint &point) const;
    // The centre of where `picture` shows in the top or bottom 48 rows of
    // the screen, where panels are, drawn at whichever size from 12 to 48
    // pixels matches best; a null point where nothing comes near it.
    QPoint findOnPanels(const QImage &picture) const;
    // The same in a picture of a screen taken otherwise.
    static QPoint findOnPanels(const QImage &screen, const QImage &picture);
    // The centre of the close button on the window manager's frame of `window`.
    QPoint closeButtonOf(quint64 window) const;
    // Clicks into the window at `offset` from its top left corner (a field,
    // as the form places it), replaces what the field holds with `text`, and
    // gives the program a moment to take it.
    bool typeInto(quint64 window, const QPoint &offset, const QString &text) const;
    // Writes a picture of `window` (0: the whole screen) once it has
    // stopped changing.
    bool screenshot(const QString &path, quint64 window = 0) const;
    // Opens the context menu of tray icon `icon` of `pid` with a right click
    // and clicks its entry at `index` (0 "Quit", 1 "Settings").
    bool chooseFromTrayMenu(qint64 pid, quint64 icon, int index) const;

private:
    bool hasPanel() const;
    static QString outputOf(QProcess *process);
    QProcess *spawn(const QString &program, const QStringList &arguments);

    std::vector<std::unique_ptr<QProcess>> m_processes;
    QString m_display;
    QString m_error;
};

#endif
