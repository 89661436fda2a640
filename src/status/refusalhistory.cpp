#include "status/refusalhistory.h"

#include <algorithm>

void RefusalHistory::refused(const QString &address, int interfaceIndex, Reason reason, qint64 nowMs)
{
    for (Sender &sender : m_senders) {
        if (sender.address == address && sender.reason == reason) {
            ++sender.count;
            sender.lastMs = nowMs;
            sender.interfaceIndex = interfaceIndex;
            return;
        }
    }
    const Sender newest{address, interfaceIndex, reason, 1, nowMs};
    if (m_senders.size() < Kept) {
        m_senders.append(newest);
        return;
    }
    *std::min_element(m_senders.begin(), m_senders.end(),
                      [](const Sender &a, const Sender &b) { return a.lastMs < b.lastMs; }) = newest;
}

QVector<RefusalHistory::Sender> RefusalHistory::lately(qint64 nowMs) const
{
    QVector<Sender> recent;
    for (const Sender &sender : m_senders)
        if (nowMs - sender.lastMs < KeptForMs)
            recent.append(sender);
    std::sort(recent.begin(), recent.end(), [](const Sender &a, const Sender &b) { return a.lastMs > b.lastMs; });
    return recent;
}
