#ifndef CORVANE_FULLTABLEEPISODE_H
#define CORVANE_FULLTABLEEPISODE_H

#include <QtGlobal>

// The user is told once that the client table is full, when the first
// newcomer is refused; the refusals after it belong to the same episode
// until the table has had room for a minute. A table at its limit with
// clients coming and going has room for a moment now and then (a silent
// client dropped, a newcomer in its place): that is the same episode, not
// a new one to warn of. Times in ms on the client table's clock.
class FullTableEpisode
{
public:
    static constexpr qint64 RoomEndsEpisodeMs = 60000;

    // A newcomer found the table full: true when this starts an episode.
    bool refused(qint64 now)
    {
        roomEnded(now);
        if (m_ongoing)
            return false;
        m_ongoing = true;
        return true;
    }
    // A datagram reached the table, which after it has room or is full.
    void seen(bool room, qint64 now)
    {
        if (!room)
            roomEnded(now);
        else if (m_roomSince < 0)
            m_roomSince = now;
        else if (now - m_roomSince >= RoomEndsEpisodeMs)
            m_ongoing = false;
    }

private:
    void roomEnded(qint64 now)
    {
        if (m_roomSince >= 0 && now - m_roomSince >= RoomEndsEpisodeMs)
            m_ongoing = false;
        m_roomSince = -1;
    }

    bool m_ongoing = false;
    qint64 m_roomSince = -1; // since when the table has had room; -1: full
};

#endif // CORVANE_FULLTABLEEPISODE_H
