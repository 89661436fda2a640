#ifndef CORVANE_REFUSALHISTORY_H
#define CORVANE_REFUSALHISTORY_H

#include <QString>
#include <QVector>
#include <QtGlobal>

// The senders refused lately, for the user to see: the newest eight, each
// for ten minutes after its last refusal, with why and how often. Bounded
// whatever the flood: a refusal costs a look through eight entries.
class RefusalHistory
{
public:
    enum class Reason : quint8 {
        Outside,   // outside the local network
        TableFull, // a newcomer that found the client table full
    };
    struct Sender {
        QString address; // as the table keys it
        int interfaceIndex;
        Reason reason;
        qint64 count;
        qint64 lastMs; // on the caller's clock
    };
    static constexpr int Kept = 8;
    static constexpr qint64 KeptForMs = 10 * 60 * 1000;

    void refused(const QString &address, int interfaceIndex, Reason reason, qint64 nowMs);
    // The senders refused in the last KeptForMs, newest first.
    QVector<Sender> lately(qint64 nowMs) const;
    void clear() { m_senders.clear(); }

private:
    QVector<Sender> m_senders; // at most Kept, in no order
};

#endif // CORVANE_REFUSALHISTORY_H
