#ifndef CORVANE_TRAYWATCHER_H
#define CORVANE_TRAYWATCHER_H

#include <QObject>

class QTimer;
struct xcb_connection_t;

// Looks out for a system tray without asking Qt, which settles once per
// process, at its first tray question, whether its icons are
// StatusNotifierItems on the session bus or XEmbed icons, and never looks
// again. Asked while no tray is up (a panel that starts after the program, a
// shell that owns the watcher's name before its host is registered), Qt would
// never use a StatusNotifierItem host that comes later. So the tray icon is
// made only once a tray is known to be there, and this says when.
//
// Two kinds of tray are followed: a StatusNotifierItem host (the name
// org.kde.StatusNotifierWatcher on the session bus and its
// StatusNotifierHostRegistered signal), and on X11 an XEmbed tray (the owner
// of the _NET_SYSTEM_TRAY_S<screen> selection, looked at once a second while
// no tray icon exists).
class TrayWatcher : public QObject
{
    Q_OBJECT

public:
    explicit TrayWatcher(QObject *parent = nullptr);
    ~TrayWatcher() override;

    // Whether a session bus is there at all. Without one Qt can only use an
    // XEmbed tray, and its own icon follows such a tray coming and going.
    bool hasSessionBus() const { return m_bus; }
    // A StatusNotifierItem host is registered right now.
    bool statusNotifierHostRegistered() const;
    // An XEmbed tray holds its selection on this X display right now.
    bool xembedTrayPresent();
    // Whether Qt may be asked for its tray icon now without missing a tray
    // that appears later: no session bus, or a tray of either kind is up.
    bool mayMakeTrayIcon();

    // While no tray icon exists, look for an XEmbed tray once a second too.
    void setLookingForXembed(bool on);

    // Called as Qt's tray icon is made: Qt has chosen its kind of tray now,
    // a StatusNotifierItem when a host was registered, XEmbed otherwise.
    void noteTrayIconMade(bool statusNotifierItem) { m_statusNotifierIcon = statusNotifierItem; }
    bool iconIsStatusNotifierItem() const { return m_statusNotifierIcon; }

signals:
    // A StatusNotifierItem host has been registered, for the first time or
    // again after its panel restarted.
    void statusNotifierHostUp();
    // An XEmbed tray has come up while no tray icon existed.
    void xembedTrayUp();

private slots:
    void onHostRegistered();
    void onWatcherOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    void askHostRegistered();
    bool watcherNamePresent() const;

    bool m_bus = false;
    bool m_statusNotifierIcon = false;
    QTimer *m_hostUp = nullptr;
    QTimer *m_xembedPoll = nullptr;
    xcb_connection_t *m_x = nullptr;
    int m_screen = 0;
    int m_xembedSeen = 0;
    unsigned m_trayAtom = 0;
};

#endif // CORVANE_TRAYWATCHER_H
