/*
 * Builds a fixed-size dialog in code, fills it from the process-wide version and mode globals, and
 * shows either an update button or an up-to-date text in the same spot. buildForm runs first,
 * since the constructor then works on the widgets it created. Presses on the logo are counted
 * until a queued signal opens the developer command dialog; the update button only emits
 * sig_upgrade and closes, leaving the work to whoever is connected.
 */
#include "AboutDlg.h"

#include "DevModelDialog.h"
#include "DialogCentre.h"
#include "QMsgBox.h"
#include "UiScale.h"
#include "appglobals.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

namespace {

const QString ProductName = QStringLiteral("ZORIX");
// The identification number is the same on every PC.
const QString IdentificationNumber = QStringLiteral("77");
const QString RightsNotice = QStringLiteral("Copyright \u00A9 2025 %1. All rights reserved.");

// Without a geometry the label is left for a layout to place, as the grid's four labels are.
QLabel *makeLabel(QWidget *parent, const char *name, const QRect &geometry = QRect())
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    if (geometry.isValid())
        label->setGeometry(geometry);
    return label;
}

} // namespace

AboutDlg::AboutDlg(QWidget *parent) : QDialog(parent)
{
    buildForm();
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    QWidget_Title_Label->hide();
    QB_CloseDlg->hide();

    label_MacModel->setText(ProductName);
    QLabel_About_softwareVersion->setText(HubVersion);
    label_flag_value->setText(IdentificationNumber);
    QLabel_About_copyright->setText(RightsNotice.arg(ProductName));

    // No known latest version counts as up to date; any other differing text, even an older
    // version, shows the button.
    const bool upToDate = LatestHubVersion.isEmpty() || LatestHubVersion == HubVersion;
    QBtn_Software->setVisible(!upToDate);
    label_last_version->setVisible(upToDate);
    if (HubUpdatesByPackageManager) {
        // The button only tells where the update comes from.
        QBtn_Software->setText(tr("请通过系统的软件包管理器更新本软件"));
        QBtn_Software->setEnabled(false);
    }

    logoClickTimer = new QTimer(this);
    logoClickTimer->setObjectName(QStringLiteral("logoClickTimer"));
    logoClickTimer->setInterval(2000);
    // The timer repeats by default, so it is stopped here; the next logo press starts it again.
    connect(logoClickTimer, &QTimer::timeout, this, [this] {
        logoClickTimer->stop();
        logoClickCount = 0;
    });
    // Queued: the press handler never opens a dialog itself.
    connect(this, &AboutDlg::sigDevCheck, this, &AboutDlg::Slot_DevModelCheck, Qt::QueuedConnection);

    // Order matters: the size is fixed at its scaled value, and the logo below is fitted to the
    // label's scaled rectangle.
    UiScale::rescaleTree(this, UiScale::SizeRule::Resize);
    setFixedSize(size());
    UiScale::growToText(QBtn_Software, Qt::AlignHCenter);

    // The logo is drawn at twice its design size; show it at the label's scaled size.
    const QPixmap logo(QStringLiteral(":/Images/About_logo"));
    if (!logo.isNull())
        label_aboutlogo->setPixmap(logo.scaled(label_aboutlogo->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void AboutDlg::buildForm()
{
    setObjectName(QStringLiteral("AboutDlg"));
    resize(380, 413);
    setMinimumSize(340, 200);
    setWindowTitle(tr("关于"));

    QWidget_Title_Label = makeLabel(this, "QWidget_Title_Label", QRect(35, 2, 151, 25));
    QWidget_Title_Label->setText(tr("关于"));

    QB_CloseDlg = new QPushButton(this);
    QB_CloseDlg->setObjectName(QStringLiteral("QB_CloseDlg"));
    QB_CloseDlg->setGeometry(320, 6, 16, 16);
    QB_CloseDlg->setCursor(Qt::PointingHandCursor);

    label_aboutlogo = makeLabel(this, "label_aboutlogo", QRect(150, 50, 80, 60));
    label_aboutlogo->setAlignment(Qt::AlignCenter);
    label_MacModel = makeLabel(this, "label_MacModel", QRect(20, 110, 341, 41));
    label_MacModel->setAlignment(Qt::AlignCenter);

    layoutWidget = new QWidget(this);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    layoutWidget->setGeometry(0, 200, 381, 61);
    gridLayout = new QGridLayout(layoutWidget);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(0, 0, 0, 0);
    label_flag_text = makeLabel(layoutWidget, "label_flag_text");
    label_flag_text->setText(tr("标识ID："));
    label_flag_text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_flag_value = makeLabel(layoutWidget, "label_flag_value");
    QLabel_About_softwareTitle = makeLabel(layoutWidget, "QLabel_About_softwareTitle");
    QLabel_About_softwareTitle->setText(tr("软件版本："));
    QLabel_About_softwareTitle->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QLabel_About_softwareVersion = makeLabel(layoutWidget, "QLabel_About_softwareVersion");
    QLabel_About_softwareVersion->setWordWrap(true);
    gridLayout->addWidget(label_flag_text, 0, 0);
    gridLayout->addWidget(label_flag_value, 0, 1);
    gridLayout->addWidget(QLabel_About_softwareTitle, 1, 0);
    gridLayout->addWidget(QLabel_About_softwareVersion, 1, 1);

    QLabel_About_copyright = makeLabel(this, "QLabel_About_copyright", QRect(0, 280, 380, 41));
    QLabel_About_copyright->setAlignment(Qt::AlignCenter);
    QLabel_About_copyright->setWordWrap(true);

    // Shares its place with label_last_version: the button's centre is 135 + 110 / 2 = 190, half
    // the form's 380. The constructor shows one of the two.
    QBtn_Software = new QPushButton(tr("软件更新"), this);
    QBtn_Software->setObjectName(QStringLiteral("QBtn_Software"));
    QBtn_Software->setGeometry(135, 350, 110, 28);
    QBtn_Software->setMinimumWidth(110);
    QBtn_Software->setCursor(Qt::PointingHandCursor);

    label_last_version = makeLabel(this, "label_last_version", QRect(25, 345, 331, 41));
    label_last_version->setText(tr("当前版本已经是最新版本"));
    label_last_version->setAlignment(Qt::AlignCenter);

    // Qt finds slots such as on_QBtn_Software_clicked by object name, so the buttons must exist
    // and be named before this call; renaming a button alone disconnects its click.
    QMetaObject::connectSlotsByName(this);
}

// QLabel ignores mouse presses, so those on the logo reach the dialog in its own coordinates,
// which the label's geometry() uses too.
void AboutDlg::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // QRect::contains includes the edges.
    if (!label_aboutlogo->geometry().contains(event->localPos().toPoint()))
        return;
    // Eleven presses raise the count from 0 to 11 and the twelfth, finding 11 > 10, emits; each
    // counted press restarts the 2 s pause.
    if (logoClickCount > 10) {
        logoClickCount = 0;
        emit sigDevCheck();
        return;
    }
    ++logoClickCount;
    logoClickTimer->start(2000);
}

void AboutDlg::Slot_DevModelCheck()
{
    if (DeveloperMode) {
        const QPoint centre = dialogCentre();
        showMsgBox(tr("当前已是开发者模式"), centre.x(), centre.y(), 2, 7, 2000);
        return;
    }
    // exec() runs its own event loop, so this slot can be entered again while the dialog is open.
    if (devDialog)
        return;
    // Has no parent, so it is deleted here; the QPointer turns null should the dialog go away
    // during exec().
    devDialog = new DevModelDialog;
    devDialog->exec();
    if (devDialog)
        devDialog->deleteLater();
    devDialog = nullptr;
    // The dialog's own result is not used: the global tells whether the command was accepted.
    if (DeveloperMode)
        close();
}

void AboutDlg::on_QBtn_Software_clicked()
{
    if (HubUpdatesByPackageManager)
        return;
    emit sig_upgrade();
    close();
}

void AboutDlg::on_QB_CloseDlg_clicked()
{
    close();
}
