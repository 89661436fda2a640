#ifndef CORVANE_QTPREFERENCES_H
#define CORVANE_QTPREFERENCES_H

// Chooses how Qt runs the program: its event loop, its OpenGL integration
// and its high-DPI handling. Must be called before the application object
// exists; Qt settings that the user has set in the environment win.
//
// The program's main() calls it, and so does every test that shows widgets,
// so that the tests run windows exactly as the program does.
void preferProgramQtSettings();

#endif // CORVANE_QTPREFERENCES_H
