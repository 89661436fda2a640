#include "desktop/trayicon.h"
#include "desktop/statusnotifieritem.h"

#include <QMenu>

TrayIcon::TrayIcon(Kind kind, QObject *parent) : QObject(parent), m_kind(kind)
{
    if (kind == Kind::Xembed) {
        m_xembed = new QSystemTrayIcon(this);
        connect(m_xembed, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
        connect(m_xembed, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
        return;
    }
    m_item = new StatusNotifierItem(this);
    connect(m_item, &StatusNotifierItem::activated, this, &TrayIcon::activated);
    connect(m_item, &StatusNotifierItem::registeredChanged, this, &TrayIcon::registeredChanged);
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::setIcon(const QIcon &icon)
{
    if (m_xembed)
        m_xembed->setIcon(icon);
    if (m_item)
        m_item->setIcon(icon);
}

void TrayIcon::setToolTip(const QString &text)
{
    if (m_xembed)
        m_xembed->setToolTip(text);
    if (m_item)
        m_item->setToolTip(text);
}

void TrayIcon::setContextMenu(QMenu *menu)
{
    if (m_xembed)
        m_xembed->setContextMenu(menu);
    if (m_item)
        m_item->setContextMenu(menu);
}

void TrayIcon::show()
{
    if (m_xembed)
        m_xembed->show();
    if (m_item)
        m_item->show();
}

bool TrayIcon::isRegistered() const
{
    return m_item && m_item->isRegistered();
}
