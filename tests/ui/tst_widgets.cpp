// The image button and the line label: looks, sizes, badge, signals and line layout.

#include "CustomLabel.h"
#include "appglobals.h"
#include "myPushButton.h"

#include <QEnterEvent>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Paints the button and the label into images with grab() and judges them by their pixels, while
// the signal and size checks ask the objects directly. solidImage() writes one-colour pictures
// that serve as the button's looks, so the colour of a single pixel tells which look was drawn.
// inkWidth() and containsColor() then examine the text painted over it, and hover() stands in for
// the mouse pointer. This works only as long as these look colours differ from each other and from
// the text colours in use.
const QColor NormalLook(200, 0, 0);
const QColor HoverLook(0, 160, 0);
const QColor PressedLook(0, 0, 200);

// Returns the path of the written PNG, a lossless format, so colours can be compared exactly
// later. Using a name again in the same folder overwrites the file. The default width of 200 is
// what the badge coordinates below are based on.
QString solidImage(const QTemporaryDir &dir, const QString &name, const QColor &color, QSize size = QSize(200, 60))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    image.save(path);
    return path;
}

// Horizontal extent of the pixels that differ from `background`, or -1 when there are none.
int inkWidth(const QImage &image, const QColor &background)
{
    // Start values beyond both ends, so the first differing pixel sets left and right, and right
    // stays -1 if there is none.
    int left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != background) {
                left = qMin(left, x);
                right = qMax(right, x);
            }
    // Both end columns count: ink from column 3 to column 7 is 7 - 3 + 1 = 5 wide.
    return right < 0 ? -1 : right - left + 1;
}

// Needs an exact match, so the blended pixels at the edge of a letter do not count; at least one
// pixel must have the full colour.
bool containsColor(const QImage &image, const QColor &color)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == color)
                return true;
    return false;
}

// sendEvent delivers at once, so the result can be checked right after the call. The window
// position equals the local one, as the buttons here are windows of their own.
void hover(QWidget *widget)
{
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), widget->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(widget, &enter);
}

} // namespace

class WidgetsTest : public QObject
{
    Q_OBJECT
    QTemporaryDir images;

private slots:
    void cleanup() { ScaleFactor = 1.0f; }

    void withoutPixmapsOnlyTheWindowColour()
    {
        myPushButton button;
        button.setFixedSize(120, 40);
        button.setText(QStringLiteral("own text"));
        button.setTexts(QStringLiteral("main"), QStringLiteral("second"));
        QPalette palette = button.palette();
        palette.setColor(QPalette::Window, QColor(0x33, 0x66, 0x99));
        button.setPalette(palette);
        const QImage image = button.grab().toImage();
        // Neither the button's own text nor the two given texts may leave a trace: without pixmaps
        // each pixel has the window colour.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                QCOMPARE(image.pixelColor(x, y), QColor(0x33, 0x66, 0x99));
    }

    void looks_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<QColor>("pixmapColor");
        QTest::addColumn<QColor>("textColor");
        QTest::addColumn<bool>("secondText");
        QTest::newRow("normal") << false << false << NormalLook << QColor(Qt::white) << false;
        QTest::newRow("hovered") << false << true << HoverLook << QColor(Qt::yellow) << false;
        // Selection decides the pixmap and the text, and hovering then changes only the text
        // colour: both selected rows expect PressedLook and the second text.
        QTest::newRow("selected") << true << false << PressedLook << QColor(Qt::magenta) << true;
        QTest::newRow("selected and hovered") << true << true << PressedLook << QColor(Qt::cyan) << true;
    }
    void looks()
    {
        QFETCH(bool, selected);
        QFETCH(bool, hovered);
        QFETCH(QColor, pixmapColor);
        QFETCH(QColor, textColor);
        QFETCH(bool, secondText);
        myPushButton button;
        button.setPixmaps(solidImage(images, "n", NormalLook), solidImage(images, "h", HoverLook),
                          solidImage(images, "p", PressedLook));
        button.setTextColors(Qt::white, Qt::yellow, Qt::magenta, Qt::cyan);
        // One narrow letter against six wide ones, so the width of the ink shows which of the two
        // texts was painted.
        button.setTexts(QStringLiteral("I"), QStringLiteral("WWWWWW"));
        button.setFontPixelSize(30);
        // The second argument is false to change the state without emitting mouseEntered.
        button.setSelected(selected, false);
        if (hovered)
            hover(&button);
        QCOMPARE(button.isHovered(), hovered);

        const QImage image = button.grab().toImage();
        // A corner pixel, away from the text in the middle, shows the bare look.
        QCOMPARE(image.pixelColor(1, 1), pixmapColor);
        QVERIFY(containsColor(image, textColor));
        const int ink = inkWidth(image, pixmapColor);
        // At 30 pixels font size a single "I" stays below 30 pixels and six "W" go beyond 60; the
        // gap between leaves room for different fonts.
        QVERIFY2(secondText ? ink > 60 : ink < 30, qPrintable(QString::number(ink)));
    }

    void sizeFollowsPixmapOrScaledSize()
    {
        const QString path = solidImage(images, "big", NormalLook, QSize(100, 40));
        myPushButton natural;
        natural.setPixmaps(path, path, path);
        // With no scaled size set, the button takes the size of its pixmap.
        QCOMPARE(natural.size(), QSize(100, 40));
        myPushButton scaled;
        scaled.setScaledSize(50, 30);
        scaled.setPixmaps(path, path, path);
        QCOMPARE(scaled.size(), QSize(50, 30));
        const QImage image = scaled.grab().toImage();
        // The smaller ratio counts: 50/100 = 0.5 against 30/40 = 0.75, so 100 x 40 becomes 50 x
        // 20.
        QCOMPARE(image.pixelColor(49, 10), NormalLook); // scaled to 50 x 20, aspect kept
        // Row 25 lies below the 20 rows of the picture, which sits at the top of the 30 pixel high
        // button.
        QVERIFY(image.pixelColor(10, 25) != NormalLook);

        // The size may also come after the looks (the menu button's order): they are scaled all the same.
        myPushButton later;
        later.setPixmaps(path, path, path);
        later.setScaledSize(50, 30);
        QCOMPARE(later.size(), QSize(50, 30));
        // The look keeps its aspect and so differs from the button's own 50 x 30.
        QCOMPARE(later.lookSize(), QSize(50, 20));
    }

    void disabledButtonDimsItsBadgeToo()
    {
        myPushButton button;
        const QString blue = solidImage(images, "blue", PressedLook);
        button.setPixmaps(blue, blue, blue);
        button.showBadge(5);
        button.setEnabled(false);
        const QColor badge = button.grab().toImage().pixelColor(170, 14);
        // A badge at full strength has green and blue below 60, as the next test demands; one of
        // them above 60 shows that the red was blended.
        QVERIFY2(badge.green() > 60 || badge.blue() > 60, qPrintable(badge.name()));  // not the full red
    }

    void badgeAtRightEdge()
    {
        myPushButton button;
        const QString blue = solidImage(images, "blue", PressedLook);
        button.setPixmaps(blue, blue, blue);
        button.showBadge(5);
        const QImage image = button.grab().toImage();
        // Allows some tolerance instead of one exact red, since only the kind of colour matters
        // here.
        const auto red = [&](int x, int y) {
            const QColor c = image.pixelColor(x, y);
            return c.red() > 200 && c.green() < 60 && c.blue() < 60;
        };
        // A pill 40 x 18 over x 160..199, y 5..22 (radius 9: round ends, straight top and bottom).
        QVERIFY(red(161, 14));
        // The button is 200 wide, so the 40 pixel pill starts at 160. Row 14 is about its middle,
        // where the round end reaches furthest out; 159 is already outside.
        QCOMPARE(image.pixelColor(159, 14), PressedLook);
        QVERIFY(red(198, 14));
        // Column 170 lies past the round end, which covers 160 to 168, so the straight top edge
        // can be checked at row 5 and the bottom at 5 + 18 - 1 = 22.
        QVERIFY(red(170, 5));
        QCOMPARE(image.pixelColor(170, 4), PressedLook);
        QVERIFY(red(170, 22));
        QCOMPARE(image.pixelColor(170, 23), PressedLook);
        QCOMPARE(image.pixelColor(155, 14), PressedLook);
        QVERIFY(containsColor(image, Qt::white)); // the "Beta" text
    }

    void becomesTransparentAfter200ms()
    {
        myPushButton button;
        QVERIFY(button.styleSheet().isEmpty());
        // The sheet is set by a timer, which needs a running event loop. QTRY_COMPARE runs it and
        // polls until the text matches, character for character.
        QTRY_COMPARE(button.styleSheet(), QStringLiteral("QPushButton{background:transparent;}"));
    }

    void signalsAndSelection()
    {
        myPushButton button;
        button.resize(80, 30);
        QSignalSpy entered(&button, &myPushButton::mouseEntered);
        QSignalSpy left(&button, &myPushButton::mouseLeaved);
        QSignalSpy right(&button, &myPushButton::rightButtonClicked);
        QSignalSpy doubled(&button, &myPushButton::doubleClicked);

        QTest::mouseClick(&button, Qt::RightButton, {}, QPoint(7, 9));
        QCOMPARE(right.count(), 1);
        // The signal carries the position in screen coordinates, not in those of the button.
        QCOMPARE(right.at(0).at(0).toPoint(), button.mapToGlobal(QPoint(7, 9)));
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(7, 9));
        QCOMPARE(right.count(), 1);
        QTest::mouseDClick(&button, Qt::LeftButton, {}, QPoint(7, 9));
        QCOMPARE(doubled.count(), 1);

        // Without this the checked state could not follow the selection, because a button that is
        // not checkable ignores setChecked.
        button.setCheckable(true);
        // With true as second argument selecting also emits mouseEntered, once; the call with
        // false below leaves the count at 1.
        button.setSelected(true, true);
        QVERIFY(button.isSelected());
        QVERIFY(button.isChecked());
        QCOMPARE(entered.count(), 1);
        button.setSelected(false, false);
        QVERIFY(!button.isChecked());
        QCOMPARE(entered.count(), 1);

        button.setEnabled(false);
        hover(&button);
        QVERIFY(!button.isHovered());
        // A disabled button does not become hovered but still reports the pointer: the count goes
        // from 1 to 2, and leaving is reported too.
        QCOMPARE(entered.count(), 2);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&button, &leave);
        QCOMPARE(left.count(), 1);
    }

    void customLabelKeepsEmptyLines()
    {
        CustomLabel label;
        label.resize(200, 160);
        QFont font = label.font();
        font.setPixelSize(16);
        label.setFont(font);
        label.linesText = QStringLiteral("AB\n\nCD");
        QCOMPARE(label.lineSpacing, 20);
        const QImage image = label.grab().toImage();
        // Taken from the bottom right corner, which the short lines do not reach.
        const QColor background = image.pixelColor(199, 159);
        QList<int> bandTops;
        bool inBand = false;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            for (int x = 0; x < image.width() && !ink; ++x)
                ink = image.pixelColor(x, y) != background;
            // A band starts at a row with ink that follows one without, so each painted line adds
            // its top row once. Capitals suit this, having no dots or gaps that would split a line
            // into two bands.
            if (ink && !inBand)
                bandTops << y;
            inBand = ink;
        }
        QCOMPARE(bandTops.size(), 2); // the middle line is empty
        const int pitch = QFontMetrics(font).height() + 20;
        // The empty line keeps its place, so the tops lie two line pitches apart: with a font
        // height of 23 the pitch is 43 and the distance 86. Two pixels are allowed because "A" and
        // "C" need not start at the same height.
        QVERIFY2(qAbs(bandTops.at(1) - bandTops.at(0) - 2 * pitch) <= 2,
                 qPrintable(QStringLiteral("%1 %2").arg(bandTops.at(1) - bandTops.at(0)).arg(pitch)));
    }
};

QTEST_MAIN(WidgetsTest)
#include "tst_widgets.moc"
