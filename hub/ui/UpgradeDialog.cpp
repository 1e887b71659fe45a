/*
 * Prompts for an update in one of three modes and records the user's answer. The constructor
 * builds the form in design pixels, scales it once and fits the risk warning; setup() then
 * supplies the mode, texts and offered version and has to run before the dialog is shown.
 * Accepting sets the result flag that the caller reads afterwards, while Cancel and Close leave it
 * false. The don't-remind tick goes to the settings on each click, however the dialog ends. In
 * firmware mode the update button only shakes the confirmation box until that box is ticked.
 */
#include "UpgradeDialog.h"

#include "UiScale.h"
#include "appglobals.h"
#include "myPushButton.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>

namespace {

// One flag for every dialog: a second shake never starts while one runs.
bool shakeInProgress = false;

constexpr int DesignWidth = 464;
constexpr int DesignHeight = 385;
constexpr int ShakeMs = 300;
// Screen pixels, used without px(), so the swing is the same at every scale.
constexpr int ShakeOffset = 5;
constexpr int WarningGap = 4; // least room between the release notes and the risk warning

const QString ImageFolder = QStringLiteral(":/Images/");

QLabel *makeLabel(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(geometry);
    return label;
}

myPushButton *makeImageButton(QWidget *parent, const char *name, const QRect &geometry, const char *normal,
                              const char *hover, const char *selected)
{
    auto *button = new myPushButton(parent);
    button->setObjectName(QLatin1String(name));
    // The position stays in design pixels because rescaleTree scales it later, but the size is
    // given already scaled. Once the pixmaps are set that size is fixed, so the resize in
    // rescaleTree is clamped to it and the button isn't scaled twice.
    button->move(geometry.topLeft());
    // The images are drawn at twice their design size; scale them to the button.
    button->setScaledSize(UiScale::px(geometry.width()), UiScale::px(geometry.height()));
    button->setPixmaps(ImageFolder + QLatin1String(normal), ImageFolder + QLatin1String(hover),
                       ImageFolder + QLatin1String(selected));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

UpgradeDialog::UpgradeDialog(QWidget *parent) : QDialog(parent)
{
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowMaximizeButtonHint);
    // The window paints no background of its own, so transparent parts of the image show what lies
    // behind the dialog.
    setAttribute(Qt::WA_TranslucentBackground);
    buildForm();

    label_Debug->hide();
    label_Debug->setStyleSheet(QStringLiteral("color:#f00"));
    textEdit->setStyleSheet(QStringLiteral("background:transparent;border:none;color:#d6dbe1;"));
    textEdit->setReadOnly(true);
    QBtn_upgrade->setShortcut(QKeySequence(Qt::Key_Return));

    // This has to follow buildForm, which sets the design geometry. Resize keeps the labels and
    // the text field adjustable; with Fixed, the geometry changes in fitRiskWarning would be
    // clamped to the old sizes.
    UiScale::rescaleTree(this, UiScale::SizeRule::Resize);
    setFixedSize(UiScale::px(DesignWidth), UiScale::px(DesignHeight));
    fitRiskWarning();
}

void UpgradeDialog::fitRiskWarning()
{
    label_upgrade_danger->ensurePolished(); // the style sheet's font decides the lines
    const int missing = label_upgrade_danger->heightForWidth(label_upgrade_danger->width())
                        - label_upgrade_danger->height();
    if (missing <= 0)
        return;
    // The buttons sit right under the warning: it grows upwards, its tick box beside its first line,
    // into the free band under the release notes, and shortens the notes only if that band is too small.
    QRect warning = label_upgrade_danger->geometry();
    // setTop moves the top edge alone, so the bottom stays and the height grows. At scale 1, 14
    // missing pixels take the top from 287 to 273; the notes end at 249, above the limit of 269,
    // and keep their size. With 40 missing the limit is 243, and the notes shrink from 100 to 93
    // pixels.
    warning.setTop(warning.top() - missing);
    label_upgrade_danger->setGeometry(warning);
    QBtn_upgrade_sure->move(QBtn_upgrade_sure->x(), QBtn_upgrade_sure->y() - missing);
    const int notesBottom = qMin(warning.top(), QBtn_upgrade_sure->y()) - UiScale::px(WarningGap);
    if (textEdit->geometry().bottom() >= notesBottom)
        textEdit->resize(textEdit->width(), notesBottom - textEdit->y());
}

void UpgradeDialog::buildForm()
{
    setObjectName(QStringLiteral("UpgradeDialog"));
    resize(DesignWidth, DesignHeight);
    setWindowTitle(tr("发现设备固件"));

    QBtn_upgrade = new QPushButton(tr("立即更新"), this);
    QBtn_upgrade->setObjectName(QStringLiteral("QBtn_upgrade"));
    QBtn_upgrade->setGeometry(250, 340, 88, 28);
    QBtn_upgrade->setCursor(Qt::PointingHandCursor);
    QBtn_upgrade->setAutoDefault(false);

    QBtn_Cancel = new QPushButton(tr("以后再说"), this);
    QBtn_Cancel->setObjectName(QStringLiteral("QBtn_Cancel"));
    QBtn_Cancel->setGeometry(350, 340, 88, 28);
    QBtn_Cancel->setCursor(Qt::PointingHandCursor);
    QBtn_Cancel->setAutoDefault(false);

    label_upgrademodel = makeLabel(this, "label_upgrademodel", QRect(20, 30, 341, 41));
    label_upgrademodel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_upgrademodel->setWordWrap(true);

    label_tie = makeLabel(this, "label_tie", QRect(20, 120, 421, 31));
    label_tie->setWordWrap(true);

    QBtn_Close = makeImageButton(this, "QBtn_Close", QRect(430, 10, 20, 20), "Main_Close_Normal",
                                 "Main_Close_Focus", "Main_Close_Normal");

    textEdit = new QTextEdit(this);
    textEdit->setObjectName(QStringLiteral("textEdit"));
    textEdit->setGeometry(20, 150, 427, 100);

    QBtn_upgrade_sure = makeImageButton(this, "QBtn_upgrade_sure", QRect(12, 287, 21, 23), "Check_normal",
                                        "Check_normal", "check_sel");

    label_upgrade_danger = makeLabel(this, "label_upgrade_danger", QRect(40, 287, 401, 50));
    label_upgrade_danger->setText(tr("固件更新有调音数据丢失风险，确保调音数据备份后再进行固件更新操作（调音数据备份：文件 -> 保存整机场景）"));
    label_upgrade_danger->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_upgrade_danger->setWordWrap(true);

    label_old_version = makeLabel(this, "label_old_version", QRect(20, 70, 341, 20));
    label_old_version->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    QBtn_notupgrade = makeImageButton(this, "QBtn_notupgrade", QRect(12, 345, 21, 23), "Check_normal",
                                      "Check_normal", "check_sel");

    label_donotshow = makeLabel(this, "label_donotshow", QRect(40, 343, 201, 21));
    label_donotshow->setText(tr("此版本不再提醒"));

    label_Debug = makeLabel(this, "label_Debug", QRect(20, 10, 171, 20));
    label_Debug->setText(tr("【测试版】"));

    // Connects the on_<object name>_clicked slots by name, so it has to come after the children
    // are created and named. Renaming a child without its slot cuts the connection.
    QMetaObject::connectSlotsByName(this);
}

QString UpgradeDialog::declinedApplication(UpdateDialogMode mode)
{
    return mode == Firmware ? QStringLiteral("upgrade_fireware") : QStringLiteral("upgrade_app");
}

QString UpgradeDialog::declinedKey(UpdateDialogMode mode, const QString &modelKey)
{
    // The hub shares a settings application with the model applications, so it has a fixed key of
    // its own. An empty model key passes through, and the callers then leave the settings alone.
    return mode == HubSoftware ? QStringLiteral("ZORIX") : modelKey;
}

bool UpgradeDialog::shakeRunning()
{
    return shakeInProgress;
}

// Meant for one call per dialog: the modes other than Firmware hide the confirmation, and nothing
// here shows it again.
void UpgradeDialog::setup(UpdateDialogMode dialogMode, const QString &updateText, bool withTestMark,
                          const UpdateSubject &subject)
{
    mode = dialogMode;
    testMark = withTestMark;
    label_Debug->setVisible(testMark);
    modelKey = subject.modelKey;

    const QString backgroundName = mode == Firmware ? QStringLiteral("Fireware_BK") : QStringLiteral("Software_BK");
    const QPixmap image(ImageFolder + backgroundName);
    // A missing image stays a null pixmap, which paintEvent skips.
    background = image.isNull() ? QPixmap()
                                : image.scaled(UiScale::px(446), UiScale::px(408), Qt::IgnoreAspectRatio,
                                               Qt::SmoothTransformation);

    switch (mode) {
    case Firmware:
        label_upgrademodel->setText(subject.modelName);
        label_tie->setText(tr("检测到新固件版本：%1").arg(subject.offeredVersion));
        label_old_version->setText(tr("当前固件版本：%1").arg(subject.installedVersion));
        offered = subject.offeredVersion;
        break;
    case HubSoftware:
        label_upgrademodel->setText(QStringLiteral("ZORIX"));
        label_tie->setText(tr("检测到新软件版本：%1").arg(LatestHubVersion));
        label_old_version->setText(tr("当前软件版本：%1").arg(HubVersion));
        offered = LatestHubVersion;
        break;
    case ModelApplication:
        label_upgrademodel->setText(subject.modelName);
        label_tie->setText(tr("检测到新软件版本：%1").arg(subject.offeredVersion));
        label_old_version->setText(tr("当前软件版本：%1").arg(subject.installedVersion));
        offered = subject.offeredVersion;
        break;
    }

    // With the warning hidden its band is free: the notes start at 150 and, 150 high, end at 300
    // in design pixels, clear of the buttons at 340.
    if (mode != Firmware) {
        QBtn_upgrade_sure->hide();
        label_upgrade_danger->hide();
        textEdit->setFixedHeight(UiScale::px(150));
    }

    textEdit->setText(updateText); // plain or rich text, detected

    const QString key = declinedKey(mode, modelKey);
    if (!key.isEmpty()) {
        QSettings settings = hubSettings(declinedApplication(mode));
        // Needs the offered version from the switch above. Versions are compared as whole text: a
        // stored 1.2 ticks the box when 1.2 is offered again, but not for 1.3, so a newer version
        // starts unticked.
        if (settings.contains(key) && settings.value(key).toString() == offered)
            QBtn_notupgrade->setSelected(true, false);
    }
    update();
}

void UpgradeDialog::on_QBtn_upgrade_clicked()
{
    // The mode test matters: elsewhere the confirmation box is hidden and can't be clicked, so
    // demanding its tick would block the update.
    if (mode == Firmware && !QBtn_upgrade_sure->isSelected()) {
        // A second animation begun mid-shake would take the shifted place as its start and leave
        // the box there.
        if (!shakeInProgress)
            shakeConfirmation();
        return;
    }
    resultFlag = true;
    accept();
}

void UpgradeDialog::shakeConfirmation()
{
    shakeInProgress = true;
    auto *animation = new QPropertyAnimation(QBtn_upgrade_sure, "geometry", this);
    const QRect start = QBtn_upgrade_sure->geometry();
    animation->setDuration(ShakeMs);
    animation->setEasingCurve(QEasingCurve::InOutSine);
    animation->setStartValue(start);
    int offset = ShakeOffset;
    // Keys lie 0.05 apart, 15 ms each, and the sign flips on odd ones: the offsets run -5, -5, +5,
    // +5, -5 and so on. The start and end values hold keys 0 and 1, so the box finishes exactly
    // where it began.
    for (int i = 1; i <= 19; ++i) {
        if (i % 2 == 1)
            offset = -offset;
        animation->setKeyValueAt(i * 0.05, start.translated(offset, 0));
    }
    animation->setEndValue(start);
    // Deleting a running animation (the dialog closed mid-shake) emits no finished: clear the flag
    // when the animation goes, however it ends.
    connect(animation, &QObject::destroyed, [] { shakeInProgress = false; });
    // This connection ends with the dialog, its context object. The one on destroyed has no
    // context, so it still works while the dialog deletes its children. On a normal end finished
    // comes first, since the animation is deleted later from the event loop.
    connect(animation, &QPropertyAnimation::finished, this, [] { shakeInProgress = false; });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void UpgradeDialog::on_QBtn_Cancel_clicked()
{
    reject();
}

void UpgradeDialog::on_QBtn_Close_clicked()
{
    reject();
}

void UpgradeDialog::on_QBtn_upgrade_sure_clicked()
{
    // The tick is the button's own selected flag, not a check state; on_QBtn_upgrade_clicked reads
    // the same flag.
    QBtn_upgrade_sure->setSelected(!QBtn_upgrade_sure->isSelected(), false);
}

void UpgradeDialog::on_QBtn_notupgrade_clicked()
{
    const bool declined = !QBtn_notupgrade->isSelected();
    QBtn_notupgrade->setSelected(declined, false);
    storeDeclined(declined);
}

void UpgradeDialog::storeDeclined(bool declined)
{
    const QString key = declinedKey(mode, modelKey);
    if (key.isEmpty())
        return; // no model to store it for
    QSettings settings = hubSettings(declinedApplication(mode));
    // A key holds one version: declining 1.3 replaces a stored 1.2, and unticking forgets
    // whichever version stood there.
    if (declined)
        settings.setValue(key, offered);
    else
        settings.remove(key);
    // Writes the choice out now instead of leaving it to a later pass of the event loop.
    settings.sync();
}

void UpgradeDialog::paintEvent(QPaintEvent *)
{
    if (background.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), background);
}

void UpgradeDialog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        dragging = true;
        // Distance from the window's corner to the cursor, which mouseMoveEvent subtracts again. A
        // press at (500, 320) on a window at (400, 300) gives (100, 20); moving to (530, 330) puts
        // the window at (430, 310).
        dragOffset = event->globalPos() - pos();
    }
    QDialog::mousePressEvent(event);
}

void UpgradeDialog::mouseMoveEvent(QMouseEvent *event)
{
    // An exact comparison, not a mask: the window stands still while another button is held as
    // well.
    if (dragging && event->buttons() == Qt::LeftButton)
        move(event->globalPos() - dragOffset);
    QDialog::mouseMoveEvent(event);
}

void UpgradeDialog::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing any button ends the drag, even if the left one is still down.
    dragging = false;
    QDialog::mouseReleaseEvent(event);
}
