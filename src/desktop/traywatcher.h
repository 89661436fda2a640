#ifndef CORVANE_TRAYWATCHER_H
#define CORVANE_TRAYWATCHER_H

#include <QObject>

class QTimer;
struct xcb_connection_t;

// Looks out for a system tray of either kind, without ever waiting on
// another program while the bridge may run:
//
// - a StatusNotifierItem host: the name org.kde.StatusNotifierWatcher on the
//   session bus, its IsStatusNotifierHostRegistered property and its
//   StatusNotifierHostRegistered signal, all asked and followed without
//   blocking;
// - on X11, an XEmbed tray: the owner of the _NET_SYSTEM_TRAY_S<screen>
//   selection on the display Qt uses, asked twice a second while wanted,
//   each answer collected at the next look rather than waited for.
//
// Qt settles once per process, at its first tray question, whether its own
// icons are StatusNotifierItems or XEmbed icons, and asks the panel over
// D-Bus, blocking, to decide. That question is put once, at start, before
// the bridge can run; from then on Qt's own icon serves XEmbed trays only,
// and the bus item (StatusNotifierItem) the others.
class TrayWatcher : public QObject
{
    Q_OBJECT

public:
    explicit TrayWatcher(QObject *parent = nullptr);
    ~TrayWatcher() override;

    // Whether a session bus is there at all. Without one Qt can only use an
    // XEmbed tray, and its own icon follows such a tray coming and going.
    bool hasSessionBus() const { return m_bus; }
    // The watcher's name has an owner, as last heard.
    bool watcherPresent() const { return m_watcherPresent; }
    // A StatusNotifierItem host is registered, as last heard.
    bool statusNotifierHostRegistered() const { return m_hostRegistered; }
    // Qt's own icon docks in an XEmbed tray (Qt settled on it at start).
    bool qtIconIsXembed() const { return m_qtIconIsXembed; }
    // An XEmbed tray holds its selection now. Asks and waits for the X
    // server, which answers at once: for the start only.
    bool xembedTrayPresentNow();
    // An XEmbed tray held its selection at the last look (see below).
    bool xembedTrayPresent() const { return m_xembedPresent; }

    // Look for an XEmbed tray twice a second: while looking, to say when
    // one comes up (xembedTrayUp); while following, to keep
    // xembedTrayPresent() current for Qt's icon without asking Qt, whose
    // answer waits on the X server.
    void setLookingForXembed(bool on);
    void setFollowingXembed(bool on);

signals:
    // A StatusNotifierItem host has been registered, for the first time or
    // again after its panel restarted.
    void statusNotifierHostUp();
    // The host that was registered is no longer (its panel ended, or the
    // watcher went away).
    void statusNotifierHostDown();
    // An XEmbed tray has come up while looked for.
    void xembedTrayUp();

private slots:
    void onHostRegistered();
    void onWatcherOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void askHostRegistered();

private:
    void lookForXembed();
    void updateXembedPoll();
    void setHostRegistered(bool registered);

    bool m_bus = false;
    bool m_watcherPresent = false;
    bool m_hostRegistered = false;
    bool m_qtIconIsXembed = true;
    quint64 m_hostQuestion = 0; // answers to older questions are stale
    QTimer *m_hostUp = nullptr;
    QTimer *m_xembedPoll = nullptr;
    xcb_connection_t *m_x = nullptr; // Qt's own connection, not ours to close
    unsigned m_trayAtom = 0;
    unsigned m_pendingOwner = 0; // sequence number of the question not yet answered
    bool m_ownerAsked = false;
    bool m_looking = false;
    bool m_following = false;
    bool m_xembedPresent = false;
    int m_xembedSeen = 0;
};

#endif // CORVANE_TRAYWATCHER_H
