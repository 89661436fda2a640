#ifndef CORVANE_TEST_DESKTOPSESSION_H
#define CORVANE_TEST_DESKTOPSESSION_H

#include "privatebus.h"
#include "xsession.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>
#include <vector>

// A desktop session of its own for a test of the real program: a display
// (Xvfb with openbox, or sway headless on Wayland), a private session bus
// with a configuration and service folder of its own, optionally a real
// notification server (dunst) and a real panel that hosts tray icons as
// StatusNotifierItems (xfce4-panel, lxqt-panel, waybar, GNOME Shell with
// its AppIndicator extension, which is also the notification server and
// replaces openbox as window manager, KDE Plasma's plasmashell, also a
// notification server, with kded's watcher, or Cinnamon, which is all three,
// with its watcher, or Budgie's panel from 10.9 beside its daemon, the
// watcher and notification server; or XEmbed trays: trayer, Cinnamon's
// alone, Budgie's panel before 10.9), and dbus-monitor
// recording the notification calls and the watcher's announcements. sway refuses to run as root, so on
// Wayland the session's own processes run as nobody.
class DesktopSession
{
public:
    // KWin: kwin_wayland, as KDE Plasma on Wayland has it (without
    // Xwayland), its screen a window on an Xvfb of the session's.
    enum Display { X11, Wayland, KWin };
    // Trayer: XEmbed only. Plasma: plasmashell beside kded's watcher, which
    // outlives it.
    // Cinnamon: the shell, whose status applet hosts bus items through
    // xapp-sn-watcher; CinnamonXembed: its XEmbed tray alone, as without
    // the watcher. Budgie: budgie-panel, an XEmbed tray before Budgie 10.9;
    // from 10.9 a host of bus items beside budgie-daemon, the watcher and
    // notification server, which outlives the panel.
    enum Panel { NoPanel, Xfce, Lxqt, Waybar, Trayer, Gnome, Plasma, Cinnamon, CinnamonXembed, Budgie };

    // One Notify call seen on the bus, with the D-Bus type of each argument.
    struct NotifyCall {
        QStringList types;      // of the eight arguments, in dbus-monitor's words
        QString appName, appIcon, summary, body;
        uint replacesId = 0;
        int expireTimeout = 0;
        QMap<QString, QString> hintTypes;  // hint name -> type of its value
        QMap<QString, QString> hintValues; // hint name -> value as text
        uint returnedId = 0;    // the server's reply, 0 until seen
    };

    explicit DesktopSession(Display display);
    ~DesktopSession();
    DesktopSession(const DesktopSession &) = delete;
    DesktopSession &operator=(const DesktopSession &) = delete;

    // On X11 with openbox as the window manager, or with none until a shell
    // that is one comes (Cinnamon), as in that shell's own session.
    bool start(bool notificationServer, bool windowManager = true);
    // A service that the bus starts on demand by running `exec`; returns once
    // the bus lists it as activatable.
    bool addActivatableService(const QString &name, const QString &exec);
    // Starts an X11 session manager (xfce4-session) and returns what its
    // programs get to reach it (SESSION_MANAGER, ICEAUTHORITY); empty if it
    // did not start.
    QProcessEnvironment startSessionManager();
    // A service of the machine's (its file in /usr/share/dbus-1/services),
    // started on demand as the machine's session bus would.
    bool addSystemService(const QString &name);
    // Runs a client of the session (its display and bus) to its end: what
    // it printed, or empty when it failed (and *ok false).
    QString run(const QString &program, const QStringList &arguments, bool *ok = nullptr) const;
    // Starts the panel and waits until its host is registered.
    bool startPanel(Panel panel);
    // kded (KDE's daemon) with its StatusNotifierWatcher module, as a Plasma
    // session has it; the watcher says a host is registered with none there.
    bool startKdedWatcher();
    // CinnamonXembed: Cinnamon's status applet added to its panel, as at a
    // login where it comes just after the tray; true once the watcher it
    // starts says a host is registered.
    bool addCinnamonStatusApplet();
    // Names of StatusNotifierHosts on the bus (org.kde.StatusNotifierHost-*).
    QStringList hostNames() const;
    // Whether the installed Budgie's tray shows bus items (10.9 on) rather
    // than XEmbed icons.
    static bool budgieShowsBusItems();
    void stopPanel();
    // What the panel that runs now has written, and the end of what one of
    // the session's programs has.
    QString panelLog() const;
    QString logOf(const QString &program) const;
    QString error() const { return m_error; }

    // For the program: the display, the bus, a runtime folder of its own.
    QProcessEnvironment programEnvironment() const;
    QDBusConnection bus() const;
    // The X11 display, for the XEmbed tray.
    const XSession &x() const { return m_x; }

    // The StatusNotifierItems the watcher knows, as it writes them, and one
    // of them that `pid` owns ("service/path") and that the watcher has
    // announced (StatusNotifierItemRegistered), waiting up to timeoutMs;
    // empty if none.
    QStringList registeredItems() const;
    QString waitForItemOf(qint64 pid, int timeoutMs) const;
    QVariant itemProperty(const QString &item, const QString &name) const;
    // The widest complete picture of an icon's pixmaps (a(iiay), ARGB in
    // network order), read off `argument` whole; and the item's icon so.
    static QImage largestPixmap(const QDBusArgument &argument);
    QImage itemIcon(const QString &item) const;
    // The item's menu: label -> id, read with GetLayout.
    QMap<QString, int> menuIds(const QString &item) const;
    bool clickMenu(const QString &item, int id) const;
    // A method of the item without result (Activate, ContextMenu) called at
    // the screen's corner by gdbus, a client in another process.
    bool callItem(const QString &item, const QString &method,
                  const QStringList &arguments = {QStringLiteral("0"), QStringLiteral("0")}) const;

    QList<NotifyCall> notifyCalls();
    // The names of the events that hosts sent to menus ("opened", "clicked").
    QStringList menuEvents() const;
    // The tokens that panels passed to items for their clicks
    // (ProvideXdgActivationToken), the oldest first.
    QStringList activationTokens() const;

    // GNOME Shell: its AppIndicator extension switched off or on, as in its
    // settings (true once the watcher has gone or come).
    bool setGnomeExtensionOn(bool on);
    // A click on `item`'s icon where it shows on the panel, waiting for it
    // to show (false if it never does), and a left click far from it and
    // from any menu (X11).
    bool clickIndicator(const QString &item, int button) const;
    void clickAway() const;
    // How many of the panel's own windows are on screen (its bar, and a
    // menu it draws), on X11.
    int panelWindowCount() const;

    // Visible top-level windows of `pid` with this title (on Wayland, any
    // title if it is empty).
    bool windowShown(qint64 pid, const QString &title) const;
    bool waitForWindowShown(qint64 pid, const QString &title, bool shown, int timeoutMs) const;
    // Clicks inside the window, away from its controls (X11 only).
    bool clickInto(qint64 pid, const QString &title) const;
    // Asks the window to close as its close button would.
    bool closeWindow(qint64 pid, const QString &title) const;
    bool screenshot(const QString &path) const;

    // KWin: the caption of the window that has the focus, as KWin's own
    // script engine reads it, after giving it to the window with the caption
    // `activate` if there is one.
    QString kwinActiveWindow(const QString &activate = QString()) const;
    // KWin's screen, read off the X server it draws it on.
    QImage kwinScreenshot() const;
    // A click of `button` (1 left, 3 right) at a point of KWin's screen.
    bool kwinClick(const QPoint &at, int button) const;
    // A key pressed and let go there (an evdev code: 1 Escape, 28 Enter, 108 Down).
    bool kwinKey(int code) const;
    // A program of the session (its display, bus and folders), left running.
    bool startClient(const QString &program, const QStringList &arguments);

private:
    QProcess *spawn(const QString &program, const QStringList &arguments, bool asSessionUser = true,
                    bool piped = false, const QProcessEnvironment &extra = QProcessEnvironment());
    bool startGnomeShell();
    bool ensureSystemBus();
    // A property of the watcher, invalid without a watcher or an answer.
    QVariant watcherProperty(const QString &name, int timeoutMs) const;
    // The watcher's IsStatusNotifierHostRegistered, false without a watcher.
    bool watcherHasHost() const;
    // A host of the running panel's own process is on the bus.
    bool panelHostOnBus() const;
    QProcessEnvironment cinnamonEnvironment() const;
    bool startKWin();
    bool leaveGnomeOverview() const;
    QString logPath(const QString &program) const;
    QString announcedItems() const;
    void readMonitor() const;
    QString panelProgram() const;
    QProcessEnvironment sessionEnvironment() const;
    bool startWayland();
    bool startBus();
    bool writeFile(const QString &relative, const QByteArray &content) const;
    QString runSway(const QStringList &arguments, bool *ok = nullptr) const;
    quint64 x11Window(qint64 pid, const QString &title) const;

    Display m_display;
    QTemporaryDir m_dir;
    // Ends after the session's programs, before its folder goes.
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<PrivateBus> m_systemBus; // GNOME Shell's, with nothing on it
    XSession m_x;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QProcess *m_panel = nullptr;
    QProcess *m_monitor = nullptr;
    mutable QByteArray m_monitorText; // all that dbus-monitor wrote so far
    int m_announcedFrom = 0;          // where the present panel's announcements begin
    QString m_busAddress;
    QString m_waylandSocket; // absolute path
    QString m_error;
    bool m_dropPrivileges = false;
    bool m_watcherOutlivesPanel = false; // kded's, beside plasmashell
    Panel m_panelKind = NoPanel;
};

#endif
