#ifndef CORVANE_STATUSNOTIFIERITEM_H
#define CORVANE_STATUSNOTIFIERITEM_H

#include <QByteArray>
#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

class DBusMenu;
class QDBusArgument;
class QMenu;
class QTimer;

// One picture of an icon as the tray protocol carries it: ARGB32 pixels in
// network byte order, (iiay).
struct StatusNotifierPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using StatusNotifierPixmaps = QList<StatusNotifierPixmap>;
// (s icon name, a(iiay) icon, s title, s text)
struct StatusNotifierToolTip {
    QString iconName;
    StatusNotifierPixmaps pixmaps;
    QString title;
    QString text;
};
Q_DECLARE_METATYPE(StatusNotifierPixmap)
Q_DECLARE_METATYPE(StatusNotifierPixmaps)
Q_DECLARE_METATYPE(StatusNotifierToolTip)

QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierPixmap &pixmap);
const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierPixmap &pixmap);
QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierToolTip &toolTip);
const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierToolTip &toolTip);

// The tray icon as an item on the session bus (org.kde.StatusNotifierItem),
// which the desktop's panel shows, with the tray menu offered beside it (see
// DBusMenu). Every question to the bus is asked without waiting: the device
// poll runs on this thread, and a panel that is starting (or busy) may take
// seconds to answer. The item takes a name of its own, tells the watcher
// about itself, and does so again whenever a watcher (a restarted panel)
// takes the watcher's name, and whenever the watcher does not list it.
class StatusNotifierItem : public QObject
{
    Q_OBJECT

public:
    explicit StatusNotifierItem(QObject *parent = nullptr);
    ~StatusNotifierItem() override;

    static void registerTypes();
    // The icon as the item offers it: one picture of each size that panels
    // ask for, 16 to 128 pixels square, the same whatever Qt's scale factor
    // (a panel scales for its own screen).
    static StatusNotifierPixmaps pixmapsOf(const QIcon &icon);

    void setIcon(const QIcon &icon);
    // The tooltip's title (also the item's Title) and its text below.
    void setToolTip(const QString &title, const QString &text = QString());
    // The menu that the panel draws (through DBusMenu), and that hosts
    // without a menu of their own pop up (ContextMenu).
    void setContextMenu(QMenu *menu);
    // Asks the watcher to take the item, now and after every restart of it.
    void show();

    // The watcher that is there now lists the item, as last heard.
    bool isRegistered() const { return m_registered; }

    // What the adaptor reads.
    QString title() const { return m_title; }
    StatusNotifierPixmaps pixmaps() const { return m_pixmaps; }
    StatusNotifierToolTip toolTip() const;
    void activate(QSystemTrayIcon::ActivationReason reason) { emit activated(reason); }
    void popUpMenu(int x, int y);

signals:
    void activated(QSystemTrayIcon::ActivationReason reason);
    // The watcher came to list the item, or no longer lists it (it dropped
    // the item, or went away).
    void registeredChanged(bool registered);
    // A click asked for our own menu where it cannot show (see popUpMenu).
    void windowWanted();

    // Relayed to the bus by the adaptor.
    void NewIcon();
    void NewToolTip();
    void NewTitle();

private slots:
    void askListed();

private:
    void requestName();
    void registerWithWatcher();
    void setRegistered(bool registered);
    bool isThisItem(const QString &entry) const;
    void retryLater();

    QPointer<QMenu> m_menu;
    DBusMenu *m_dbusMenu;
    QString m_serviceName;
    QString m_title;
    QString m_toolTipText;
    StatusNotifierPixmaps m_pixmaps;
    bool m_shown = false;
    bool m_registered = false;
    bool m_nameRequested = false;
    quint64 m_attempt = 0; // a reply to an older registration is not this one's
    quint64 m_listQuestion = 0; // an answer to an older look at the list is stale
    QTimer *m_retry = nullptr;
    int m_retryMs = 0;
};

class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(StatusNotifierPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ overlayIconName)
    Q_PROPERTY(StatusNotifierPixmaps OverlayIconPixmap READ overlayIconPixmap)
    Q_PROPERTY(QString AttentionIconName READ attentionIconName)
    Q_PROPERTY(StatusNotifierPixmaps AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ attentionMovieName)
    Q_PROPERTY(StatusNotifierToolTip ToolTip READ toolTip)

public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem *item);

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const;
    QString title() const { return m_item->title(); }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString iconThemePath() const { return {}; }
    QDBusObjectPath menu() const;
    bool itemIsMenu() const { return true; }
    QString iconName() const { return {}; }
    StatusNotifierPixmaps iconPixmap() const { return m_item->pixmaps(); }
    QString overlayIconName() const { return {}; }
    StatusNotifierPixmaps overlayIconPixmap() const { return {}; }
    QString attentionIconName() const { return {}; }
    StatusNotifierPixmaps attentionIconPixmap() const { return {}; }
    QString attentionMovieName() const { return {}; }
    StatusNotifierToolTip toolTip() const { return m_item->toolTip(); }

public slots:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void ProvideXdgActivationToken(const QString &token);
    void Scroll(int delta, const QString &orientation);

signals:
    void NewIcon();
    void NewToolTip();
    void NewTitle();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewStatus(const QString &status);

private:
    StatusNotifierItem *m_item;
};

#endif // CORVANE_STATUSNOTIFIERITEM_H
