#include "app/traywatcher.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString WatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int XembedPollMs = 1000;
constexpr int HostSettleMs = 200;
constexpr int XembedPatience = 3; // polls
constexpr int BusCallTimeoutMs = 2000;

QDBusMessage hostRegisteredQuery()
{
    QDBusMessage get = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << WatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    return get;
}

bool readsTrue(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}
} // namespace

TrayWatcher::TrayWatcher(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    m_bus = bus.isConnected();
    if (m_bus) {
        // A panel that (re)starts takes the watcher's name and then registers
        // its host; some register the host in the same breath, others later.
        // Both moments are followed.
        auto *names = new QDBusServiceWatcher(WatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayWatcher::onWatcherOwnerChanged);
        bus.connect(WatcherService, WatcherPath, WatcherInterface, QStringLiteral("StatusNotifierHostRegistered"),
                    this, SLOT(onHostRegistered()));
    }

    // The name's new owner and the host's registration come close together;
    // they are taken as one event once things have settled.
    m_hostUp = new QTimer(this);
    m_hostUp->setSingleShot(true);
    m_hostUp->setInterval(HostSettleMs);
    connect(m_hostUp, &QTimer::timeout, this, &TrayWatcher::statusNotifierHostUp);

    m_xembedPoll = new QTimer(this);
    m_xembedPoll->setInterval(XembedPollMs);
    connect(m_xembedPoll, &QTimer::timeout, this, [this] {
        if (!xembedTrayPresent()) {
            m_xembedSeen = 0;
            return;
        }
        // A panel that hosts both kinds (xfce4-panel) takes the selection and
        // the watcher's name; its host follows at once, and a
        // StatusNotifierItem is the better icon. Only a watcher without a
        // host for a few seconds leaves the icon to XEmbed.
        ++m_xembedSeen;
        if (m_xembedSeen < XembedPatience && watcherNamePresent())
            return;
        m_xembedPoll->stop();
        emit xembedTrayUp();
    });

    // A connection of its own to the X display that Qt uses, for the one
    // selection question; Qt's own stays untouched.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QByteArray display = qgetenv("DISPLAY");
        m_x = xcb_connect(display.isEmpty() ? nullptr : display.constData(), &m_screen);
        if (xcb_connection_has_error(m_x)) {
            xcb_disconnect(m_x);
            m_x = nullptr;
        } else {
            const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(m_screen);
            xcb_intern_atom_reply_t *atom =
                xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, uint16_t(name.size()), name.constData()), nullptr);
            if (atom) {
                m_trayAtom = atom->atom;
                std::free(atom);
            }
        }
    }
}

TrayWatcher::~TrayWatcher()
{
    if (m_x)
        xcb_disconnect(m_x);
}

bool TrayWatcher::watcherNamePresent() const
{
    return m_bus && QDBusConnection::sessionBus().interface()->isServiceRegistered(WatcherService);
}

bool TrayWatcher::statusNotifierHostRegistered() const
{
    if (!watcherNamePresent())
        return false;
    return readsTrue(QDBusConnection::sessionBus().call(hostRegisteredQuery(), QDBus::Block, BusCallTimeoutMs));
}

bool TrayWatcher::xembedTrayPresent()
{
    if (!m_x || !m_trayAtom)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(m_x, xcb_get_selection_owner(m_x, m_trayAtom), nullptr);
    const bool present = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return present;
}

bool TrayWatcher::mayMakeTrayIcon()
{
    return !m_bus || statusNotifierHostRegistered() || xembedTrayPresent();
}

void TrayWatcher::setLookingForXembed(bool on)
{
    m_xembedSeen = 0;
    if (on && m_x)
        m_xembedPoll->start();
    else
        m_xembedPoll->stop();
}

void TrayWatcher::onHostRegistered()
{
    m_hostUp->start();
}

void TrayWatcher::onWatcherOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner)
{
    Q_UNUSED(name)
    Q_UNUSED(oldOwner)
    if (!newOwner.isEmpty())
        askHostRegistered();
}

void TrayWatcher::askHostRegistered()
{
    // Asked without blocking: the device poll runs on this thread.
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(hostRegisteredQuery(), BusCallTimeoutMs);
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        if (readsTrue(finished->reply()))
            m_hostUp->start();
    });
}
