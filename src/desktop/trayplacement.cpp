#include "desktop/trayplacement.h"
#include "desktop/trayfallback.h"
#include "desktop/traywatcher.h"

#include <QTimer>
#include <QWidget>

namespace {
// How long a bus item may go unshown before the window stands in for it:
// a panel that starts, or a watcher that takes a moment to list the item,
// is given this long.
constexpr int UnseenPatienceMs = 5000;
} // namespace

TrayPlacement::TrayPlacement(QWidget *window)
    : QObject(window), m_watcher(new TrayWatcher(this)), m_fallback(new TrayFallback(window)),
      m_unseen(new QTimer(this))
{
    m_unseen->setSingleShot(true);
    m_unseen->setInterval(UnseenPatienceMs);
    connect(m_unseen, &QTimer::timeout, this, &TrayPlacement::onItemUnseen);
    connect(m_watcher, &TrayWatcher::statusNotifierHostUp, this, &TrayPlacement::onStatusNotifierHostUp);
    connect(m_watcher, &TrayWatcher::statusNotifierHostDown, this, &TrayPlacement::followItem);
    connect(m_watcher, &TrayWatcher::xembedTrayUp, this, &TrayPlacement::onXembedTrayUp);
}

void TrayPlacement::start()
{
    bool trayThere = false;
    if (m_watcher->statusNotifierHostRegistered()) {
        emit iconWanted(TrayIcon::Kind::StatusNotifierItem);
        trayThere = true;
    } else if (!m_watcher->hasSessionBus()) {
        // Qt's icon docks by itself in an XEmbed tray that comes later.
        emit iconWanted(TrayIcon::Kind::Xembed);
        trayThere = m_watcher->xembedTrayPresentNow();
    } else if (m_watcher->xembedTrayPresentNow()) {
        // A panel of both kinds that is still starting has the watcher's
        // name but no host yet: its host is given a moment first.
        if (m_watcher->watcherPresent())
            m_watcher->setLookingForXembed(true);
        else
            emit iconWanted(TrayIcon::Kind::Xembed);
        trayThere = true;
    }
    // Without a tray the hidden window could never be reached again.
    if (!trayThere) {
        m_fallback->showForWantOfTray();
        m_watcher->setLookingForXembed(true);
    }
}

void TrayPlacement::iconMade(TrayIcon *icon)
{
    m_icon = icon;
    // Whether an XEmbed tray holds Qt's icon is followed from here on.
    m_watcher->setFollowingXembed(icon->kind() == TrayIcon::Kind::Xembed);
    // Qt may make its icon a bus item instead, which no XEmbed tray shows
    // and nothing here follows: the program's own bus item, which is
    // followed, takes its place. Queued: the icon is not deleted inside
    // its own signal.
    connect(icon, &TrayIcon::qtMadeBusItemSeen, this, &TrayPlacement::replaceQtBusItem, Qt::QueuedConnection);
    if (icon->kind() == TrayIcon::Kind::StatusNotifierItem) {
        connect(icon, &TrayIcon::registeredChanged, this, &TrayPlacement::followItem);
        followItem();
    }
}

bool TrayPlacement::trayShowsIcon() const
{
    if (!m_icon)
        return false;
    if (m_icon->kind() == TrayIcon::Kind::StatusNotifierItem)
        return m_icon->isRegistered() && m_watcher->statusNotifierHostRegistered();
    return !m_icon->qtMadeBusItem() && m_watcher->xembedTrayPresent();
}

void TrayPlacement::onStatusNotifierHostUp()
{
    // A panel that restarts later brings a new watcher; the existing item
    // registers there again by itself.
    if (m_icon && m_icon->kind() == TrayIcon::Kind::StatusNotifierItem) {
        followItem();
        return;
    }
    // Qt's icon in an XEmbed tray gives way to the program's own bus item,
    // whose menu and activation the panel of the host handles as a panel of
    // its kind does (a panel that starts after the program, with the tray
    // of either kind, sees Qt's icon first). Once: from the bus item on,
    // nothing here goes back to XEmbed.
    if (m_icon) {
        m_watcher->setFollowingXembed(false);
        delete m_icon.data();
    }
    m_watcher->setLookingForXembed(false);
    emit iconWanted(TrayIcon::Kind::StatusNotifierItem);
}

void TrayPlacement::followItem()
{
    if (!m_icon || m_icon->kind() != TrayIcon::Kind::StatusNotifierItem)
        return;
    if (trayShowsIcon()) {
        m_unseen->stop();
        m_fallback->trayCameUp();
    } else if (!m_unseen->isActive()) {
        m_unseen->start();
    }
}

void TrayPlacement::onItemUnseen()
{
    if (!trayShowsIcon())
        m_fallback->showForWantOfTray();
}

void TrayPlacement::onXembedTrayUp()
{
    // Qt's icon is made for the XEmbed tray (and replaced if Qt makes it a
    // bus item); an existing one (made without a session bus) docks there
    // by itself.
    if (!m_icon)
        emit iconWanted(TrayIcon::Kind::Xembed);
    if (m_icon && m_icon->kind() == TrayIcon::Kind::Xembed)
        m_fallback->trayCameUp();
}

void TrayPlacement::replaceQtBusItem()
{
    if (!m_icon || m_icon->kind() != TrayIcon::Kind::Xembed)
        return;
    m_watcher->setFollowingXembed(false);
    m_watcher->setLookingForXembed(false);
    delete m_icon.data();
    emit iconWanted(TrayIcon::Kind::StatusNotifierItem);
    // The XEmbed tray was given its moment already: without a host the
    // window stands in now rather than after the item's patience.
    if (!m_watcher->statusNotifierHostRegistered())
        m_fallback->showForWantOfTray();
}
