/*
 * Runs the hand-over's prompts as modal widgets; the update dialog is set up and placed before its
 * event loop starts, and its answer is read afterwards.
 */
#include "WidgetHandOverUi.h"

#include "UpgradeDialog.h"

#include <QMessageBox>

WidgetHandOverUi::WidgetHandOverUi(QWidget *mainWindow)
    : QObject(mainWindow),
      mainWindow(mainWindow)
{
}

bool WidgetHandOverUi::runSoftwareUpdateDialog(const QString &updateText, bool testRelease)
{
    UpgradeDialog dialog;
    dialog.setup(HubSoftware, updateText, testRelease);
    // The QPointer is null once the window is destroyed; centring is then skipped.
    if (mainWindow) {
        QRect frame = dialog.frameGeometry();
        frame.moveCenter(mainWindow->geometry().center());
        dialog.move(frame.topLeft());
    }
    dialog.exec();
    return dialog.upgradeChosen();
}

void WidgetHandOverUi::showInformation(const QString &title, const QString &text)
{
    QMessageBox::information(nullptr, title, text, QMessageBox::Ok);
}
