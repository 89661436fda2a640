#include "desktop/notifier.h"
#include "app/identity.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QApplication>
#include <QMessageBox>
#include <QStyle>
#include <QWidget>

#include <utility>

namespace {
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
constexpr int BusCallTimeoutMs = 5000;

QMessageBox::Icon boxIcon(QSystemTrayIcon::MessageIcon kind)
{
    switch (kind) {
    case QSystemTrayIcon::Critical:
        return QMessageBox::Critical;
    case QSystemTrayIcon::Warning:
        return QMessageBox::Warning;
    case QSystemTrayIcon::Information:
        return QMessageBox::Information;
    case QSystemTrayIcon::NoIcon:
        break;
    }
    return QMessageBox::NoIcon;
}
} // namespace

const QString Notifier::Title = Identity::applicationName();
const QString Notifier::DesktopEntry = Identity::desktopFileName();

Notifier::Notifier(QWidget *window) : QObject(window), m_window(window)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    m_bus = bus.isConnected();
    if (!m_bus)
        return;
    // The server may come and go with the session (or be restarted); its
    // presence is followed rather than asked for with every message.
    auto *names = new QDBusServiceWatcher(Service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                m_serverRegistered = !newOwner.isEmpty();
                if (m_serverRegistered)
                    m_activationFailed = false;
                m_lastId = 0;
            });
    // Asked once at start, before the bridge can run. A server that the bus
    // starts on the first call counts as there.
    m_serverRegistered = bus.interface()->isServiceRegistered(Service);
    const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
    m_serverActivatable = activatable.isValid() && activatable.value().contains(Service);
    bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                SLOT(onNotificationClosed(uint, uint)));
    // A server installed (or removed) later: the bus says so when it reloads
    // its service files.
    bus.connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ActivatableServicesChanged"), this,
                SLOT(askActivatable()));
}

void Notifier::askActivatable()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("ListActivatableNames"));
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<QStringList> reply = *done;
        if (reply.isError())
            return;
        m_serverActivatable = reply.value().contains(Service);
        m_activationFailed = false;
    });
}

uchar Notifier::urgency(QSystemTrayIcon::MessageIcon kind)
{
    // Some servers show low urgency (0) without a banner: information and
    // warnings are normal (1), critical messages critical (2).
    return kind == QSystemTrayIcon::Critical ? 2 : 1;
}

QVariantMap Notifier::hints(QSystemTrayIcon::MessageIcon kind)
{
    // The urgency is a byte, as the notification protocol types it; servers
    // that check the type ignore any other.
    return {{QStringLiteral("urgency"), QVariant::fromValue<uchar>(urgency(kind))},
            {QStringLiteral("desktop-entry"), DesktopEntry}};
}

void Notifier::show(const QString &text, QSystemTrayIcon::MessageIcon kind)
{
    const bool server = m_serverRegistered || (m_serverActivatable && !m_activationFailed);
    if (!m_bus || !server) {
        showWithoutServer(text, kind);
        return;
    }
    if (m_inFlight) {
        // Sent once the server has said which id the message on screen has.
        m_queued = Message{text, kind};
        return;
    }
    notify(text, kind);
}

void Notifier::sendQueued()
{
    if (!m_queued)
        return;
    const Message next = *std::exchange(m_queued, std::nullopt);
    show(next.text, next.kind);
}

void Notifier::notify(const QString &text, QSystemTrayIcon::MessageIcon kind)
{
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    call << Title                                        // app_name
         << m_lastId                                     // replaces_id
         << DesktopEntry                                 // app_icon
         << Title                                        // summary
         << text                                         // body
         << QStringList()                                // actions
         << hints(kind)                                  // hints
         << qint32(TimeoutMs);                           // expire_timeout
    // Sent without waiting: the device poll runs on this thread.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, BusCallTimeoutMs);
    m_inFlight = true;
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, text, kind](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        m_inFlight = false;
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError()) {
            // The server went away, refused, or could not be started: the
            // message still goes out. One the bus failed to start is not
            // waited for again with every message.
            if (!m_serverRegistered)
                m_activationFailed = true;
            m_lastId = 0;
            showWithoutServer(text, kind);
        } else {
            m_lastId = reply.value();
        }
        sendQueued();
    });
}

void Notifier::onNotificationClosed(uint id, uint reason)
{
    Q_UNUSED(reason)
    if (id == m_lastId)
        m_lastId = 0;
}

void Notifier::showWithoutServer(const QString &text, QSystemTrayIcon::MessageIcon kind)
{
    if (m_balloonIcon && m_balloonInTray && m_balloonInTray() && QSystemTrayIcon::supportsMessages()) {
        m_balloonIcon->showMessage(Title, text, balloonIconFor(kind), TimeoutMs);
        return;
    }
    if (kind == QSystemTrayIcon::Warning || kind == QSystemTrayIcon::Critical)
        showBox(text, kind);
    else if (m_box)
        // What the box reported is over ("Running" again after a device
        // loss): as on a server, the newer message takes its place, and
        // information has no box.
        m_box->close();
}

const QIcon &Notifier::balloonIconFor(QSystemTrayIcon::MessageIcon kind)
{
    // Qt's own choices for each kind (QSystemTrayIcon::showMessage).
    QIcon &icon = m_balloonIcons[qBound(0, int(kind), 3)];
    if (icon.isNull()) {
        switch (kind) {
        case QSystemTrayIcon::Information:
            icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
            break;
        case QSystemTrayIcon::Warning:
            icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
            break;
        case QSystemTrayIcon::Critical:
            icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
            break;
        default:
            break;
        }
    }
    return icon;
}

void Notifier::showBox(const QString &text, QSystemTrayIcon::MessageIcon kind)
{
    // One box at a time: a new message takes the place of the one shown.
    if (!m_box) {
        m_box = new QMessageBox(m_window);
        m_box->setAttribute(Qt::WA_DeleteOnClose);
        // Qt 5 counts a window whose parent is hidden (the window in the
        // tray) as a primary one: closing the box, the last shown, would
        // emit lastWindowClosed and quit the program.
        m_box->setAttribute(Qt::WA_QuitOnClose, false);
        m_box->setWindowModality(Qt::NonModal);
        m_box->setStandardButtons(QMessageBox::Ok);
        m_box->setWindowTitle(Title);
    }
    m_box->setIcon(boxIcon(kind));
    m_box->setText(text);
    m_box->show();
    m_box->raise();
}
