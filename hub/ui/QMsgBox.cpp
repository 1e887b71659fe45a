/*
 * Shows a modal message box whose title and icon follow a kind number and whose buttons follow a
 * separate set number. The constructor builds the widgets, applies both choices, scales the tree
 * and only then centres the box on the given point. showMsgBox runs it and reduces the outcome to
 * 1 for accept() and 0 for anything else, so skip, cancel, closing and the timeout look alike to
 * the caller.
 */
#include "QMsgBox.h"

#include "UiScale.h"
#include "appglobals.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

namespace {

QPushButton *makeButton(QWidget *parent, const char *name)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The icon is drawn at twice its design size; it is shown at 48 design pixels.
constexpr int IconDesignSize = 48;

} // namespace

QMsgBox::QMsgBox(QWidget *parent, const QString &text, int centreX, int centreY, int kind, int buttonSet,
                 int timeoutMs)
    : QDialog(parent), buttonSet(buttonSet), timeout(timeoutMs), kind(kind), text(text), centreX(centreX),
      centreY(centreY)
{
    buildForm();
    QWidget_Title_Label->hide();
    QB_CloseDlg->hide();

    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    applyKind();
    applyButtonSet();
    QMSG_content->setText(text);

    // Zero or less means no timeout. The timer is bound to the box, so it cannot fire after the
    // box is gone; close() counts as not accepted.
    if (timeout > 0)
        QTimer::singleShot(timeout, this, &QDialog::close);

    // A button holds one shortcut, so keypad Enter goes on QB_next and the main Return key gets a
    // QShortcut of its own. That one calls the slot directly and works even when the button is
    // hidden: in set 7 Return accepts the box.
    QB_next->setShortcut(QKeySequence(Qt::KeypadModifier | Qt::Key_Enter));
    auto *returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(returnKey, &QShortcut::activated, this, &QMsgBox::on_QB_next_clicked);

    UiScale::rescaleTree(this, UiScale::SizeRule::Fixed);
    setFixedSize(size());  // the frame hint above fixes nothing outside Windows
    // 90 by 30 design pixels for all three buttons, set after rescaleTree so that these sizes
    // stand.
    const QSize buttonSize(UiScale::px(90), UiScale::px(30));
    QB_cancel->setFixedSize(buttonSize);
    QB_next->setFixedSize(buttonSize);
    QB_skip->setFixedSize(buttonSize);

    // Needs the final size: a width of 392 around centre x 959 puts the left edge at 959 - 196 =
    // 763.
    move(centreX - width() / 2, centreY - height() / 2);
}

void QMsgBox::buildForm()
{
    setObjectName(QStringLiteral("QMsgBox"));
    resize(392, 210);

    QMSG_content = new QLabel(this);
    QMSG_content->setObjectName(QStringLiteral("QMSG_content"));
    QMSG_content->setGeometry(90, 30, 291, 81);
    QMSG_content->setAlignment(Qt::AlignCenter);
    QMSG_content->setWordWrap(true);

    QMsg_ICON = new QLabel(this);
    QMsg_ICON->setObjectName(QStringLiteral("QMsg_ICON"));
    QMsg_ICON->setGeometry(10, 40, 71, 70);
    QMsg_ICON->setMinimumSize(60, 70);
    QMsg_ICON->setAlignment(Qt::AlignCenter);

    QWidget_Title_Label = new QLabel(this);
    QWidget_Title_Label->setObjectName(QStringLiteral("QWidget_Title_Label"));
    QWidget_Title_Label->setGeometry(11, 3, 251, 20);

    QB_CloseDlg = makeButton(this, "QB_CloseDlg");
    QB_CloseDlg->setGeometry(320, 6, 16, 16);

    layoutWidget = new QWidget(this);
    layoutWidget->setObjectName(QStringLiteral("layoutWidget"));
    layoutWidget->setGeometry(10, 140, 371, 51);
    horizontalLayout = new QHBoxLayout(layoutWidget);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    // The stretch takes the free width on the left; hidden buttons take no room in the layout, so
    // the visible ones stay at the right.
    horizontalLayout->addStretch(1);
    QB_skip = makeButton(layoutWidget, "QB_skip");
    QB_cancel = makeButton(layoutWidget, "QB_cancel");
    QB_next = makeButton(layoutWidget, "QB_next");
    horizontalLayout->addWidget(QB_skip);
    horizontalLayout->addWidget(QB_cancel);
    horizontalLayout->addWidget(QB_next);

    QMetaObject::connectSlotsByName(this);
}

// Kinds without a case, 0 and 1 among them, get the warning title, just as iconForKind gives them
// the warning icon.
QString QMsgBox::titleForKind(int kind)
{
    switch (kind) {
    case 2: return tr("提示");
    case 3: return tr("错误");
    case 4: return tr("固件更新失败");
    case 5: return tr("固件更新成功");
    case 6: return tr("USB连接已断开");
    case 7: return tr("连接失败");
    default: return tr("警告");
    }
}

QString QMsgBox::iconForKind(int kind)
{
    switch (kind) {
    case 2: return QStringLiteral("Info_ico");
    case 3: return QStringLiteral("Error_ico");
    case 4: case 5: case 6: case 7: return QString(); // no image of the hub fits these kinds
    default: return QStringLiteral("Warn_ico");
    }
}

void QMsgBox::applyKind()
{
    const QString title = titleForKind(kind);
    setWindowTitle(title);
    QWidget_Title_Label->setText(title);
    const QString icon = iconForKind(kind);
    // The title is already set by now; kinds without an icon just leave the icon label blank.
    if (icon.isEmpty())
        return;
    const QPixmap pixmap(QStringLiteral(":/Images/") + icon);
    if (pixmap.isNull())
        return;
    const int side = UiScale::px(IconDesignSize);
    QMsg_ICON->setPixmap(pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void QMsgBox::applyButtonSet()
{
    struct Row { const char *skip; const char *cancel; const char *next; };
    // nullptr = hidden; the texts are the translation sources of this context.
    Row row{"", "", ""};
    switch (buttonSet) {
    case 0: row = {nullptr, nullptr, QT_TR_NOOP("确定")}; break;
    case 1: row = {nullptr, QT_TR_NOOP("取消"), QT_TR_NOOP("确定")}; break;
    case 3: row = {QT_TR_NOOP("忽略"), QT_TR_NOOP("取消"), QT_TR_NOOP("确定")}; break;
    case 4: row = {nullptr, QT_TR_NOOP("否"), QT_TR_NOOP("是")}; break;
    case 6: row = {QT_TR_NOOP("退出"), nullptr, nullptr}; break;
    case 7: row = {nullptr, nullptr, nullptr}; break;
    default: break; // all three visible, without captions
    }
    // A null caption hides the button, an empty one shows it blank. QT_TR_NOOP only marks the
    // texts for translation, so tr() looks them up here.
    const auto apply = [](QPushButton *button, const char *caption) {
        button->setVisible(caption != nullptr);
        button->setText(caption && *caption ? tr(caption) : QString());
    };
    apply(QB_skip, row.skip);
    apply(QB_cancel, row.cancel);
    apply(QB_next, row.next);
}

void QMsgBox::on_QB_next_clicked()
{
    accept();
}

void QMsgBox::on_QB_skip_clicked()
{
    close();
}

void QMsgBox::on_QB_cancel_clicked()
{
    reject();
}

void QMsgBox::on_QB_CloseDlg_clicked()
{
    close();
}

int showMsgBox(const QString &text, int centreX, int centreY, int kind, int buttonSet, int timeoutMs)
{
    // Has no parent and lives on the stack: exec() blocks until the box is finished, and the box
    // is destroyed on return.
    QMsgBox box(nullptr, text, centreX, centreY, kind, buttonSet, timeoutMs);
    return box.exec() == QDialog::Accepted ? 1 : 0;
}
