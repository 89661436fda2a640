#include "app/qtpreferences.h"

#include <QCoreApplication>
#include <QtGlobal>

namespace {
// Sets a variable of Qt's own unless the user has set it already.
void preferEnvironment(const char *name, const char *value)
{
    if (!qEnvironmentVariableIsSet(name))
        qputenv(name, value);
}
} // namespace

void preferProgramQtSettings()
{
    // The device is polled every millisecond. The GLib event loop rounds
    // every timer wait up to a whole millisecond, so the poll would wake only
    // every one to two milliseconds; Qt's own event loop waits to the
    // microsecond.
    preferEnvironment("QT_NO_GLIB", "1");
    // Nothing here draws with OpenGL; without this the first window maps the
    // system's OpenGL driver, tens of MiB, for the rest of a run of days.
    preferEnvironment("QT_XCB_GL_INTEGRATION", "none");

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
#endif
}
