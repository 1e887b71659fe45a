// About dialog and developer mode: update button rule, the hidden logo clicks, the command check.

#include "AboutDlg.h"
#include "DevModelDialog.h"
#include "common/RecordingHubWindow.h"
#include "ModalHelper.h"
#include "QMsgBox.h"
#include "SetLanguage.h"
#include "startup.h"
#include "appglobals.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>
#include <memory>

namespace {

QPoint logoCentre(AboutDlg &dialog)
{
    return dialog.findChild<QLabel *>(QStringLiteral("label_aboutlogo"))->geometry().center();
}

void clickLogo(AboutDlg &dialog, int times)
{
    for (int i = 0; i < times; ++i)
        QTest::mouseClick(&dialog, Qt::LeftButton, {}, logoCentre(dialog));
}

struct SeenBox
{
    bool shown = false;
    QString title;
    QString text;
    QPoint topLeft;
    int visibleButtons = 0;
};

// Records the next message box; closes it with its OK button unless `leaveOpen`.
std::shared_ptr<SeenBox> watchMessageBox(bool leaveOpen)
{
    auto seen = std::make_shared<SeenBox>();
    whenModalShows<QMsgBox>([seen, leaveOpen](QMsgBox *box) {
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->findChild<QLabel *>(QStringLiteral("QMSG_content"))->text();
        seen->topLeft = box->pos();
        for (QPushButton *button : box->findChildren<QPushButton *>())
            seen->visibleButtons += button->isVisible() ? 1 : 0;
        if (!leaveOpen)
            box->accept();
    });
    return seen;
}

} // namespace

class AboutDlgTest : public QObject
{
    Q_OBJECT
    RecordingHubWindow mainWindow; // registers itself as the hub's window

private slots:
    void cleanup() { stopWatchingModals(); }
    void init()
    {
        DeveloperMode = false;
        HubUpdatesByPackageManager = false;
        LatestHubVersion.clear();
        mainWindow.refreshes = 0;
        QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("setting")).clear();
    }

    void contentsAndUpdateButton_data()
    {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("buttonShown");
        QTest::newRow("catalogue not fetched") << QString() << false;
        QTest::newRow("same version") << HubVersion << false;
        QTest::newRow("newer version") << "V99.0.0" << true;
        QTest::newRow("older version") << "V0.0.1" << true;
    }
    void contentsAndUpdateButton()
    {
        QFETCH(QString, latest);
        QFETCH(bool, buttonShown);
        LatestHubVersion = latest;
        AboutDlg dialog;
        dialog.show();
        QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("QBtn_Software"))->isVisible(), buttonShown);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("label_last_version"))->isVisible(), !buttonShown);
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("label_MacModel"))->text(), QStringLiteral("ZORIX"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("label_flag_value"))->text(), QStringLiteral("77"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("QLabel_About_softwareVersion"))->text(), HubVersion);
        QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("QLabel_About_copyright"))->text().contains("2025 ZORIX"));
        QVERIFY(!dialog.findChild<QLabel *>(QStringLiteral("label_aboutlogo"))->pixmap(Qt::ReturnByValue).isNull());
    }

    // The update button grows to its text in every language and scale, centred where it stands, and
    // the dialogs cannot be resized.
    void updateButtonFitsItsText_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<float>("scale");
        for (const float scale : {1.0f, 1.5f}) {
            QTest::addRow("Chinese %.1f", double(scale)) << 2 << scale;
            QTest::addRow("English %.1f", double(scale)) << 1 << scale;
            QTest::addRow("Japanese %.1f", double(scale)) << 3 << scale;
        }
    }
    void updateButtonFitsItsText()
    {
        QFETCH(int, language);
        QFETCH(float, scale);
        qApp->setStyleSheet(Startup::readStyleSheet(QStringLiteral(":/Images/MainStyle.qss")));
        SetLanguage::instance()->setLanguage(language);
        ScaleFactor = scale;
        LatestHubVersion = QStringLiteral("V99.0.0");
        AboutDlg dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *button = dialog.findChild<QPushButton *>(QStringLiteral("QBtn_Software"));
        const int textWidth = button->fontMetrics().horizontalAdvance(button->text());
        QVERIFY2(button->width() >= textWidth && button->width() >= button->sizeHint().width(),
                 qPrintable(QStringLiteral("%1 < %2").arg(button->width()).arg(button->sizeHint().width())));
        QVERIFY(button->width() >= int(110 * scale));
        const double centre = button->x() + button->width() / 2.0;
        QVERIFY2(qAbs(centre - int(135 * scale) - int(110 * scale) / 2.0) <= 1, qPrintable(QString::number(centre)));
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());

        DevModelDialog developer;
        QCOMPARE(developer.minimumSize(), developer.maximumSize());
        QMsgBox box(nullptr, QStringLiteral("text"), 400, 300, 2, 1, 0);
        QCOMPARE(box.minimumSize(), box.maximumSize());

        SetLanguage::instance()->setLanguage(2);
        ScaleFactor = 1.0f;
        qApp->setStyleSheet(QString());
    }

    void updateButtonEmitsAndCloses()
    {
        LatestHubVersion = QStringLiteral("V99.0.0");
        AboutDlg dialog;
        dialog.show();
        QSignalSpy upgrade(&dialog, &AboutDlg::sig_upgrade);
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("QBtn_Software")), Qt::LeftButton);
        QCOMPARE(upgrade.count(), 1);
        QVERIFY(!dialog.isVisible());
    }

    void packagedHubPointsToPackageManager()
    {
        LatestHubVersion = QStringLiteral("V99.0.0");
        HubUpdatesByPackageManager = true;
        AboutDlg dialog;
        dialog.show();
        auto *button = dialog.findChild<QPushButton *>(QStringLiteral("QBtn_Software"));
        QVERIFY(button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("请通过系统的软件包管理器更新本软件"));
        QVERIFY(!button->isEnabled());
        QVERIFY(button->width() >= button->sizeHint().width());
        QVERIFY(dialog.rect().contains(button->geometry()));
        QSignalSpy upgrade(&dialog, &AboutDlg::sig_upgrade);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(upgrade.count(), 0);
    }

    void twelfthLogoClickOpensDeveloperDialog()
    {
        AboutDlg dialog;
        dialog.show();
        QSignalSpy check(&dialog, &AboutDlg::sigDevCheck);
        clickLogo(dialog, 6);
        // Right clicks and clicks beside the logo neither count nor reset.
        QTest::mouseClick(&dialog, Qt::RightButton, {}, logoCentre(dialog));
        QTest::mouseClick(&dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseClick(&dialog, Qt::LeftButton, {}, logoCentre(dialog) + QPoint(0, 60));
        QCOMPARE(dialog.logoClicks(), 6);
        clickLogo(dialog, 5);
        QCOMPARE(check.count(), 0);

        auto opened = std::make_shared<bool>(false);
        whenModalShows<DevModelDialog>([opened](DevModelDialog *developer) {
            *opened = true;
            developer->close();
        });
        clickLogo(dialog, 1);
        QCOMPARE(check.count(), 1);
        QCOMPARE(dialog.logoClicks(), 0);
        QVERIFY(!*opened); // queued: the press handler opened nothing itself
        QTRY_VERIFY(*opened);
        QVERIFY(dialog.isVisible());
        QVERIFY(!DeveloperMode);
    }

    void pauseRestartsTheCount()
    {
        AboutDlg dialog;
        dialog.show();
        QSignalSpy check(&dialog, &AboutDlg::sigDevCheck);
        clickLogo(dialog, 11);
        QTimer *pause = dialog.findChild<QTimer *>(QStringLiteral("logoClickTimer"));
        QVERIFY(pause);
        QSignalSpy expired(pause, &QTimer::timeout);
        QVERIFY(expired.wait(3000));
        QCOMPARE(dialog.logoClicks(), 0);
        clickLogo(dialog, 11);
        QCOMPARE(check.count(), 0);
    }

    void developerModeOnShowsNotice()
    {
        DeveloperMode = true;
        AboutDlg dialog;
        dialog.show();
        auto seen = watchMessageBox(true);
        QElapsedTimer clock;
        clock.start();
        clickLogo(dialog, 12);
        QTRY_VERIFY(seen->shown);
        QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(seen->text, QStringLiteral("当前已是开发者模式"));
        QCOMPARE(seen->title, QStringLiteral("提示"));
        QCOMPARE(seen->visibleButtons, 0);
        QCOMPARE(seen->topLeft, QPoint(628 - 196, 395 - 105)); // centred on the main window
        QVERIFY(dialog.isVisible());
        QCOMPARE(mainWindow.refreshes, 0);
    }

    void commandCheck_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("built-in command") << QString() << "K4.2.9" << true;
        QTest::newRow("trailing space") << QString() << "K4.2.9 " << false;
        QTest::newRow("leading space") << QString() << " K4.2.9" << false;
        QTest::newRow("lower case") << QString() << "k4.2.9" << false;
        QTest::newRow("empty") << QString() << "" << false;
        QTest::newRow("configured command") << "B7.1.3" << "B7.1.3" << true;
        QTest::newRow("built-in replaced") << "B7.1.3" << "K4.2.9" << false;
    }
    void commandCheck()
    {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        if (!stored.isEmpty())
            QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, QStringLiteral("setting"))
                .setValue(QStringLiteral("developerCommand"), stored);
        DevModelDialog developer;
        QCOMPARE(developer.findChild<QLineEdit *>(QStringLiteral("QEdit_Encry"))->echoMode(), QLineEdit::Password);
        activate(&developer);
        developer.findChild<QLineEdit *>(QStringLiteral("QEdit_Encry"))->setText(typed);
        auto seen = watchMessageBox(false);
        QTest::keyClick(&developer, Qt::Key_Return); // a button shortcut clicks after a short animation
        if (accepted)
            QTRY_VERIFY(!developer.isVisible());
        else
            QTRY_VERIFY(seen->shown);
        QCOMPARE(DeveloperMode, accepted);
        QCOMPARE(mainWindow.refreshes, accepted ? 1 : 0);
        QCOMPARE(developer.isVisible(), !accepted);
        if (!accepted) {
            QCOMPARE(seen->text, QStringLiteral("指令错误"));
            QCOMPARE(seen->title, QStringLiteral("错误"));
            QCOMPARE(developer.findChild<QLineEdit *>(QStringLiteral("QEdit_Encry"))->text(), typed);
        }
    }

    void rightCommandClosesBothDialogs()
    {
        AboutDlg dialog;
        dialog.show();
        whenModalShows<DevModelDialog>([](DevModelDialog *developer) {
            developer->findChild<QLineEdit *>(QStringLiteral("QEdit_Encry"))->setText(QStringLiteral("K4.2.9"));
            QTest::mouseClick(developer->findChild<QPushButton *>(QStringLiteral("QB_next")), Qt::LeftButton);
        });
        clickLogo(dialog, 12);
        QTRY_VERIFY(!dialog.isVisible());
        QVERIFY(DeveloperMode);
        QCOMPARE(mainWindow.refreshes, 1);
    }
};

QTEST_MAIN(AboutDlgTest)
#include "tst_aboutdlg.moc"
