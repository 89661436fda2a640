#ifndef CORVANE_IDENTITY_H
#define CORVANE_IDENTITY_H

#include <QString>

// The application's identity, which also names its per-user settings store.
namespace Identity {
inline QString organizationName() { return QStringLiteral("Velmora"); }
inline QString organizationDomain() { return QStringLiteral("velmora.example"); }
inline QString applicationName() { return QStringLiteral("Corvane Control"); }
} // namespace Identity

#endif
