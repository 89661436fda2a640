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

// The stored values. The limit is a whole number from 1 to 1024; the
// flag is true/false, yes/no, on/off or 1/0 in any case; blanks around
// either are fine. An absent key reads as its default (32; false). A
// present value that is none of these (text after the value, such as a
// "# ..." comment, which QSettings keeps as part of it; a list, which a
// comma makes; an empty value; a number out of range) reads as the default
// too and writes one warning line through qWarning() naming the key, the
// value as read and the value used.
Values read(const QSettings &settings);

} // namespace ClientSettings

#endif // CORVANE_CLIENTSETTINGS_H
