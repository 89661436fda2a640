#include "app/mainwindow.h"

#include <QApplication>

namespace {
// Sets a variable of Qt's own unless the user has set it already.
void preferQtSetting(const char *name, const char *value)
{
    if (!qEnvironmentVariableIsSet(name))
        qputenv(name, value);
}
} // namespace

int main(int argc, char *argv[])
{
    // The device is polled every millisecond. The GLib event loop rounds
    // every timer wait up to a whole millisecond, so the poll would wake only
    // every one to two milliseconds; Qt's own event loop waits to the
    // microsecond.
    preferQtSetting("QT_NO_GLIB", "1");
    // Nothing here draws with OpenGL; without this the first window maps the
    // system's OpenGL driver, tens of MiB, for the rest of a run of days.
    preferQtSetting("QT_XCB_GL_INTEGRATION", "none");

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
#endif
    QApplication app(argc, argv);
    // Ties the program's windows to its desktop entry (icon and name in task
    // switchers, the Wayland app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("example.velmora.CorvaneControl"));
    int status = 0;
    {
        MainWindow window;
        status = app.exec();
    }
    return status;
}
