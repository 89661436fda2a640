#include "app/trayicon.h"
#include "app/statusnotifieritem.h"

#include <QMenu>

TrayIcon::TrayIcon(Kind kind, QObject *parent) : QObject(parent), m_kind(kind)
{
    if (kind == Kind::Xembed) {
        m_xembed = new QSystemTrayIcon(this);
        connect(m_xembed, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
        connect(m_xembed, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
    }
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::setIcon(const QIcon &icon)
{
    m_icon = icon;
    if (m_xembed)
        m_xembed->setIcon(icon);
    if (m_item)
        m_item->setIcon(icon);
}

void TrayIcon::setToolTip(const QString &text)
{
    m_toolTip = text;
    if (m_xembed)
        m_xembed->setToolTip(text);
    if (m_item)
        m_item->setToolTip(text);
}

void TrayIcon::setContextMenu(QMenu *menu)
{
    if (m_xembed) {
        m_xembed->setContextMenu(menu);
        return;
    }
    // The bus item exports the menu it is made with, so it is made here.
    delete m_item;
    m_item = new StatusNotifierItem(menu, this);
    m_item->setIcon(m_icon);
    m_item->setToolTip(m_toolTip);
    connect(m_item, &StatusNotifierItem::activated, this, &TrayIcon::activated);
    connect(m_item, &StatusNotifierItem::registeredChanged, this, [this](bool registered) {
        if (registered)
            emit cameIntoTray();
    });
}

void TrayIcon::show()
{
    if (m_xembed)
        m_xembed->show();
    if (m_item)
        m_item->show();
}

bool TrayIcon::isInTray() const
{
    if (m_item)
        return m_item->isRegistered();
    // Qt answers for its own icon from the X server alone: its kind of tray
    // was settled at start (TrayWatcher), so no bus is asked here.
    return m_xembed && QSystemTrayIcon::isSystemTrayAvailable();
}
