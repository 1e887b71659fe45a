#pragma once
// The hub's start-up sequence, from the application object to the event loop.

class QApplication;

namespace HubEntry {

// Switches the system proxy configuration off for the whole process.
void disableProxies();
// Chooses the reference screen and sets ScaleFactor from it.
void chooseScaleFactor();
// Loads the style sheet resource, rescales it to ScaleFactor and applies it application-wide.
void applyStyleSheet(QApplication &app);
// Restores the saved language (Japanese when none is saved).
void restoreLanguage();
// Shows the "already running" box in the saved language; returns the exit code (0).
int refuseSecondInstance();

// Runs the whole sequence and the event loop; returns the exit code.
int run(int argc, char **argv);

} // namespace HubEntry
