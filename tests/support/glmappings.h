#ifndef CORVANE_TEST_GLMAPPINGS_H
#define CORVANE_TEST_GLMAPPINGS_H

#include <QStringList>
#include <QtGlobal>

// The OpenGL drivers (Qt's GLX integration, a GLX vendor library, a DRI or
// Gallium driver) mapped into the process with this id (0: this process).
// The program draws nothing with OpenGL and keeps them all out.
QStringList openGlDriverMappings(qint64 pid = 0);

#endif
