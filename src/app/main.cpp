#include "app/mainwindow.h"
#include "app/qtpreferences.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    preferProgramQtSettings();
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
