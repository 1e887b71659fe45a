// The hub's message box: button sets, kinds, keys, time-out, scaling and centring.

#include "ModalHelper.h"
#include "QMsgBox.h"
#include "appglobals.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>
#include <memory>

class MsgBoxTest : public QObject
{
    Q_OBJECT
    QTranslator english;

private slots:
    void initTestCase()
    {
        QVERIFY(english.load(QStringLiteral(":/QT_English.qm")));
        QCoreApplication::installTranslator(&english);
    }
    void cleanup()
    {
        stopWatchingModals();
        ScaleFactor = 1.0f;
    }

    void setSevenClosesItselfAfterTimeout()
    {
        auto buttonsShown = std::make_shared<int>(-1);
        whenModalShows<QMsgBox>([buttonsShown](QMsgBox *box) {
            *buttonsShown = 0;
            for (QPushButton *button : box->findChildren<QPushButton *>())
                *buttonsShown += button->isVisible() ? 1 : 0;
        });
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(showMsgBox(QStringLiteral("closing soon"), 400, 300, 2, 7, 2000), 0);
        QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(*buttonsShown, 0);
    }

    void result_data()
    {
        QTest::addColumn<int>("buttonSet");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("clickButton");
        QTest::addColumn<int>("expected");
        QTest::newRow("Return accepts") << 0 << int(Qt::Key_Return) << int(Qt::NoModifier) << QString() << 1;
        QTest::newRow("keypad Enter accepts") << 0 << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << QString() << 1;
        QTest::newRow("Escape rejects") << 1 << int(Qt::Key_Escape) << int(Qt::NoModifier) << QString() << 0;
        QTest::newRow("cancel rejects") << 1 << 0 << 0 << QStringLiteral("QB_cancel") << 0;
        QTest::newRow("skip closes") << 3 << 0 << 0 << QStringLiteral("QB_skip") << 0;
        QTest::newRow("next accepts") << 4 << 0 << 0 << QStringLiteral("QB_next") << 1;
    }
    void result()
    {
        QFETCH(int, buttonSet);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, clickButton);
        QFETCH(int, expected);
        whenModalShows<QMsgBox>([=](QMsgBox *box) {
            activate(box);
            if (clickButton.isEmpty())
                QTest::keyClick(box, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
            else
                QTest::mouseClick(box->findChild<QPushButton *>(clickButton), Qt::LeftButton);
        });
        QCOMPARE(showMsgBox(QStringLiteral("question"), 400, 300, 2, buttonSet, 0), expected);
    }

    void scaledAndCentred()
    {
        ScaleFactor = 1.5f;
        QMsgBox box(nullptr, QStringLiteral("text"), 960, 540, 2, 1, 0);
        QCOMPARE(box.size(), QSize(588, 315));
        QCOMPARE(box.pos(), QPoint(666, 383));
        QCOMPARE(box.findChild<QPushButton *>(QStringLiteral("QB_next"))->size(), QSize(135, 45));
        QCOMPARE(box.findChild<QLabel *>(QStringLiteral("QMSG_content"))->geometry(), QRect(135, 45, 436, 121));
    }

    void kinds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("hasIcon");
        QTest::newRow("2 prompt") << 2 << "prompt" << true;
        QTest::newRow("3 error") << 3 << "Error" << true;
        QTest::newRow("4 firmware failed") << 4 << "Firmware update failed" << false;
        QTest::newRow("5 firmware done") << 5 << "Firmware update successful" << false;
        QTest::newRow("6 USB gone") << 6 << "USB connection disconnected" << false;
        QTest::newRow("7 connection") << 7 << "Connection failure" << false;
        QTest::newRow("0 warning") << 0 << "Warning" << true;
        QTest::newRow("9 warning") << 9 << "Warning" << true;
    }
    void kinds()
    {
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(bool, hasIcon);
        QMsgBox box(nullptr, QStringLiteral("text"), 400, 300, kind, 0, 0);
        QCOMPARE(box.windowTitle(), title);
        const QLabel *icon = box.findChild<QLabel *>(QStringLiteral("QMsg_ICON"));
        QCOMPARE(!icon->pixmap(Qt::ReturnByValue).isNull(), hasIcon);
        QVERIFY(box.findChild<QLabel *>(QStringLiteral("QWidget_Title_Label"))->isHidden());
    }

    void buttonSets_data()
    {
        // "-" = hidden
        QTest::addColumn<int>("set");
        QTest::addColumn<QStringList>("captions"); // skip, cancel, next
        QTest::newRow("0") << 0 << QStringList{"-", "-", "Yes"};
        QTest::newRow("1") << 1 << QStringList{"-", "Cancel", "Yes"};
        QTest::newRow("3") << 3 << QStringList{"Ignore", "Cancel", "Yes"};
        QTest::newRow("4") << 4 << QStringList{"-", "No", "Yes"};
        QTest::newRow("6") << 6 << QStringList{"Exit", "-", "-"};
        QTest::newRow("7") << 7 << QStringList{"-", "-", "-"};
        QTest::newRow("other") << 2 << QStringList{"", "", ""};
    }
    void buttonSets()
    {
        QFETCH(int, set);
        QFETCH(QStringList, captions);
        QMsgBox box(nullptr, QStringLiteral("text"), 400, 300, 2, set, 0);
        const char *names[] = {"QB_skip", "QB_cancel", "QB_next"};
        for (int i = 0; i < 3; ++i) {
            const QPushButton *button = box.findChild<QPushButton *>(QLatin1String(names[i]));
            QCOMPARE(button->isHidden() ? QStringLiteral("-") : button->text(), captions.at(i));
        }
    }
};

QTEST_MAIN(MsgBoxTest)
#include "tst_msgbox.moc"
