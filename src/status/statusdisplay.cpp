#include "status/statusdisplay.h"

#include "app/identity.h"
#include "bridge/clienttable.h"
#include "desktop/trayicon.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

StatusDisplay::StatusDisplay(const ClientTable &clients, QWidget *field, QObject *parent)
    : QObject(parent), m_clients(clients), m_field(field), m_tick(new QTimer(this))
{
    m_tick->setInterval(RefreshMs);
    connect(m_tick, &QTimer::timeout, this, &StatusDisplay::refresh);
    // The list is made again when its window comes back into view.
    if (m_field)
        m_field->window()->installEventFilter(this);
    refresh();
}

void StatusDisplay::setTray(TrayIcon *tray)
{
    m_tray = tray;
    m_trayShown = false;
    refresh();
}

void StatusDisplay::setState(StatusText::Bridge bridge, const QString &listen)
{
    m_state = StatusText::State{bridge, listen};
    if (bridge == StatusText::Bridge::Running) {
        m_tick->start();
    } else {
        m_tick->stop();
        m_refusals.clear();
    }
    refresh();
}

void StatusDisplay::refused(const QString &address, int interfaceIndex, RefusalHistory::Reason reason)
{
    m_refusals.refused(address, interfaceIndex, reason, m_clients.now());
}

bool StatusDisplay::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && m_field && watched == m_field->window())
        refresh();
    return QObject::eventFilter(watched, event);
}

void StatusDisplay::refresh()
{
    const qint64 now = m_clients.now();
    const QVector<ClientTable::Client> live =
        m_state.bridge == StatusText::Bridge::Running ? m_clients.liveClients() : QVector<ClientTable::Client>();
    const QVector<RefusalHistory::Sender> refused = m_refusals.lately(now);

    const QString tray = StatusText::trayText(m_state, int(live.size()), refused, now);
    if (tray != m_trayText || !m_trayShown) {
        m_trayText = tray;
        if (m_tray) {
            m_tray->setToolTip(Identity::applicationName(), tray);
            m_trayShown = true;
        }
    }
    if (!m_field || (!m_field->isVisible() && !m_listText.isEmpty() && m_state.bridge == StatusText::Bridge::Running))
        return;
    const QString list = StatusText::clientList(live, refused, now);
    if (list != m_listText) {
        m_listText = list;
        m_field->setToolTip(list);
        m_field->setAccessibleDescription(list);
    }
}
