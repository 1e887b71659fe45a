// Every text of the common dialogs fits its widget in Chinese, English and Japanese at the scale
// factors 1.0, the demo's and 1.5: no one-line text wider than its widget, no word-wrapped label
// needing more lines than it has room for; the firmware prompt's warning makes room for its lines.

#include "Gallery.h"
#include "UpgradeDialog.h"
#include "appglobals.h"
#include "startup.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QtTest>
#include <memory>

class TextFitTest : public QObject
{
    Q_OBJECT
    QString sheet;

private slots:
    void initTestCase()
    {
        // The check measures the hub's own fonts; another family would measure other texts.
        QVERIFY2(QFontDatabase().families().contains(QStringLiteral("Noto Sans CJK SC")),
                 "the Noto CJK fonts are missing (scripts/setup installs them)");
        sheet = Startup::readStyleSheet(QStringLiteral(":/Images/MainStyle.qss"));
        QVERIFY(!sheet.isEmpty());
        LatestHubVersion = QStringLiteral("V9.1.0");
    }
    void cleanupTestCase()
    {
        qApp->setStyleSheet(QString());
        ScaleFactor = 1.0f;
    }

    void wrappedLabelTooShortIsClipped()
    {
        QWidget window;
        auto *label = new QLabel(QStringLiteral("one two three four five six seven eight nine ten"), &window);
        label->setObjectName(QStringLiteral("label"));
        label->setWordWrap(true);
        label->setGeometry(0, 0, label->fontMetrics().horizontalAdvance(QStringLiteral("one two three")),
                           label->fontMetrics().height());
        window.show();
        const QStringList clipped = Gallery::clippedTexts(&window);
        QCOMPARE(clipped.size(), 1);
        QVERIFY(clipped.first().startsWith(QStringLiteral("label (height ")));
        label->setFixedHeight(label->heightForWidth(label->width()));
        QCOMPARE(Gallery::clippedTexts(&window), QStringList());
    }

    // The firmware prompt's data-loss warning sits right above the buttons: a text needing more than the
    // design's lines grows it upwards, with its tick box, and keeps the design geometry otherwise.
    void firmwareWarningGrowsUpwards_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<float>("factor");
        QTest::addColumn<bool>("grows");
        QTest::newRow("Chinese at 1.0: design geometry") << 0 << 1.0f << false;
        QTest::newRow("Japanese at the demo's factor: three lines") << 2 << Gallery::demoScaleFactor() << true;
        QTest::newRow("English at the demo's factor: three lines") << 1 << Gallery::demoScaleFactor() << true;
    }
    void firmwareWarningGrowsUpwards()
    {
        QFETCH(int, language);
        QFETCH(float, factor);
        QFETCH(bool, grows);
        Gallery::apply(*qApp, sheet, Gallery::languages().at(language), factor);
        UpgradeDialog dialog;
        dialog.setup(Firmware, QStringLiteral("notes"), false);
        dialog.show();
        const auto *warning = dialog.findChild<QLabel *>(QStringLiteral("label_upgrade_danger"));
        const auto *tick = dialog.findChild<QWidget *>(QStringLiteral("QBtn_upgrade_sure"));
        const auto *notes = dialog.findChild<QWidget *>(QStringLiteral("textEdit"));
        const auto *update = dialog.findChild<QWidget *>(QStringLiteral("QBtn_upgrade"));
        const auto px = [factor](int design) { return int(design * factor); };

        QVERIFY(warning->height() >= warning->heightForWidth(warning->width()));
        QCOMPARE(warning->geometry().bottom(), px(287) + px(50) - 1);
        QVERIFY(warning->geometry().bottom() < update->y());
        QCOMPARE(warning->y() < px(287), grows);
        QCOMPARE(tick->y(), warning->y());
        QVERIFY(notes->geometry().bottom() < warning->y());
        QCOMPARE(notes->height(), px(100));
    }

    void everyTextFits_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<float>("factor");
        QTest::addColumn<int>("dialog");
        const QList<Gallery::Language> languages = Gallery::languages();
        const QList<Gallery::Dialog> dialogs = Gallery::dialogs();
        for (int l = 0; l < languages.size(); ++l) {
            for (const float factor : Gallery::defaultFactors()) {
                for (int d = 0; d < dialogs.size(); ++d) {
                    QTest::addRow("%s %s %s", languages.at(l).code, qPrintable(Gallery::factorName(factor)),
                                  qPrintable(dialogs.at(d).name))
                        << l << factor << d;
                }
            }
        }
    }
    void everyTextFits()
    {
        QFETCH(int, language);
        QFETCH(float, factor);
        QFETCH(int, dialog);
        Gallery::apply(*qApp, sheet, Gallery::languages().at(language), factor);
        std::unique_ptr<QWidget> widget(Gallery::dialogs().at(dialog).build());
        widget->show();
        const QStringList clipped = Gallery::clippedTexts(widget.get());
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral(", "))));
    }
};

QTEST_MAIN(TextFitTest)
#include "tst_textfit.moc"
