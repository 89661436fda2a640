#ifndef CORVANE_DEBUGLINES_H
#define CORVANE_DEBUGLINES_H

#include <QLoggingCategory>

// Debug lines go through Qt's default category. When the user has turned
// them off (QT_LOGGING_RULES="default.debug=false") a line would still be
// formatted before Qt drops it; asking first makes it cost one load.
namespace DebugLines {
inline bool on()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}
} // namespace DebugLines

#endif // CORVANE_DEBUGLINES_H
