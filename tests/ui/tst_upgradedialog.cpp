// The update prompt: confirmation shake, modes, the don't-remind choice, the test mark, painting, dragging.

#include "ModalHelper.h"
#include "UpgradeDialog.h"
#include "appglobals.h"
#include "myPushButton.h"

#include <QLabel>
#include <QPropertyAnimation>
#include <QSettings>
#include <QTextEdit>
#include <QTranslator>
#include <QtTest>

// Drives the update prompt with key and mouse events and checks what it shows, stores and returns
// in its three modes. A test calls setup() first, shows or activates the dialog where events or
// visibility matter, and reaches the child widgets through part(). State that outlives a dialog is
// the delicate part: the two settings records are emptied before each test, and the installed
// translator and ScaleFactor are put back after it. The metatype declaration lets the mode pass
// through QVariant, which the data columns and QFETCH need.
Q_DECLARE_METATYPE(UpdateDialogMode)

namespace {

// The third value is shown as the current version and the fourth as the new one, for firmware and
// model applications. The first two are equal, so an expected "DSP-X8" matches either. The hub
// mode takes its name and versions from elsewhere.
const UpdateSubject Subject{QStringLiteral("DSP-X8"), QStringLiteral("DSP-X8"), QStringLiteral("V1.0.3"),
                            QStringLiteral("V1.0.4")};

// QSettings cannot be copied, so the object has to be created in the return statement itself;
// returning a named local would not compile. Each call gives a temporary that lives until the end
// of the caller's expression and then writes its pending changes.
QSettings record(const QString &application)
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, SettingsOrganization, application);
}

// findChild gives null when the name is unknown or the widget is of another type than T. The
// assertion stops there in debug builds. The pointer belongs to the dialog and must not be used
// after it is gone.
template<typename T>
T *part(UpgradeDialog &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    Q_ASSERT(widget);
    return widget;
}

} // namespace

class UpgradeDialogTest : public QObject
{
    Q_OBJECT
    QTranslator english;

private slots:
    void initTestCase()
    {
        // Loaded once but not installed, so tests see the untranslated source texts unless they
        // install it themselves. It is a member because installing a translator does not hand over
        // ownership.
        QVERIFY(english.load(QStringLiteral(":/QT_English.qm")));
        // Differs from both versions in Subject, so a hub prompt showing the wrong source would be
        // noticed.
        LatestHubVersion = QStringLiteral("V9.9.9");
    }
    // A version declined in one test or data row would otherwise make the next dialog open with
    // its box already ticked.
    void init()
    {
        for (const char *application : {"upgrade_app", "upgrade_fireware"})
            record(QLatin1String(application)).clear();
    }
    // Done here and not at the end of a test, because a failing check leaves the test function
    // early. Removing a translator that was not installed does no harm.
    void cleanup()
    {
        QCoreApplication::removeTranslator(&english);
        ScaleFactor = 1.0f;
    }

    void firmwareNeedsConfirmation()
    {
        UpgradeDialog dialog;
        dialog.setup(Firmware, QStringLiteral("notes"), false, Subject);
        activate(&dialog);
        auto *confirm = part<myPushButton>(dialog, "QBtn_upgrade_sure");
        // Taken before the shake moves the tick box, to compare with its place afterwards.
        const QRect rest = confirm->geometry();

        auto *update = part<QPushButton>(dialog, "QBtn_upgrade");
        QSignalSpy clicked(update, &QPushButton::clicked);
        QTest::keyClick(&dialog, Qt::Key_Return); // a button shortcut clicks after a short animation
        QVERIFY(clicked.wait());
        QVERIFY(UpgradeDialog::shakeRunning());
        QVERIFY(dialog.isVisible());
        // The shake runs as a property animation that is a child of the dialog, so counting these
        // children counts the shakes.
        QCOMPARE(dialog.findChildren<QPropertyAnimation *>().size(), 1);
        // This second click falls into the running shake: the button reports it, but no further
        // animation may start.
        QTest::mouseClick(update, Qt::LeftButton);
        QCOMPARE(clicked.count(), 2);
        QCOMPARE(dialog.findChildren<QPropertyAnimation *>().size(), 1); // no second shake
        QVERIFY(dialog.isVisible());
        QTRY_VERIFY(!UpgradeDialog::shakeRunning());
        // Waited for separately, since the animation object may be deleted only after the shake is
        // reported as over.
        QTRY_COMPARE(dialog.findChildren<QPropertyAnimation *>().size(), 0);
        QCOMPARE(confirm->geometry(), rest);
        QVERIFY(!dialog.upgradeChosen());

        QTest::mouseClick(confirm, Qt::LeftButton);
        QVERIFY(confirm->isSelected());
        QTest::keyClick(&dialog, Qt::Key_Return);
        // The shortcut's click comes late, as above, so the result is polled instead of read at
        // once.
        QTRY_COMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.upgradeChosen());
    }

    // shakeRunning() is static and thus shared by all dialogs. If a dialog destroyed in mid-shake
    // left it set, the next one would take a shake to be running already and not start its own.
    void closingMidShakeClearsTheShake()
    {
        {
            UpgradeDialog dialog;
            dialog.setup(Firmware, QStringLiteral("notes"), false, Subject);
            activate(&dialog);
            QTest::mouseClick(part<QPushButton>(dialog, "QBtn_upgrade"), Qt::LeftButton);
            QVERIFY(UpgradeDialog::shakeRunning());
        }  // gone within the 300 ms of the shake
        QVERIFY(!UpgradeDialog::shakeRunning());

        UpgradeDialog next;
        next.setup(Firmware, QStringLiteral("notes"), false, Subject);
        activate(&next);
        QTest::mouseClick(part<QPushButton>(next, "QBtn_upgrade"), Qt::LeftButton);
        QCOMPARE(next.findChildren<QPropertyAnimation *>().size(), 1);  // the next dialog shakes again
    }

    void softwareModesAcceptAtOnce_data()
    {
        QTest::addColumn<UpdateDialogMode>("mode");
        QTest::newRow("hub") << HubSoftware;
        QTest::newRow("model application") << ModelApplication;
    }
    void softwareModesAcceptAtOnce()
    {
        QFETCH(UpdateDialogMode, mode);
        // Set before the dialog is built, so that both the constructor and setup() see the factor.
        ScaleFactor = 1.25f;
        UpgradeDialog dialog;
        dialog.setup(mode, QStringLiteral("<b>rich</b> notes"), false, Subject);
        // Sizes are whole pixels: 464 x 1.25 is exactly 580, but 385 x 1.25 = 481.25 and, for the
        // notes below, 150 x 1.25 = 187.5, which fit 481 and 187 with the fraction dropped.
        QCOMPARE(dialog.size(), QSize(580, 481));
        // isHidden() is asked because the dialog is not shown yet: isVisible() would be false for
        // every child, hidden or not.
        QVERIFY(part<myPushButton>(dialog, "QBtn_upgrade_sure")->isHidden());
        QVERIFY(part<QLabel>(dialog, "label_upgrade_danger")->isHidden());
        QCOMPARE(part<QTextEdit>(dialog, "textEdit")->height(), 187);
        // The notes are read as rich text: the tags are gone from the plain text.
        QCOMPARE(part<QTextEdit>(dialog, "textEdit")->toPlainText(), QStringLiteral("rich notes"));
        activate(&dialog);
        QTest::keyClick(&dialog, Qt::Key_Return);
        QTRY_COMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(dialog.upgradeChosen());
        QVERIFY(!UpgradeDialog::shakeRunning());
    }

    void texts_data()
    {
        QTest::addColumn<UpdateDialogMode>("mode");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("installed");
        QTest::newRow("firmware") << Firmware << "DSP-X8" << "New firmware version:V1.0.4"
                                  << "Current firmware version:V1.0.3";
        // The hub row ignores Subject: its name is fixed, the new version is LatestHubVersion and
        // the current one HubVersion.
        QTest::newRow("hub") << HubSoftware << "ZORIX" << "New software version:V9.9.9"
                             << QString("Current software version:" + HubVersion);
        QTest::newRow("model application") << ModelApplication << "DSP-X8" << "New software version:V1.0.4"
                                           << "Current software version:V1.0.3";
    }
    void texts()
    {
        QFETCH(UpdateDialogMode, mode);
        QFETCH(QString, subject);
        QFETCH(QString, offered);
        QFETCH(QString, installed);
        // Installed before the dialog exists, so texts set in its constructor are translated as
        // well.
        QCoreApplication::installTranslator(&english);
        UpgradeDialog dialog;
        dialog.setup(mode, QString(), false, Subject);
        // The window title is the same in all three modes, unlike the labels checked next.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Device firmware discovered"));
        QCOMPARE(part<QLabel>(dialog, "label_upgrademodel")->text(), subject);
        QCOMPARE(part<QLabel>(dialog, "label_tie")->text(), offered);
        QCOMPARE(part<QLabel>(dialog, "label_old_version")->text(), installed);
        QCOMPARE(part<QPushButton>(dialog, "QBtn_upgrade")->text(), QStringLiteral("Update"));
        QCOMPARE(part<QPushButton>(dialog, "QBtn_Cancel")->text(), QStringLiteral("Cancel"));
    }

    void declinedVersionStoredAtOnce_data()
    {
        QTest::addColumn<UpdateDialogMode>("mode");
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("offered");
        // Firmware has a record of its own; the hub and the model applications share the other and
        // are told apart by key.
        QTest::newRow("firmware") << Firmware << "upgrade_fireware" << "DSP-X8" << "V1.0.4";
        QTest::newRow("hub") << HubSoftware << "upgrade_app" << "ZORIX" << "V9.9.9";
        QTest::newRow("model application") << ModelApplication << "upgrade_app" << "DSP-X8" << "V1.0.4";
    }
    void declinedVersionStoredAtOnce()
    {
        QFETCH(UpdateDialogMode, mode);
        QFETCH(QString, application);
        QFETCH(QString, key);
        QFETCH(QString, offered);
        {
            UpgradeDialog dialog;
            dialog.setup(mode, QString(), false, Subject);
            auto *remind = part<myPushButton>(dialog, "QBtn_notupgrade");
            QVERIFY(!remind->isSelected());
            QTest::mouseClick(remind, Qt::LeftButton);
            QCOMPARE(record(application).value(key).toString(), offered); // before the dialog closes
            QTest::mouseClick(part<QPushButton>(dialog, "QBtn_Cancel"), Qt::LeftButton);
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            QVERIFY(!dialog.upgradeChosen());
        }
        // Read again after the dialog is destroyed, to see that neither Cancel nor closing takes
        // the choice back.
        QCOMPARE(record(application).value(key).toString(), offered);
        {
            UpgradeDialog dialog; // same version again: opens ticked; unticking removes the key at once
            dialog.setup(mode, QString(), false, Subject);
            auto *remind = part<myPushButton>(dialog, "QBtn_notupgrade");
            QVERIFY(remind->isSelected());
            QTest::mouseClick(remind, Qt::LeftButton);
            QVERIFY(!record(application).contains(key));
        }
        // The box is ticked only if the stored version equals the offered one. With V0.0.1 stored
        // and V1.0.4 or V9.9.9 offered it opens unticked, so a newer version is not silenced by an
        // old choice.
        record(application).setValue(key, QStringLiteral("V0.0.1"));
        UpgradeDialog other;
        other.setup(mode, QString(), false, Subject);
        QVERIFY(!part<myPushButton>(other, "QBtn_notupgrade")->isSelected());
    }

    void testMark_data()
    {
        QTest::addColumn<UpdateDialogMode>("mode");
        QTest::addColumn<bool>("mark");
        for (UpdateDialogMode mode : {Firmware, HubSoftware, ModelApplication}) {
            QTest::addRow("mode %d without mark", int(mode)) << mode << false;
            QTest::addRow("mode %d with mark", int(mode)) << mode << true;
        }
    }
    void testMark()
    {
        QFETCH(UpdateDialogMode, mode);
        QFETCH(bool, mark);
        UpgradeDialog dialog;
        dialog.setup(mode, QString(), mark, Subject);
        dialog.show();
        QLabel *label = part<QLabel>(dialog, "label_Debug");
        // A child counts as visible only when its window is shown, hence the show() above.
        QCOMPARE(label->isVisible(), mark);
        // The source text, as no translator is installed in this test; it is set whether or not
        // the mark is shown.
        QCOMPARE(label->text(), QStringLiteral("【测试版】"));
    }

    void paintsBackgroundAndDrags()
    {
        UpgradeDialog dialog;
        dialog.setup(HubSoftware, QString(), false);
        dialog.move(100, 100);
        dialog.show();
        const QImage image = dialog.grab().toImage();
        // A point in the middle, 20 pixels above the lower edge, must be fully opaque.
        QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 20).alpha(), 255);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // rounded corner of the frameless window

        const QPoint start = dialog.pos();
        QTest::mousePress(&dialog, Qt::LeftButton, {}, QPoint(200, 100));
        // Built by hand to state that the left button is held during the move. From the press at
        // (200, 100) to (230, 140) the pointer travels 30 right and 40 down, and the window has to
        // follow by just that.
        QMouseEvent move(QEvent::MouseMove, QPointF(230, 140), QPointF(dialog.mapToGlobal(QPoint(230, 140))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &move);
        QCOMPARE(dialog.pos(), start + QPoint(30, 40));
        QTest::mouseRelease(&dialog, Qt::LeftButton, {}, QPoint(230, 140));
        // The same kind of event with no button held: after the release the window must stay where
        // it is.
        QMouseEvent free(QEvent::MouseMove, QPointF(10, 10), QPointF(dialog.mapToGlobal(QPoint(10, 10))),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &free);
        QCOMPARE(dialog.pos(), start + QPoint(30, 40));
    }
};

QTEST_MAIN(UpgradeDialogTest)
#include "tst_upgradedialog.moc"
