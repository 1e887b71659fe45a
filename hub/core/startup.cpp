/*
 * Prepares the scale of the user interface. The scale factor comes from the screen's DPI and free
 * area, and the style sheet text is then rewritten so that its pixel sizes follow that factor. The
 * functions keep no state between calls apart from one compiled pattern.
 */
#include "startup.h"

#include "appglobals.h"

#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>

namespace Startup {

float computeScaleFactor(double logicalDpi, const QSize &availableSize)
{
    // At 96 DPI on a 1024 x 768 area the factor starts at 1.0; 1058 does not fit into 1024, so one
    // step gives 0.95, where about 1005 x 657 fits.
    float factor = float(logicalDpi / 96.0);
    const int width = availableSize.width();
    const int height = availableSize.height();
    // A screen too small for any positive factor would loop for ever; stop at the last positive step.
    while ((DesignWidth * factor >= width || DesignHeight * factor >= height) && factor - 0.05f > 0.0f)
        factor = factor - 0.05f;
    return factor;
}

int chooseReferenceScreen(int savedIndex, const QList<QScreen *> &screens, const QScreen *primary)
{
    if (savedIndex >= 0 && savedIndex < screens.size())
        return int(savedIndex);
    for (int i = 0; i < screens.size(); ++i) {
        if (screens.at(i) != primary)
            return i;
    }
    return int(screens.indexOf(const_cast<QScreen *>(primary)));
}

QString rescaleStyleSheet(const QString &sheet, float factor)
{
    // The inverted greediness does not shorten the number, because "px" must follow the digits
    // directly.
    static const QRegularExpression pixelValue(QStringLiteral("\\d+px"),
                                               QRegularExpression::CaseInsensitiveOption
                                                   | QRegularExpression::InvertedGreedinessOption);
    QString text = sheet;
    int from = 0;
    for (;;) {
        const QRegularExpressionMatch match = pixelValue.match(text, from);
        if (!match.hasMatch())
            break;
        const int position = match.capturedStart();
        // Only the digits are replaced and the "px" stays: "13px" at factor 0.95 gives 12.35 and
        // becomes "12px".
        const int digits = match.capturedLength() - 2;
        const int value = text.midRef(position, digits).toInt(); // does not fit an int: 0
        const QString scaled = QString::number(qRound64(value * factor));
        text.replace(position, digits, scaled);
        const int next = position + scaled.length();
        if (next >= text.length() - 1)
            break;
        // The search resumes behind the "p" of the value just written, so a scaled number is not
        // scaled again.
        from = next + 1;
    }
    return text;
}

QString readStyleSheet(const QString &resourcePath)
{
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    const int end = bytes.indexOf('\0');
    return QString::fromLatin1(end < 0 ? bytes : bytes.left(end));
}

int savedScreenIndex()
{
    return hubSettings(QStringLiteral("setting")).value(QStringLiteral("lastScreenIndex"), 0).toInt();
}

} // namespace Startup
