#ifndef CORVANE_FULLTABLEEPISODE_H
#define CORVANE_FULLTABLEEPISODE_H

#include "bridge/clienttable.h"

// The user is told once that the client table is full, when the first
// newcomer is refused; the refusals after it belong to the same episode
// until the table has had room for a minute. A table at its limit with
// clients coming and going has room for a moment now and then (a silent
// client dropped, a newcomer in its place): that is the same episode, not
// a new one to warn of. The table tells how long it had room, on its own
// clock, so a night without datagrams counts as the room it was.
namespace FullTableEpisode {

constexpr qint64 RoomEndsEpisodeMs = 60000;

// The latest join of `table` refused a newcomer: true when that refusal
// starts an episode (the table's first refusal does).
inline bool startedBy(const ClientTable &table)
{
    return table.roomBeforeRefusal() >= RoomEndsEpisodeMs;
}

} // namespace FullTableEpisode

#endif // CORVANE_FULLTABLEEPISODE_H
