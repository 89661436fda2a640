#ifndef CORVANE_TRAYWATCHER_H
#define CORVANE_TRAYWATCHER_H

#include <QObject>
#include <QSet>
#include <QString>

class QTimer;
struct xcb_connection_t;

// Looks out for a system tray of either kind, without ever waiting on
// another program while the bridge may run:
//
// - a StatusNotifierItem host: the name org.kde.StatusNotifierWatcher on the
//   session bus, its IsStatusNotifierHostRegistered property and its
//   StatusNotifierHostRegistered signal, all asked and followed without
//   blocking. A watcher that is a module of KDE's daemon (kded) outlives
//   the panel and answers that a host is registered whether one is or not;
//   beside such a watcher a host counts only while a host's name
//   (org.kde.StatusNotifierHost-*) is on the bus;
// - on X11, an XEmbed tray: the owner of the _NET_SYSTEM_TRAY_S<screen>
//   selection on the display Qt uses, asked twice a second while wanted,
//   each answer collected at the next look rather than waited for.
//
// Qt settles once per process, at its first tray question, whether its own
// icons are StatusNotifierItems or XEmbed icons, and asks the panel over
// D-Bus, blocking, to decide. That question is put once, at start, before
// the bridge can run. Qt's own icon is made for XEmbed trays only, and the
// bus item (StatusNotifierItem) for the others; which kind Qt made of its
// icon is seen once it is made (TrayIcon), not guessed here.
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
    // A StatusNotifierItem host is registered, as last heard (see above).
    bool statusNotifierHostRegistered() const { return m_hostRegistered; }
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
    void askHostRegistered();
    void onNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    void lookForXembed();
    void updateXembedPoll();
    void setWatcherSaysHost(bool says);
    void updateHostRegistered();
    void onWatcherOwnerChanged(const QString &newOwner);
    bool hostShown() const;

    bool m_bus = false;
    bool m_watcherPresent = false;
    bool m_hostRegistered = false;
    bool m_watcherSaysHost = false;      // its IsStatusNotifierHostRegistered
    QString m_watcherOwner;              // its unique connection name
    QSet<QString> m_kdedOwners;          // of org.kde.kded5 and org.kde.kded6
    QSet<QString> m_hostNames;           // org.kde.StatusNotifierHost-* on the bus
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
