#include "desktop/trayicon.h"
#include "desktop/statusnotifieritem.h"
#include "desktop/windowfront.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <algorithm>

TrayIcon::TrayIcon(Kind kind, QObject *parent) : QObject(parent), m_kind(kind)
{
    if (kind == Kind::Xembed) {
        m_xembed = new QSystemTrayIcon(this);
        connect(m_xembed, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
        // A left click opens the menu, as on the program's bus item; Qt's
        // own icon opens it for the right button only (on the press, where
        // the pointer is: so does this).
        connect(m_xembed, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger && m_xembed->contextMenu())
                m_xembed->contextMenu()->popup(QCursor::pos());
        });
        connect(m_xembed, &QSystemTrayIcon::messageClicked, this, &TrayIcon::messageClicked);
        return;
    }
    m_item = new StatusNotifierItem(this);
    connect(m_item, &StatusNotifierItem::activated, this, &TrayIcon::activated);
    connect(m_item, &StatusNotifierItem::registeredChanged, this, &TrayIcon::registeredChanged);
    // The window the icon belongs to, when a click cannot show the menu.
    connect(m_item, &StatusNotifierItem::windowWanted, this, [this] {
        if (auto *window = qobject_cast<QWidget *>(this->parent()))
            WindowFront::bring(window, WindowFront::Origin::Tray);
    });
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::setIcon(const QIcon &icon)
{
    if (m_xembed)
        m_xembed->setIcon(icon);
    if (m_item)
        m_item->setIcon(icon);
}

void TrayIcon::setIconFile(const QString &path)
{
    auto icon = m_iconFiles.find(path);
    if (icon == m_iconFiles.end())
        icon = m_iconFiles.insert(path, QIcon(path));
    setIcon(*icon);
}

void TrayIcon::setToolTip(const QString &title, const QString &text)
{
    if (m_xembed)
        m_xembed->setToolTip(text.isEmpty() ? title : title + QLatin1Char('\n') + text);
    if (m_item)
        m_item->setToolTip(title, text);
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
    if (m_item)
        m_item->show();
    if (!m_xembed)
        return;
    m_xembed->show();
    // An XEmbed icon is a window of Qt's own that docks in the tray, made
    // as the icon shows; a bus item of Qt's makes none. Looked at once the
    // event loop runs, when whoever made the icon follows its signals.
    // Without a session bus Qt can only make an XEmbed icon.
    if (!QDBusConnection::sessionBus().isConnected())
        return;
    QTimer::singleShot(0, this, [this] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        const bool docking = std::any_of(windows.cbegin(), windows.cend(), [](const QWidget *window) {
            return qstrcmp(window->metaObject()->className(), "QSystemTrayIconSys") == 0;
        });
        if (!docking) {
            m_qtMadeBusItem = true;
            emit qtMadeBusItemSeen();
        }
    });
}

bool TrayIcon::isRegistered() const
{
    return m_item && m_item->isRegistered();
}
