#include "status/statustext.h"

#include <QHash>
#include <QStringList>

#include <net/if.h>

namespace StatusText {
namespace {
constexpr qint64 TrayRefusalForMs = 60 * 1000;

// The interface's name, or its number when it has none now.
QString interfaceName(int index)
{
    char name[IF_NAMESIZE] = {};
    if (index > 0 && if_indextoname(unsigned(index), name))
        return QString::fromLocal8Bit(name);
    return index > 0 ? QStringLiteral("interface %1").arg(index) : QString();
}

// " on NAME", each interface asked of the kernel once per list.
class Via
{
public:
    QString operator()(int index)
    {
        auto it = m_names.constFind(index);
        if (it == m_names.constEnd()) {
            const QString name = interfaceName(index);
            it = m_names.insert(index, name.isEmpty() ? QString() : QStringLiteral(" on ") + name);
        }
        return *it;
    }

private:
    QHash<int, QString> m_names;
};

QString count(qint64 n, const char *one, const char *many)
{
    return n == 1 ? QStringLiteral("1 ") + QLatin1String(one)
                  : QStringLiteral("%1 ").arg(n) + QLatin1String(many);
}
} // namespace

QString address(const QHostAddress &host)
{
    bool isV4 = false;
    const quint32 v4 = host.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    QHostAddress bare = host;
    const QString scope = host.scopeId();
    if (scope.isEmpty())
        return host.toString();
    bare.setScopeId(QString());
    bool isNumber = false;
    const int index = scope.toInt(&isNumber);
    return bare.toString() + QLatin1Char('%') + (isNumber ? interfaceName(index) : scope);
}

QString duration(qint64 ms)
{
    const qint64 s = qMax<qint64>(0, ms) / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min").arg(s / 60);
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
}

QString reason(RefusalHistory::Reason reason)
{
    return reason == RefusalHistory::Reason::Outside ? QStringLiteral("outside the local network")
                                                     : QStringLiteral("the client table is full");
}

QString trayText(const State &state, int clients, const QVector<RefusalHistory::Sender> &refused, qint64 nowMs)
{
    QString text;
    switch (state.bridge) {
    case Bridge::NotStarted:
        return text;
    case Bridge::Running:
        text = QStringLiteral("Running, ") + (clients ? count(clients, "client", "clients") : QStringLiteral("no clients"));
        break;
    case Bridge::Stopped:
        text = QStringLiteral("Stopped");
        break;
    case Bridge::NoDevice:
        text = QStringLiteral("Not running: no device");
        break;
    case Bridge::DeviceClosed:
        text = QStringLiteral("Not running: the device cannot be opened");
        break;
    case Bridge::ListenUnusable: {
        const QString port = state.listen.trimmed().isEmpty() ? QStringLiteral("(empty)") : state.listen.trimmed();
        text = QStringLiteral("Not running: the LISTEN port %1 cannot be used").arg(port);
        break;
    }
    }
    if (!refused.isEmpty() && nowMs - refused.first().lastMs < TrayRefusalForMs)
        text += QStringLiteral("\nRefused: %1, %2")
                    .arg(address(QHostAddress(refused.first().address)), reason(refused.first().reason));
    return text;
}

QString clientList(const QVector<ClientTable::Client> &clients, const QVector<RefusalHistory::Sender> &refused,
                   qint64 nowMs)
{
    QStringList lines;
    Via via;
    if (clients.isEmpty())
        lines << QStringLiteral("No clients");
    for (const ClientTable::Client &c : clients)
        lines << QStringLiteral("%1%2: connected %3, last heard %4 ago, %5 to the device")
                     .arg(address(c.host), via(c.interfaceIndex), duration(c.connectedMs), duration(c.silentMs),
                          count(c.payloads, "datagram", "datagrams"));
    if (!refused.isEmpty())
        lines << QStringLiteral("Refused lately:");
    for (const RefusalHistory::Sender &r : refused)
        lines << QStringLiteral("%1%2: %3, %4, last %5 ago")
                     .arg(address(QHostAddress(r.address)), via(r.interfaceIndex), reason(r.reason),
                          count(r.count, "time", "times"), duration(nowMs - r.lastMs));
    return lines.join(QLatin1Char('\n'));
}

} // namespace StatusText
