// A client of the X11 session manager (XSMP, through Qt's own client) with
// work its user will not leave: asked to save for a logout, it asks the
// manager to interact and cancels the logout, as a program whose user
// answers "Cancel" does. Only the first time: it lets the next logout
// through. It prints, a line each:
//   ready       registered with the manager
//   cancelled   it has cancelled a logout
//   saved       a request to save that it let through
// and ends at the manager's die.

#include <QGuiApplication>
#include <QSessionManager>

#include <cstdio>

namespace {
void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (app.sessionId().isEmpty()) {
        std::fprintf(stderr, "no session manager (SESSION_MANAGER)\n");
        return 1;
    }
    bool cancelled = false;
    QObject::connect(&app, &QGuiApplication::commitDataRequest, [&cancelled](QSessionManager &manager) {
        // allowsInteraction() waits for the manager's turn to interact,
        // which a logout with interaction gives each client that asks.
        if (!cancelled && manager.allowsInteraction()) {
            manager.cancel();
            cancelled = true;
            say("cancelled");
        } else {
            say("saved");
        }
        manager.release();
    });
    say("ready");
    return app.exec();
}
