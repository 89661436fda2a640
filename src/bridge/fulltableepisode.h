#ifndef CORVANE_FULLTABLEEPISODE_H
#define CORVANE_FULLTABLEEPISODE_H

// The user is told once that the client table is full, when the first
// newcomer is refused after the table last had room; the refusals after it
// belong to the same episode until a newcomer finds room again.
class FullTableEpisode
{
public:
    // A newcomer found the table full: true when this starts an episode.
    bool refused()
    {
        if (m_ongoing)
            return false;
        m_ongoing = true;
        return true;
    }
    // A newcomer found room: a later refusal starts a new episode.
    void hadRoom() { m_ongoing = false; }

private:
    bool m_ongoing = false;
};

#endif // CORVANE_FULLTABLEEPISODE_H
