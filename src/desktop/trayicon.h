#ifndef CORVANE_TRAYICON_H
#define CORVANE_TRAYICON_H

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

class QMenu;
class StatusNotifierItem;

// The program's tray icon, on either kind of system tray: an item on the
// session bus (StatusNotifierItem) where a panel hosts such items, or Qt's
// own icon, which Qt docks in an XEmbed tray on X11. Qt's icon is not used
// for the first kind: making one, and asking Qt whether a tray is there,
// would wait on the panel over D-Bus while the device streams.
class TrayIcon : public QObject
{
    Q_OBJECT

public:
    enum class Kind { StatusNotifierItem, Xembed };

    // `parent` is the window the icon leads to.
    TrayIcon(Kind kind, QObject *parent);
    ~TrayIcon() override;

    Kind kind() const { return m_kind; }

    // As QSystemTrayIcon's.
    void setIcon(const QIcon &icon);
    // The icon in this image file (a resource path), made once for each
    // file and kept: Qt caches an icon's pixmaps by the icon, so an icon
    // made anew at every change would add its pixmaps to the cache each time.
    void setIconFile(const QString &path);
    // The tooltip's first line, and the lines below it.
    void setToolTip(const QString &title, const QString &text = QString());
    void setContextMenu(QMenu *menu);
    void show();

    // The bus item: the watcher that is there now lists it. Whether an
    // XEmbed tray holds Qt's icon is TrayWatcher's to say.
    bool isRegistered() const;
    // Qt's icon, which draws balloons itself; null for a bus item.
    QSystemTrayIcon *xembedIcon() const { return m_xembed; }
    // Qt made its icon a bus item of its own rather than an XEmbed icon
    // (Qt settles the kind by its own reading of the panel): no XEmbed tray
    // shows it. Seen just after the icon is shown; false until then.
    bool qtMadeBusItem() const { return m_qtMadeBusItem; }

signals:
    void activated(QSystemTrayIcon::ActivationReason reason);
    void messageClicked();
    // The watcher came to list the bus item, or no longer lists it.
    void registeredChanged();
    // Qt's icon turned out to be a bus item of Qt's (see qtMadeBusItem).
    void qtMadeBusItemSeen();

private:
    Kind m_kind;
    QPointer<QSystemTrayIcon> m_xembed;
    StatusNotifierItem *m_item = nullptr;
    bool m_qtMadeBusItem = false;
    QHash<QString, QIcon> m_iconFiles;
};

#endif // CORVANE_TRAYICON_H
