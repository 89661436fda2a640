#include "desktop/statusnotifieritem.h"
#include "desktop/dbusmenu.h"
#include "desktop/windowfront.h"
#include "app/identity.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QTimer>
#include <QWindow>
#include <QtEndian>

namespace {
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString WatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
// The sizes that panels ask for most, on ordinary and high-density
// screens; each picks the nearest.
constexpr int IconSizes[] = {16, 22, 24, 32, 48, 64, 128};
// A watcher that took the item and does not list it (or dropped it since)
// is asked again after a pause that grows up to half a minute.
constexpr int FirstRetryMs = 1000;
constexpr int LastRetryMs = 30000;

StatusNotifierPixmap toPixmap(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    StatusNotifierPixmap pixmap;
    pixmap.width = image.width();
    pixmap.height = image.height();
    pixmap.bytes.resize(image.width() * image.height() * 4);
    uchar *out = reinterpret_cast<uchar *>(pixmap.bytes.data());
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x, out += 4)
            qToBigEndian<quint32>(line[x], out);
    }
    return pixmap;
}

int instanceNumber()
{
    static int count = 0;
    return ++count;
}

// A menu opened on a host's call shows while the host is still handling the
// click that made the call. On Cinnamon the pointer grab that the menu takes
// as it shows is now and then lost to the panel after that, and a click
// elsewhere no longer closes the menu (Escape still does). Taking the grab
// again during its first second keeps it; a grab the menu holds is only
// renewed.
void keepPointerGrab(QMenu *menu)
{
    for (int ms : {100, 200, 400, 800}) {
        QTimer::singleShot(ms, menu, [menu] {
            if (QWindow *window = menu->windowHandle(); window && menu->isVisible())
                window->setMouseGrabEnabled(true);
        });
    }
}
} // namespace

QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierPixmap &pixmap)
{
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierPixmap &pixmap)
{
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const StatusNotifierToolTip &toolTip)
{
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, StatusNotifierToolTip &toolTip)
{
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.text;
    argument.endStructure();
    return argument;
}

void StatusNotifierItem::registerTypes()
{
    static const bool once = [] {
        qDBusRegisterMetaType<StatusNotifierPixmap>();
        qDBusRegisterMetaType<StatusNotifierPixmaps>();
        qDBusRegisterMetaType<StatusNotifierToolTip>();
        return true;
    }();
    Q_UNUSED(once)
}

StatusNotifierItem::StatusNotifierItem(QObject *parent)
    : QObject(parent),
      m_dbusMenu(new DBusMenu(this)),
      m_serviceName(QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(instanceNumber()))
{
    registerTypes();
    new StatusNotifierItemAdaptor(this);

    // Exporting objects is local to the connection: nothing is asked.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject(ItemPath, this, QDBusConnection::ExportAdaptors);
    bus.registerObject(DBusMenu::Path, m_dbusMenu, QDBusConnection::ExportAdaptors);

    // A panel that (re)starts takes the watcher's name: the item goes there.
    auto *names = new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                setRegistered(false);
                m_retry->stop();
                m_retryMs = FirstRetryMs;
                if (m_shown && !newOwner.isEmpty())
                    registerWithWatcher();
            });
    // The watcher's list changes: whether it still lists this item is read
    // anew. Matched on any sender, so that connecting asks the bus nothing;
    // a stray signal costs one more look at the list.
    bus.connect(QString(), WatcherPath, WatcherInterface, QStringLiteral("StatusNotifierItemRegistered"), this,
                SLOT(askListed()));
    bus.connect(QString(), WatcherPath, WatcherInterface, QStringLiteral("StatusNotifierItemUnregistered"), this,
                SLOT(askListed()));
    m_retry = new QTimer(this);
    m_retry->setSingleShot(true);
    m_retryMs = FirstRetryMs;
    connect(m_retry, &QTimer::timeout, this, &StatusNotifierItem::registerWithWatcher);
}

StatusNotifierItem::~StatusNotifierItem()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(DBusMenu::Path);
    bus.unregisterObject(ItemPath);
}

StatusNotifierPixmaps StatusNotifierItem::pixmapsOf(const QIcon &icon)
{
    StatusNotifierPixmaps pixmaps;
    for (int size : IconSizes) {
        // QIcon hands out its pixmaps at Qt's scale factor (twice the size
        // under QT_SCALE_FACTOR=2 on Qt 6): the panel wants pixels.
        QImage image = icon.pixmap(QSize(size, size)).toImage();
        if (image.isNull())
            continue;
        if (image.size() != QSize(size, size))
            image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        pixmaps.append(toPixmap(image));
    }
    return pixmaps;
}

void StatusNotifierItem::setIcon(const QIcon &icon)
{
    m_pixmaps = pixmapsOf(icon);
    emit NewIcon();
}

void StatusNotifierItem::setToolTip(const QString &title, const QString &text)
{
    const bool newTitle = title != m_title;
    m_title = title;
    m_toolTipText = text;
    emit NewToolTip();
    if (newTitle)
        emit NewTitle();
}

void StatusNotifierItem::setContextMenu(QMenu *menu)
{
    m_menu = menu;
    m_dbusMenu->setMenu(menu);
}

StatusNotifierToolTip StatusNotifierItem::toolTip() const
{
    return StatusNotifierToolTip{QString(), {}, m_title, m_toolTipText};
}

void StatusNotifierItem::show()
{
    if (m_shown)
        return;
    m_shown = true;
    requestName();
}

void StatusNotifierItem::requestName()
{
    // The item's own name (some hosts only take a well-known one). Should it
    // be refused, the connection's unique name serves as well.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("RequestName"));
    call << m_serviceName << uint(4); // DBUS_NAME_FLAG_DO_NOT_QUEUE
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError() || reply.value() != 1) // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
            m_serviceName = QDBusConnection::sessionBus().baseService();
        m_nameRequested = true;
        registerWithWatcher();
    });
}

void StatusNotifierItem::registerWithWatcher()
{
    if (!m_nameRequested)
        return; // registers once the name is settled
    const quint64 attempt = ++m_attempt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(WatcherService, WatcherPath, WatcherInterface,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    // By object path, as indicator libraries register: the watcher takes the
    // sender's connection for the item's address. A watcher given a bus name
    // may also watch that name, and GNOME Shell's AppIndicator extension
    // then drops an item that answers its first questions before the name
    // watch reports (it clears the item's Id and Menu and fails on them).
    call << ItemPath;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        // A watcher that came since has been asked again.
        if (attempt != m_attempt)
            return;
        if (done->isError()) {
            setRegistered(false);
            retryLater();
            return;
        }
        // Taken is not yet shown: a watcher may drop an item it took.
        askListed();
    });
}

void StatusNotifierItem::askListed()
{
    if (!m_shown || !m_nameRequested)
        return;
    QDBusMessage get = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << WatcherInterface << QStringLiteral("RegisteredStatusNotifierItems");
    const quint64 question = ++m_listQuestion;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        if (question != m_listQuestion)
            return;
        const QDBusPendingReply<QDBusVariant> reply = *done;
        bool listed = false;
        if (!reply.isError()) {
            for (const QString &entry : reply.value().variant().toStringList())
                listed = listed || isThisItem(entry);
        }
        setRegistered(listed);
        if (listed) {
            m_retry->stop();
            m_retryMs = FirstRetryMs;
        } else {
            retryLater();
        }
    });
}

bool StatusNotifierItem::isThisItem(const QString &entry) const
{
    // Watchers write an item as its bus name, as "name/path", or (GNOME
    // Shell) as "name@path".
    const QString unique = QDBusConnection::sessionBus().baseService();
    for (const QString &name : {m_serviceName, unique}) {
        if (entry == name || entry == name + ItemPath || entry == name + QLatin1Char('@') + ItemPath)
            return true;
    }
    return false;
}

void StatusNotifierItem::retryLater()
{
    if (m_retry->isActive())
        return;
    m_retry->start(m_retryMs);
    m_retryMs = qMin(m_retryMs * 2, LastRetryMs);
}

void StatusNotifierItem::setRegistered(bool registered)
{
    if (registered == m_registered)
        return;
    m_registered = registered;
    emit registeredChanged(registered);
}

void StatusNotifierItem::popUpMenu(int x, int y)
{
    // Hosts that draw no menu of their own ask for ours at a screen point,
    // which only X11 lets a program place. Elsewhere (Wayland) a menu of
    // our own cannot show without a window of ours to hang from: the
    // window comes instead, as "Settings" brings it.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (m_menu) {
            m_menu->popup(QPoint(x, y));
            keepPointerGrab(m_menu);
        }
    } else {
        emit windowWanted();
    }
    emit activated(QSystemTrayIcon::Context);
}

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem *item)
    : QDBusAbstractAdaptor(item), m_item(item)
{
    setAutoRelaySignals(true);
}

QString StatusNotifierItemAdaptor::id() const
{
    return Identity::desktopFileName();
}

QDBusObjectPath StatusNotifierItemAdaptor::menu() const
{
    return QDBusObjectPath(DBusMenu::Path);
}

void StatusNotifierItemAdaptor::Activate(int x, int y)
{
    // The item is a menu (ItemIsMenu): a host that still sends a left
    // click here gets the menu, as for a right click.
    m_item->popUpMenu(x, y);
}

void StatusNotifierItemAdaptor::SecondaryActivate(int x, int y)
{
    Q_UNUSED(x)
    Q_UNUSED(y)
    m_item->activate(QSystemTrayIcon::MiddleClick);
}

void StatusNotifierItemAdaptor::ContextMenu(int x, int y)
{
    m_item->popUpMenu(x, y);
}

void StatusNotifierItemAdaptor::ProvideXdgActivationToken(const QString &token)
{
    // Sent by the panel on Wayland before the call that its click makes
    // (Activate, or the menu's events).
    WindowFront::setActivationToken(token);
}

void StatusNotifierItemAdaptor::Scroll(int delta, const QString &orientation)
{
    Q_UNUSED(delta)
    Q_UNUSED(orientation)
}
