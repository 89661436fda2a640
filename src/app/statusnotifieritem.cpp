/*
 * Shows a tray icon by exporting an item and its menu on the session bus and announcing them to
 * the desktop's StatusNotifierWatcher. The constructor exports both objects and watches for the
 * watcher's owner to change; show() then asks for a bus name, and only its reply leads on to
 * registration. Both requests are asynchronous, so their outcome arrives through the event loop
 * and goes out as registeredChanged. Setters store what hosts read and emit change signals, while
 * the adaptor at the end turns the hosts' calls into calls on the item.
 */
#include "app/statusnotifieritem.h"
#include "app/dbusmenu.h"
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
#include <QtEndian>

namespace {
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString WatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
// The sizes that panels ask for most, on ordinary and high-density
// screens; each picks the nearest.
constexpr int IconSizes[] = {16, 22, 24, 32, 48, 64, 128};

// Packs the picture as four bytes a pixel in network byte order, whatever the machine's own order.
// An opaque pixel 0xff2a9a50 becomes ff 2a 9a 50, and a 22 x 22 picture takes 1936 bytes.
StatusNotifierPixmap toPixmap(const QImage &picture)
{
    // The loop reads each scan line as 32-bit values, which holds only after this conversion.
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

// Counts from 1 within the process, so a second item gets its own bus name: with process id 4242
// the names end in -4242-1 and -4242-2.
int instanceNumber()
{
    static int count = 0;
    return ++count;
}
} // namespace

// The order of the fields is the wire format, so the reading operator must keep to it.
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

// The static's initialiser runs on the first call only, so each item may call this. QtDBus can't
// marshal these types until they are registered.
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
    // Needs no pointer here: the adaptor is the item's child and goes with it. It comes before
    // registerObject, which exports the item through its adaptors.
    new StatusNotifierItemAdaptor(this);

    // Exporting objects is local to the connection: nothing is asked.
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.registerObject(ItemPath, this, QDBusConnection::ExportAdaptors);
    bus.registerObject(DBusMenu::Path, m_dbusMenu, QDBusConnection::ExportAdaptors);

    // A panel that (re)starts takes the watcher's name: the item goes there.
    auto *names = new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // A new watcher knows nothing of the item, so the old registration is dropped first. An empty
    // newOwner means that the watcher went away, and then nothing is asked.
    connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                setRegistered(false);
                if (m_shown && !newOwner.isEmpty())
                    registerWithWatcher();
            });
}

StatusNotifierItem::~StatusNotifierItem()
{
    // Both objects still exist here, as child objects are deleted only after this body.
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
        // An icon with nothing to draw is left out, so the list can be shorter than IconSizes or
        // empty.
        if (image.isNull())
            continue;
        // QIcon doesn't enlarge, so a lone 16 px source asked for 128 arrives as 16 x 16 and is
        // scaled up here. A picture that isn't square stays so: 44 x 22 becomes 22 x 11 for size
        // 22.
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

void StatusNotifierItem::setToolTip(const QString &text)
{
    m_toolTip = text;
    emit NewToolTip();
    emit NewTitle();
}

void StatusNotifierItem::setContextMenu(QMenu *menu)
{
    m_menu = menu;
    m_dbusMenu->setMenu(menu);
}

// The text travels as the title; icon and body stay empty.
StatusNotifierToolTip StatusNotifierItem::toolTip() const
{
    return StatusNotifierToolTip{QString(), {}, m_toolTip, QString()};
}

void StatusNotifierItem::show()
{
    if (m_shown)
        return;
    // Set before the request, so that a watcher appearing meanwhile finds the item wanted.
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
        // As queueing is declined, a name already taken answers 3 instead of 1, and the unique
        // name, such as :1.42, takes over.
        if (reply.isError() || reply.value() != 1) // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
            m_serviceName = QDBusConnection::sessionBus().baseService();
        // True after a refusal too, since the fallback also settles the name; registerWithWatcher
        // returns early without it.
        m_nameRequested = true;
        registerWithWatcher();
    });
}

void StatusNotifierItem::registerWithWatcher()
{
    if (!m_nameRequested)
        return; // registers once the name is settled
    // Numbers the calls so that a late reply can't overwrite a newer one: if the watcher restarts
    // while call 1 is pending, call 2 goes out and the reply to 1 is ignored.
    const quint64 attempt = ++m_attempt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(WatcherService, WatcherPath, WatcherInterface,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << m_serviceName;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        // A watcher that came since has been asked again.
        if (attempt == m_attempt)
            setRegistered(!done->isError());
    });
}

// Signals changes only, so a failed attempt while already unregistered is silent.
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
    // which only X11 lets a program place.
    if (m_menu && QGuiApplication::platformName() == QLatin1String("xcb"))
        m_menu->popup(QPoint(x, y));
    // Sent whether or not a menu popped up, so listeners hear of the request on each platform.
    emit activated(QSystemTrayIcon::Context);
}

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem *item)
    : QDBusAbstractAdaptor(item), m_item(item)
{
    // Forwards the item's signals to the bus where the adaptor declares the same signature.
    setAutoRelaySignals(true);
}

QString StatusNotifierItemAdaptor::id() const
{
    return Identity::desktopFileName();
}

QDBusObjectPath StatusNotifierItemAdaptor::menu() const
{
    // Must match the path at which the item's constructor exports the menu.
    return QDBusObjectPath(DBusMenu::Path);
}

// Clicks are reported with QSystemTrayIcon's own reasons; the position is dropped.
void StatusNotifierItemAdaptor::Activate(int x, int y)
{
    Q_UNUSED(x)
    Q_UNUSED(y)
    m_item->activate(QSystemTrayIcon::Trigger);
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

void StatusNotifierItemAdaptor::Scroll(int delta, const QString &orientation)
{
    // Scrolling has no effect, but the host's call still gets a normal reply.
    Q_UNUSED(delta)
    Q_UNUSED(orientation)
}
