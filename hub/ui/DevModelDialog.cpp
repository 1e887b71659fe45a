/*
 * Builds a small command form, compares the typed text with DeveloperCommand() and, on a match,
 * sets the global DeveloperMode and asks the main window to refresh its models. buildForm has to
 * run before the rest of the constructor, which uses its widgets. Success and cancel both end in
 * close(), so exec() returns the same result for them and callers read DeveloperMode instead.
 */
#include "DevModelDialog.h"

#include "DialogCentre.h"
#include "HubWindow.h"
#include "QMsgBox.h"
#include "UiScale.h"
#include "appglobals.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

DevModelDialog::DevModelDialog(QWidget *parent) : QDialog(parent)
{
    buildForm();
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    QWidget_Title_Label->hide();
    QB_CloseDlg->hide();
    // Return confirms through this shortcut, since both buttons have auto-default switched off in
    // buildForm.
    QB_next->setShortcut(QKeySequence(Qt::Key_Return));
    UiScale::rescaleTree(this, UiScale::SizeRule::Resize);
    setFixedSize(size());  // the frame hint above fixes nothing outside Windows
    UiScale::growToText(QB_skip, Qt::AlignRight);
}

void DevModelDialog::buildForm()
{
    setObjectName(QStringLiteral("DevModelDialog"));
    resize(318, 183);
    setWindowTitle(tr("开发者模式"));

    QWidget_Title_Label = new QLabel(this);
    QWidget_Title_Label->setObjectName(QStringLiteral("QWidget_Title_Label"));
    QWidget_Title_Label->setGeometry(20, 10, 221, 20);
    QWidget_Title_Label->setMaximumHeight(25);

    QB_CloseDlg = new QPushButton(this);
    QB_CloseDlg->setObjectName(QStringLiteral("QB_CloseDlg"));
    QB_CloseDlg->setGeometry(294, 13, 16, 16);
    QB_CloseDlg->setCursor(Qt::PointingHandCursor);

    layoutWidget = new QWidget(this);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    layoutWidget->setGeometry(20, 27, 271, 81);
    horizontalLayout = new QHBoxLayout(layoutWidget);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);

    Qlabel_PWD_Text = new QLabel(tr("指令："), layoutWidget);
    Qlabel_PWD_Text->setObjectName(QStringLiteral("Qlabel_PWD_Text"));
    Qlabel_PWD_Text->setMinimumWidth(50);
    Qlabel_PWD_Text->setAlignment(Qt::AlignCenter);
    horizontalLayout->addWidget(Qlabel_PWD_Text);

    QEdit_Encry = new QLineEdit(layoutWidget);
    QEdit_Encry->setObjectName(QStringLiteral("QEdit_Encry"));
    QEdit_Encry->setMinimumHeight(28);
    QEdit_Encry->setFrame(false);
    // The command unlocks developer mode: it is not echoed on screen.
    QEdit_Encry->setEchoMode(QLineEdit::Password);
    QEdit_Encry->setStyleSheet(QStringLiteral("background:transparent;"));
    horizontalLayout->addWidget(QEdit_Encry);

    QB_skip = new QPushButton(tr("取消"), this);
    QB_skip->setObjectName(QStringLiteral("QB_skip"));
    // Ends at 120 + 80 = 200, 10 design pixels before QB_next starts at 210.
    QB_skip->setGeometry(120, 120, 80, 28);
    QB_skip->setCursor(Qt::PointingHandCursor);

    QB_next = new QPushButton(tr("确定"), this);
    QB_next->setObjectName(QStringLiteral("QB_next"));
    QB_next->setGeometry(210, 120, 80, 28);
    QB_next->setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default unless told otherwise, and Return in the field
    // could then press the cancel button.
    QB_next->setAutoDefault(false);
    QB_skip->setAutoDefault(false);

    // Comes last because the slots are matched to the click signals by the object names set above.
    QMetaObject::connectSlotsByName(this);
}

void DevModelDialog::on_QB_next_clicked()
{
    // Exact comparison: no trimming, case-sensitive.
    if (QEdit_Encry->text() != DeveloperCommand()) {
        // The box blocks until it is closed; afterwards this dialog is still open with the typed
        // text kept for another try.
        const QPoint centre = dialogCentre();
        showMsgBox(tr("指令错误"), centre.x(), centre.y(), 3, 0, 0);
        return;
    }
    // Set before the refresh, so that code run by refreshModels() already sees the mode on;
    // without a main window the mode still changes.
    DeveloperMode = true;
    if (HubWindow *window = HubWindow::instance())
        window->refreshModels();
    close();
}

void DevModelDialog::on_QB_skip_clicked()
{
    close();
}
