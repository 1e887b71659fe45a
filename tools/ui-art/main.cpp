// ui-art: draws the hub's built-in images (buttons, check boxes, icons, dialog backgrounds, logo).
// Run it after changing a drawing and commit the PNG files it writes:
//   ui-art <hub image folder> [<desktop icon folder> [<updater image folder>]]
//
// Images a widget scales to its own size are drawn at twice their design size, so that they stay sharp
// at every scale factor; images shown at their natural size (tile backgrounds, the menu button and the
// style sheet's icon) are drawn at design size.

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QConicalGradient>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSvgGenerator>
#include <QTextStream>
#include <cmath>
#include <functional>

namespace {

// One palette for the whole product.
namespace Palette {
const QColor Deep(0x12, 0x15, 0x1a);
const QColor Base(0x18, 0x1c, 0x22);
const QColor Panel(0x21, 0x26, 0x2e);
const QColor PanelHigh(0x29, 0x2f, 0x39);
const QColor Line(0x34, 0x3c, 0x48);
const QColor Text(0xd6, 0xdb, 0xe1);
const QColor Muted(0x8a, 0x94, 0xa3);
const QColor Cyan(0x13, 0xf3, 0xfd);
const QColor CyanDeep(0x0f, 0xb8, 0xc9);
const QColor Amber(0xfd, 0xa4, 0x30);
const QColor Red(0xe5, 0x48, 0x4d);
} // namespace Palette

QColor withAlpha(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

using Drawing = std::function<void(QPainter &)>;

// Paints `draw` in design coordinates onto an image of `pixelSize`; the design area is stretched to fill it.
bool render(const QString &folder, const QString &name, QSize pixelSize, QSizeF designSize, const Drawing &draw)
{
    QImage image(pixelSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(pixelSize.width() / designSize.width(), pixelSize.height() / designSize.height());
    draw(painter);
    painter.end();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool saved = image.save(path, "PNG", 0);
    QTextStream(stdout) << (saved ? "wrote " : "FAILED ") << path << '\n';
    return saved;
}

QPen roundPen(const QColor &color, qreal width)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A sound-wave motif: a row of bars whose heights follow a soft envelope.
void drawWaveBars(QPainter &p, const QRectF &area, const QColor &color, int bars)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const qreal step = area.width() / bars;
    for (int i = 0; i < bars; ++i) {
        const qreal t = (i + 0.5) / bars;
        const qreal envelope = 0.25 + 0.75 * std::sin(t * 3.14159) * (0.6 + 0.4 * std::cos(i * 1.7));
        const qreal h = area.height() * qBound<qreal>(0.15, envelope, 1.0);
        p.drawRoundedRect(QRectF(area.left() + i * step + step * 0.25, area.center().y() - h / 2, step * 0.5, h),
                          step * 0.25, step * 0.25);
    }
}

void drawTile(QPainter &p, bool focus)
{
    const QRectF box(1, 1, 258, 94);
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, focus ? QColor(0x2c, 0x2a, 0x27) : Palette::PanelHigh);
    fill.setColorAt(1, focus ? QColor(0x22, 0x1f, 0x1c) : Palette::Panel);
    p.setPen(focus ? QPen(Palette::Amber, 2) : QPen(Palette::Line, 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 8, 8);
    // Accent bar on the left edge.
    p.setPen(Qt::NoPen);
    p.setBrush(focus ? Palette::Amber : withAlpha(Palette::CyanDeep, 150));
    p.drawRoundedRect(QRectF(8, 26, 4, 44), 2, 2);
    drawWaveBars(p, QRectF(196, 60, 52, 24), withAlpha(focus ? Palette::Amber : Palette::CyanDeep, 70), 9);
}

void drawMenu(QPainter &p, const QColor &color)
{
    p.setPen(roundPen(color, 2));
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(3, 4.5 + i * 4.5), QPointF(15, 4.5 + i * 4.5));
}

void drawClose(QPainter &p, bool focus)
{
    if (focus) {
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::Red);
        p.drawEllipse(QRectF(1, 1, 18, 18));
    }
    p.setPen(roundPen(focus ? QColor(Qt::white) : Palette::Muted, 1.8));
    p.drawLine(QPointF(6.5, 6.5), QPointF(13.5, 13.5));
    p.drawLine(QPointF(13.5, 6.5), QPointF(6.5, 13.5));
}

void drawCheck(QPainter &p, bool ticked)
{
    const QRectF box(2.5, 4, 16, 16);
    if (ticked) {
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::CyanDeep);
        p.drawRoundedRect(box, 3, 3);
        p.setPen(roundPen(Palette::Deep, 2.2));
        QPainterPath tick;
        tick.moveTo(6.3, 12.2);
        tick.lineTo(9.4, 15.2);
        tick.lineTo(15, 8.8);
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else {
        p.setPen(QPen(Palette::Muted, 1.4));
        p.setBrush(withAlpha(Palette::Deep, 120));
        p.drawRoundedRect(box.adjusted(0.7, 0.7, -0.7, -0.7), 3, 3);
    }
}

// Update dialog background in dialog coordinates (464 x 385).
void drawDialogBackground(QPainter &p, const QColor &accent, bool firmware)
{
    const QRectF frame(0.5, 0.5, 463, 384);
    QLinearGradient fill(0, 0, 0, 385);
    fill.setColorAt(0, QColor(0x1f, 0x24, 0x2c));
    fill.setColorAt(1, Palette::Deep);
    p.setPen(QPen(Palette::Line, 1));
    p.setBrush(fill);
    p.drawRoundedRect(frame, 10, 10);

    // Accent glow in the upper left corner, clipped to the frame.
    QPainterPath clip;
    clip.addRoundedRect(frame, 10, 10);
    p.save();
    p.setClipPath(clip);
    QRadialGradient glow(QPointF(40, 20), 260);
    glow.setColorAt(0, withAlpha(accent, 58));
    glow.setColorAt(1, withAlpha(accent, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawRect(frame);
    // Top accent line.
    QLinearGradient topLine(0, 0, 464, 0);
    topLine.setColorAt(0, withAlpha(accent, 0));
    topLine.setColorAt(0.3, accent);
    topLine.setColorAt(0.7, accent);
    topLine.setColorAt(1, withAlpha(accent, 0));
    p.setBrush(topLine);
    p.drawRect(QRectF(0, 0, 464, 2));
    p.restore();

    // Motif at the upper right: a chip for firmware, a download arrow for software.
    const QColor motif = withAlpha(accent, 46);
    p.setPen(roundPen(motif, 3));
    p.setBrush(Qt::NoBrush);
    if (firmware) {
        const QRectF chip(356, 36, 56, 56);
        p.drawRoundedRect(chip, 6, 6);
        p.drawRoundedRect(chip.adjusted(14, 14, -14, -14), 3, 3);
        for (int i = 0; i < 4; ++i) {
            const qreal o = 10 + i * 12;
            p.drawLine(QPointF(chip.left() + o, chip.top() - 9), QPointF(chip.left() + o, chip.top()));
            p.drawLine(QPointF(chip.left() + o, chip.bottom()), QPointF(chip.left() + o, chip.bottom() + 9));
            p.drawLine(QPointF(chip.left() - 9, chip.top() + o), QPointF(chip.left(), chip.top() + o));
            p.drawLine(QPointF(chip.right(), chip.top() + o), QPointF(chip.right() + 9, chip.top() + o));
        }
    } else {
        p.drawEllipse(QPointF(384, 64), 34, 34);
        p.drawLine(QPointF(384, 44), QPointF(384, 80));
        p.drawLine(QPointF(370, 67), QPointF(384, 81));
        p.drawLine(QPointF(398, 67), QPointF(384, 81));
    }

    // Dividers: under the installed version and above the confirmation area.
    QLinearGradient divider(20, 0, 444, 0);
    divider.setColorAt(0, withAlpha(Palette::Line, 0));
    divider.setColorAt(0.15, Palette::Line);
    divider.setColorAt(0.85, Palette::Line);
    divider.setColorAt(1, withAlpha(Palette::Line, 0));
    p.setPen(QPen(QBrush(divider), 1));
    p.drawLine(QPointF(20, 104.5), QPointF(444, 104.5));
    p.drawLine(QPointF(20, 278.5), QPointF(444, 278.5));
}

// gradientStrokes false draws the ring and the Z in plain colours (SVG output has no gradient pens).
void drawLogo(QPainter &p, bool gradientStrokes = true)
{
    // Design 80 x 60: a ring holding a Z made of one sound-wave stroke, with sound arcs at both sides.
    const QPointF centre(40, 30);
    QLinearGradient ring(QPointF(14, 4), QPointF(66, 56));
    ring.setColorAt(0, Palette::Cyan);
    ring.setColorAt(1, Palette::CyanDeep);
    p.setPen(gradientStrokes ? QPen(QBrush(ring), 3) : QPen(Palette::Cyan, 3));
    p.setBrush(withAlpha(Palette::Deep, 200));
    p.drawEllipse(centre, 25, 25);

    QLinearGradient stroke(QPointF(28, 18), QPointF(52, 42));
    stroke.setColorAt(0, Qt::white);
    stroke.setColorAt(1, Palette::Cyan);
    p.setPen(roundPen(QColor(), 4.2));
    QPen zPen = roundPen(Qt::white, 4.2);
    if (gradientStrokes)
        zPen.setBrush(QBrush(stroke));
    p.setPen(zPen);
    QPainterPath z;
    z.moveTo(29, 19);
    z.lineTo(51, 19);
    z.lineTo(29, 41);
    z.lineTo(51, 41);
    p.drawPath(z);

    p.setBrush(Qt::NoBrush);
    p.setPen(roundPen(withAlpha(Palette::Amber, 230), 2.2));
    p.drawArc(QRectF(6, 16, 20, 28), 120 * 16, 120 * 16);
    p.drawArc(QRectF(54, 16, 20, 28), -60 * 16, 120 * 16);
    p.setPen(roundPen(withAlpha(Palette::Amber, 120), 2.2));
    p.drawArc(QRectF(1, 10, 26, 40), 125 * 16, 110 * 16);
    p.drawArc(QRectF(53, 10, 26, 40), -55 * 16, 110 * 16);
}

// The application icon of the desktop menu, design 64 x 64: the logo on a rounded dark plate.
void drawAppIcon(QPainter &p)
{
    QLinearGradient plate(QPointF(0, 0), QPointF(0, 64));
    plate.setColorAt(0, Palette::PanelHigh);
    plate.setColorAt(1, Palette::Deep);
    p.setPen(QPen(Palette::Line, 1));
    p.setBrush(plate);
    p.drawRoundedRect(QRectF(2.5, 2.5, 59, 59), 13, 13);
    p.save();
    p.translate(4, 11);
    p.scale(0.7, 0.7);
    drawLogo(p, false);
    p.restore();
}

// Message box icons, design 48 x 48.
void drawDisc(QPainter &p, const QColor &color)
{
    QRadialGradient fill(QPointF(18, 14), 40);
    fill.setColorAt(0, color.lighter(118));
    fill.setColorAt(1, color);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(3, 3, 42, 42));
}

void drawInfo(QPainter &p)
{
    drawDisc(p, Palette::CyanDeep);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(24, 14.5), 3, 3);
    p.drawRoundedRect(QRectF(21.5, 20.5, 5, 16), 2.5, 2.5);
}

void drawError(QPainter &p)
{
    drawDisc(p, Palette::Red);
    p.setPen(roundPen(Qt::white, 4.6));
    p.drawLine(QPointF(17, 17), QPointF(31, 31));
    p.drawLine(QPointF(31, 17), QPointF(17, 31));
}

void drawWarning(QPainter &p)
{
    QPainterPath triangle;
    triangle.moveTo(24, 5);
    triangle.lineTo(45, 42);
    triangle.lineTo(3, 42);
    triangle.closeSubpath();
    QLinearGradient fill(0, 5, 0, 42);
    fill.setColorAt(0, Palette::Amber.lighter(112));
    fill.setColorAt(1, Palette::Amber);
    p.setPen(QPen(QBrush(fill), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fill);
    p.drawPath(triangle);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::Deep);
    p.drawRoundedRect(QRectF(21.7, 16, 4.6, 14), 2.3, 2.3);
    p.drawEllipse(QPointF(24, 35.5), 2.6, 2.6);
}

void drawUpgradeIcon(QPainter &p)
{
    // Design 20 x 20, shown at natural size next to the offered version.
    const QColor red(0xff, 0x5a, 0x5f);
    p.setPen(Qt::NoPen);
    p.setBrush(red);
    p.drawEllipse(QRectF(1, 1, 18, 18));
    p.setPen(roundPen(Qt::white, 2));
    p.drawLine(QPointF(10, 14.5), QPointF(10, 5.5));
    p.drawLine(QPointF(6, 9.5), QPointF(10, 5.5));
    p.drawLine(QPointF(14, 9.5), QPointF(10, 5.5));
}

// The updater's progress ring: the empty track, or the filled ring the progress wedge cuts out of.
void drawProgressRing(QPainter &p, bool filled)
{
    const QRectF square(0, 0, 232, 232);
    const QPointF centre = square.center();
    QPainterPath ring;
    ring.addEllipse(centre, 112, 112);
    ring.addEllipse(centre, 92, 92);
    if (filled) {
        QConicalGradient sweep(centre, 90);
        sweep.setColorAt(0.0, Palette::Amber);
        sweep.setColorAt(0.5, QColor(0xf2, 0x4f, 0x00));
        sweep.setColorAt(1.0, Palette::Amber);
        p.fillPath(ring, sweep);
        return;
    }
    p.fillPath(ring, Palette::Panel);
    p.setPen(QPen(Palette::Line, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(ring);
}

// The same drawing as a scalable SVG file.
bool renderSvg(const QString &folder, const QString &name, QSize designSize, const Drawing &draw)
{
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".svg");
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(designSize);
    svg.setViewBox(QRect(QPoint(0, 0), designSize));
    svg.setTitle(name);
    QPainter painter(&svg);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    const bool saved = painter.end();
    QTextStream(stdout) << (saved ? "wrote " : "FAILED ") << path << '\n';
    return saved;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2 || argc > 4) {
        QTextStream(stderr) << "usage: ui-art <output folder> [<desktop icon folder> [<updater image folder>]]\n";
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    bool ok = true;
    const auto natural = [&](const char *name, QSize size, const Drawing &draw) {
        ok = render(folder, QLatin1String(name), size, size, draw) && ok;
    };
    const auto doubled = [&](const char *name, QSize design, const Drawing &draw) {
        ok = render(folder, QLatin1String(name), design * 2, design, draw) && ok;
    };

    natural("BTN_Normal", QSize(260, 96), [](QPainter &p) { drawTile(p, false); });
    natural("BTN_Focus", QSize(260, 96), [](QPainter &p) { drawTile(p, true); });
    natural("menu_normal", QSize(88, 18), [](QPainter &p) { drawMenu(p, Palette::Text); });
    natural("menu_hover", QSize(88, 18), [](QPainter &p) { drawMenu(p, Palette::Cyan); });
    natural("upgrade_ico", QSize(20, 20), drawUpgradeIcon);
    doubled("Main_Close_Normal", QSize(20, 20), [](QPainter &p) { drawClose(p, false); });
    doubled("Main_Close_Focus", QSize(20, 20), [](QPainter &p) { drawClose(p, true); });
    doubled("Check_normal", QSize(21, 23), [](QPainter &p) { drawCheck(p, false); });
    doubled("check_sel", QSize(21, 23), [](QPainter &p) { drawCheck(p, true); });
    doubled("About_logo", QSize(80, 60), [](QPainter &p) { drawLogo(p); });
    doubled("Info_ico", QSize(48, 48), drawInfo);
    doubled("Error_ico", QSize(48, 48), drawError);
    doubled("Warn_ico", QSize(48, 48), drawWarning);
    // The update dialog stretches its 446 x 408 background over 464 x 385: draw in dialog coordinates.
    ok = render(folder, QStringLiteral("Fireware_BK"), QSize(892, 816), QSizeF(464, 385),
                [](QPainter &p) { drawDialogBackground(p, Palette::Amber, true); }) && ok;
    ok = render(folder, QStringLiteral("Software_BK"), QSize(892, 816), QSizeF(464, 385),
                [](QPainter &p) { drawDialogBackground(p, Palette::CyanDeep, false); }) && ok;

    // Desktop icons in the layout of the hicolor theme: <size>/apps/<id>.png and scalable/apps/<id>.svg.
    if (argc >= 3) {
        const QString icons = QString::fromLocal8Bit(argv[2]);
        const QString id = QStringLiteral(ZORIX_DESKTOP_ID);
        for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
            const QString sizeFolder = icons + QStringLiteral("/%1x%1/apps").arg(size);
            QDir().mkpath(sizeFolder);
            ok = render(sizeFolder, id, QSize(size, size), QSizeF(64, 64), drawAppIcon) && ok;
        }
        const QString scalable = icons + QStringLiteral("/scalable/apps");
        QDir().mkpath(scalable);
        ok = renderSvg(scalable, id, QSize(64, 64), drawAppIcon) && ok;
    }
    // The updater's progress ring.
    if (argc == 4) {
        const QString updaterFolder = QString::fromLocal8Bit(argv[3]);
        QDir().mkpath(updaterFolder);
        ok = render(updaterFolder, QStringLiteral("progress_back"), QSize(232, 232), QSizeF(232, 232),
                    [](QPainter &p) { drawProgressRing(p, false); }) && ok;
        ok = render(updaterFolder, QStringLiteral("progress_front"), QSize(232, 232), QSizeF(232, 232),
                    [](QPainter &p) { drawProgressRing(p, true); }) && ok;
    }
    return ok ? 0 : 1;
}
