#ifndef CORVANE_CLIENTSETTINGS_H
#define CORVANE_CLIENTSETTINGS_H

#include <QString>

class QSettings;

// Two keys of the settings store that only a user who needs them sets (by
// editing the store); the window neither shows nor writes them, so a store
// without them keeps only its six keys.
//   client_limit       the most clients served at once (default 32)
//   accept_any_sender  true: clients from beyond the local network too
namespace ClientSettings {

extern const QString LimitKey;
extern const QString AcceptAnySenderKey;

struct Values {
    int limit;            // at least 1
    bool acceptAnySender; // false: the local network only
};

// The stored values; an absent key or a value that is not a number from 1
// up (for the limit) reads as the default.
Values read(const QSettings &settings);

} // namespace ClientSettings

#endif // CORVANE_CLIENTSETTINGS_H
