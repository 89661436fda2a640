#ifndef CORVANE_NETLINKROUTES_H
#define CORVANE_NETLINKROUTES_H

#include "bridge/routes.h"

#include <QHash>
#include <QObject>

struct mnl_socket;
class QSocketNotifier;

// The kernel's routes over rtnetlink: one route lookup per question (so
// policy routing applies as it does to the program's own sends), and a
// signal whenever routes, addresses, links or routing rules change (a VPN
// coming up, Wi-Fi roaming to another network), after which earlier answers
// may be wrong.
class NetlinkRoutes : public QObject, public RouteSource
{
    Q_OBJECT

public:
    explicit NetlinkRoutes(QObject *parent = nullptr);
    ~NetlinkRoutes() override;

    // Unreachable when the kernel cannot be asked.
    RouteBack routeBack(const QHostAddress &address) override;
    // Asked of the kernel once per interface until the next change.
    bool isLoopback(int interfaceIndex) override;
    // False when the kernel cannot be asked (no rtnetlink here).
    bool available() const { return m_query != nullptr; }

signals:
    void changed();

private:
    void readChanges();

    mnl_socket *m_query = nullptr;
    mnl_socket *m_watch = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    unsigned m_sequence = 0;
    QHash<int, bool> m_loopback;
};

#endif // CORVANE_NETLINKROUTES_H
