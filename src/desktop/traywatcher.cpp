#include "desktop/traywatcher.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtGui/qguiapplication_platform.h>
#else
#include <QX11Info>
#endif

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>

namespace {
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString WatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int XembedPollMs = 500;
constexpr int HostSettleMs = 200;
constexpr int XembedPatience = 6; // looks, about three seconds
// The one question waited for, at start.
constexpr int StartCallTimeoutMs = 2000;
const QString HostNamePrefix = QStringLiteral("org.kde.StatusNotifierHost-");
const QStringList KdedNames = {QStringLiteral("org.kde.kded5"), QStringLiteral("org.kde.kded6")};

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

// Qt's own connection to its display and the screen it uses: whatever
// -display or $DISPLAY said, the tray is looked for where the icon goes.
xcb_connection_t *qtConnection(int *screen)
{
    *screen = 0;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 names no screen number; an X display of several screens is a
    // thing of the past on desktops.
    if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        return x11->connection();
    return nullptr;
#else
    if (!QX11Info::isPlatformX11())
        return nullptr;
    *screen = QX11Info::appScreen();
    return QX11Info::connection();
#endif
}
} // namespace

TrayWatcher::TrayWatcher(QObject *parent) : QObject(parent)
{
    // The name's new owner and the host's registration come close together;
    // they are taken as one event once things have settled.
    m_hostUp = new QTimer(this);
    m_hostUp->setSingleShot(true);
    m_hostUp->setInterval(HostSettleMs);
    connect(m_hostUp, &QTimer::timeout, this, &TrayWatcher::statusNotifierHostUp);

    m_xembedPoll = new QTimer(this);
    m_xembedPoll->setInterval(XembedPollMs);
    connect(m_xembedPoll, &QTimer::timeout, this, &TrayWatcher::lookForXembed);

    int screen = 0;
    m_x = qtConnection(&screen);
    if (m_x) {
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
        xcb_intern_atom_reply_t *atom =
            xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, uint16_t(name.size()), name.constData()), nullptr);
        if (atom) {
            m_trayAtom = atom->atom;
            std::free(atom);
        }
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    m_bus = bus.isConnected();
    if (!m_bus)
        return;
    // A panel that (re)starts takes the watcher's name and then registers
    // its host; some register the host in the same breath, others later.
    // Both moments are followed, and so are the names of hosts and of KDE's
    // daemon, from the bus's own announcements of every name's owner.
    bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), this,
                SLOT(onNameOwnerChanged(QString,QString,QString)));
    bus.connect(WatcherService, WatcherPath, WatcherInterface, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(onHostRegistered()));
    bus.connect(WatcherService, WatcherPath, WatcherInterface, QStringLiteral("StatusNotifierHostUnregistered"), this,
                SLOT(askHostRegistered()));

    // At start, before the bridge can run, the only questions that are
    // waited for: Qt settles its kind of tray (and asks the watcher itself),
    // then the host is asked about once, and the bus daemon for its names.
    // Qt first: a host that registers in between then gets the bus item,
    // the better icon.
    QSystemTrayIcon::isSystemTrayAvailable();
    QDBusConnectionInterface *daemon = bus.interface();
    m_watcherOwner = daemon->serviceOwner(WatcherService);
    m_watcherPresent = !m_watcherOwner.isEmpty();
    for (const QString &kded : KdedNames) {
        const QString owner = daemon->serviceOwner(kded);
        if (!owner.isEmpty())
            m_kdedOwners.insert(owner);
    }
    for (const QString &name : daemon->registeredServiceNames().value())
        if (name.startsWith(HostNamePrefix))
            m_hostNames.insert(name);
    if (m_watcherPresent)
        m_watcherSaysHost = readsTrue(bus.call(hostRegisteredQuery(), QDBus::Block, StartCallTimeoutMs));
    m_hostRegistered = hostShown();
}

TrayWatcher::~TrayWatcher()
{
    if (m_x && m_ownerAsked)
        xcb_discard_reply(m_x, m_pendingOwner);
}

bool TrayWatcher::xembedTrayPresentNow()
{
    if (!m_x || !m_trayAtom)
        return false;
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(m_x, xcb_get_selection_owner(m_x, m_trayAtom), nullptr);
    m_xembedPresent = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return m_xembedPresent;
}

void TrayWatcher::setLookingForXembed(bool on)
{
    m_xembedSeen = 0;
    m_looking = on;
    updateXembedPoll();
}

void TrayWatcher::setFollowingXembed(bool on)
{
    m_following = on;
    updateXembedPoll();
}

void TrayWatcher::updateXembedPoll()
{
    if (!m_x || !m_trayAtom || !(m_looking || m_following)) {
        m_xembedPoll->stop();
    } else if (!m_xembedPoll->isActive()) {
        m_xembedPoll->start();
        lookForXembed();
    }
}

void TrayWatcher::lookForXembed()
{
    // The answer to the last question is collected if it has come; the X
    // server answers in well under the time between two looks.
    if (m_ownerAsked) {
        void *reply = nullptr;
        xcb_generic_error_t *error = nullptr;
        if (!xcb_poll_for_reply(m_x, m_pendingOwner, &reply, &error))
            return;
        m_ownerAsked = false;
        auto *owner = static_cast<xcb_get_selection_owner_reply_t *>(reply);
        m_xembedPresent = owner && owner->owner != XCB_NONE;
        std::free(owner);
        std::free(error);
        // A panel that hosts both kinds (xfce4-panel) takes the selection
        // and the watcher's name; its host follows at once, and the bus
        // item is the better icon. Only a watcher without a host for a few
        // seconds leaves the icon to XEmbed.
        m_xembedSeen = m_xembedPresent ? m_xembedSeen + 1 : 0;
        if (m_looking && m_xembedPresent
            && (m_xembedSeen >= XembedPatience || !m_watcherPresent || !m_bus)) {
            m_looking = false;
            updateXembedPoll();
            emit xembedTrayUp();
        }
    }
    if (!m_xembedPoll->isActive())
        return;
    m_pendingOwner = xcb_get_selection_owner(m_x, m_trayAtom).sequence;
    m_ownerAsked = true;
    xcb_flush(m_x);
}

void TrayWatcher::onHostRegistered()
{
    setWatcherSaysHost(true);
}

void TrayWatcher::setWatcherSaysHost(bool says)
{
    m_watcherSaysHost = says;
    updateHostRegistered();
    // Each registration is announced, once things have settled.
    if (says && m_hostRegistered)
        m_hostUp->start();
}

bool TrayWatcher::hostShown() const
{
    // kded's watcher answers that a host is registered with none there, and
    // keeps its items when the panel ends: beside it, only a host's own name
    // on the bus says that one is there.
    const bool watcherHostsNothing = m_kdedOwners.contains(m_watcherOwner);
    return m_watcherPresent && m_watcherSaysHost && (!watcherHostsNothing || !m_hostNames.isEmpty());
}

void TrayWatcher::updateHostRegistered()
{
    const bool wasRegistered = m_hostRegistered;
    m_hostRegistered = hostShown();
    if (wasRegistered && !m_hostRegistered) {
        m_hostUp->stop();
        emit statusNotifierHostDown();
    } else if (!wasRegistered && m_hostRegistered) {
        m_hostUp->start();
    }
}

void TrayWatcher::onNameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner)
{
    if (name == WatcherService) {
        onWatcherOwnerChanged(newOwner);
        return;
    }
    if (KdedNames.contains(name)) {
        m_kdedOwners.remove(oldOwner);
        if (!newOwner.isEmpty())
            m_kdedOwners.insert(newOwner);
    } else if (name.startsWith(HostNamePrefix)) {
        if (newOwner.isEmpty())
            m_hostNames.remove(name);
        else
            m_hostNames.insert(name);
    } else {
        return;
    }
    updateHostRegistered();
}

void TrayWatcher::onWatcherOwnerChanged(const QString &newOwner)
{
    m_watcherOwner = newOwner;
    m_watcherPresent = !newOwner.isEmpty();
    // A new watcher is asked anew; until it answers, no host is assumed.
    m_watcherSaysHost = false;
    updateHostRegistered();
    ++m_hostQuestion;
    if (m_watcherPresent)
        askHostRegistered();
}

void TrayWatcher::askHostRegistered()
{
    // Asked without blocking: the device poll runs on this thread.
    const quint64 question = ++m_hostQuestion;
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(hostRegisteredQuery());
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        if (question != m_hostQuestion)
            return;
        setWatcherSaysHost(readsTrue(finished->reply()));
    });
}
