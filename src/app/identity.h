#ifndef CORVANE_IDENTITY_H
#define CORVANE_IDENTITY_H

#include <QString>

// The application's identity, which also names its per-user settings store
// and titles its tray icon and messages.
namespace Identity {
inline QString organizationName() { return QStringLiteral("Velmora"); }
inline QString organizationDomain() { return QStringLiteral("velmora.example"); }
inline QString applicationName() { return QStringLiteral("Corvane Control"); }
// The desktop entry's id: ties the windows and the notifications to it.
inline QString desktopFileName() { return QStringLiteral("example.velmora.CorvaneControl"); }
} // namespace Identity

#endif
