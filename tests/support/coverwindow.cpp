// Another program's window for the desktop tests: a plain window, titled
// "Cover", as large as the screen allows, that takes the place in front of
// the program's window and the focus whenever the session gives it them.

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Cover"));
    window.resize(QGuiApplication::primaryScreen()->availableSize());
    window.show();
    return app.exec();
}
