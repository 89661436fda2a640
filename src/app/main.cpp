#include "app/mainwindow.h"
#include "app/singleinstance.h"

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

    // One program per user and settings store: a second launch (from the
    // menu while autostart already runs it) shows the running program's
    // window and ends.
    SingleInstance instance(SingleInstance::defaultSettingsFile());
    switch (instance.claim()) {
    case SingleInstance::Outcome::HandedOver:
        return 0;
    case SingleInstance::Outcome::NoAnswer:
        qWarning("Corvane Control already runs for this user but does not answer.");
        return 1;
    case SingleInstance::Outcome::First:
        break;
    }

    int status = 0;
    {
        MainWindow window;
        // As the tray menu's "Settings" does.
        QObject::connect(&instance, SIGNAL(showRequested()), &window, SLOT(show()));
        status = app.exec();
    }
    return status;
}
