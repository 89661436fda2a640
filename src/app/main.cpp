#include "app/identity.h"
#include "app/mainwindow.h"
#include "app/qtpreferences.h"
#include "desktop/sessionend.h"
#include "desktop/singleinstance.h"
#include "desktop/terminationsignals.h"
#include "desktop/windowfront.h"

#include <QApplication>
#include <QMessageBox>

int main(int argc, char *argv[])
{
    preferProgramQtSettings();
    QApplication app(argc, argv);
    // Ties the program's windows to its desktop entry (icon and name in task
    // switchers, the Wayland app id).
    QGuiApplication::setDesktopFileName(Identity::desktopFileName());

    // One program per user and settings store: a second launch (from the
    // menu while autostart already runs it) shows the running program's
    // window and ends.
    SingleInstance instance(SingleInstance::defaultSettingsFile());
    switch (instance.claim()) {
    case SingleInstance::Outcome::HandedOver:
        return 0;
    case SingleInstance::Outcome::NoAnswer:
        // Started from the menu, nobody would read a line on stderr.
        QMessageBox::warning(nullptr, Identity::applicationName(), SingleInstance::noAnswerText());
        return 1;
    case SingleInstance::Outcome::Unguarded:
        qWarning("Corvane Control runs without its check for a second start: "
                 "no private runtime folder (XDG_RUNTIME_DIR) is there.");
        break;
    case SingleInstance::Outcome::First:
        break;
    }

    int status = 0;
    {
        MainWindow window;
        // As the tray menu's "Settings" does.
        QObject::connect(&instance, &SingleInstance::showRequested, &window, [&window] {
            WindowFront::bring(&window, WindowFront::Origin::Other);
        });
        // A logout, a service manager or Ctrl+C in a terminal ends the
        // program as the tray menu's "Quit" does: what the window holds is
        // written to the settings first.
        TerminationSignals termination;
        QObject::connect(&termination, SIGNAL(received(int)), &window, SLOT(close_exit()));
        // So does the end of the session, once its session manager says that
        // the logout goes ahead; its request to save writes the settings.
        SessionEnd sessionEnd;
        QObject::connect(&sessionEnd, &SessionEnd::saving, &window, [&window] { window.writeSettings(); });
        QObject::connect(&sessionEnd, SIGNAL(ending()), &window, SLOT(close_exit()));
        status = app.exec();
    }
    return status;
}
