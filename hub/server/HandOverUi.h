#pragma once
// What the software update hand-over shows the user; the widget side installs the real one, so
// that the server link itself stays free of widgets.

#include <QString>

class HandOverUi
{
public:
    virtual ~HandOverUi();

    // Runs the update dialog in software mode modally; true only when the user chose to update.
    virtual bool runSoftwareUpdateDialog(const QString &updateText, bool testRelease) = 0;
    // A standard information box without parent with one OK button (GUI thread).
    virtual void showInformation(const QString &title, const QString &text) = 0;
};
