# Precompiled Qt headers. Parsing Qt's headers is most of what compiling a
# source of this project costs (a test source spends about 6 of its 6.5 s
# in them), so each family of targets parses them once:
#
#   corvane_precompile_qt(TARGET)        TARGET gets a header of its own
#   corvane_reuse_precompiled(TARGET FROM)  TARGET uses FROM's, which needs
#                                        the same compiler flags
#
# The program and every test build as before without them
# (-DCORVANE_PRECOMPILE=OFF), which is how a source shows that it includes
# what it uses.

option(CORVANE_PRECOMPILE "Precompile the Qt headers" ON)
# A header that cannot be used is a warning, and so a failed build, not a
# silent return to the slow way.
if(CORVANE_PRECOMPILE)
  add_compile_options(-Winvalid-pch)
endif()

# The headers that the core's sources (and the generated form header) use.
set(CORVANE_PCH_CORE
  <QByteArray> <QDebug> <QHash> <QHostAddress> <QList> <QObject> <QPointer>
  <QString> <QStringList> <QTimer> <QUdpSocket> <QVariant>
  <QCheckBox> <QGroupBox> <QLabel> <QLineEdit> <QMainWindow> <QMenu>
  <QPushButton> <QSystemTrayIcon> <QWidget>
  <QDBusAbstractAdaptor> <QDBusArgument> <QDBusConnection> <QDBusMessage>
  <QDBusPendingCallWatcher> <QDBusPendingReply>)
# The tests': QtTest with all of QtCore (which <QtTest> includes anyway),
# and what the tests and their support use besides.
set(CORVANE_PCH_TEST
  <QtTest> <QUdpSocket> <QHostAddress> <QDBusConnection> <QDBusMessage>)

function(corvane_precompile_qt target)
  if(CORVANE_PRECOMPILE)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

function(corvane_reuse_precompiled target from)
  if(CORVANE_PRECOMPILE)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
