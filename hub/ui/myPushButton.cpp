/*
 * Paints a button from pixmaps chosen by two flags: hovered, kept by the enter and leave events,
 * and selected, set by the caller. The source pixmaps are stored apart from the scaled ones, so a
 * new size is worked out from the originals without adding up scaling losses. The setters store
 * their values and request a repaint, and paintEvent puts the look, text and badge together over
 * the base class's painting.
 */
#include "myPushButton.h"

#include "UiScale.h"
#include "appglobals.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

myPushButton::myPushButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // Later than the application style sheet's polish, so that it paints no background for this button.
    QTimer::singleShot(200, this, [this] { setStyleSheet(QStringLiteral("QPushButton{background:transparent;}")); });
}

void myPushButton::setScaledSize(int width, int height)
{
    scaled = true;
    scaledSize = QSize(width, height);
    // Without a normal look there is nothing to scale yet; setPixmaps applies the stored size
    // later.
    if (!sourceNormal.isNull())
        applyLooks();
}

QPixmap myPushButton::scaledLook(const QPixmap &source) const
{
    // The look may come out smaller than the button: a 40 by 40 source for a 21 by 23 button
    // becomes 21 by 21. A source that already has the right size is not resampled.
    if (scaled && !source.isNull() && source.size() != scaledSize)
        return source.scaled(scaledSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return source;
}

void myPushButton::setPixmaps(const QString &normalPath, const QString &hoverPath, const QString &pressedPath)
{
    setPixmaps(QPixmap(normalPath), QPixmap(hoverPath), QPixmap(pressedPath));
}

void myPushButton::setPixmaps(const QPixmap &normal, const QPixmap &hover, const QPixmap &pressed)
{
    sourceNormal = normal;
    sourceHover = hover;
    sourcePressed = pressed;
    applyLooks();
}

void myPushButton::applyLooks()
{
    normalPixmap = scaledLook(sourceNormal);
    hoverPixmap = scaledLook(sourceHover);
    pressedPixmap = scaledLook(sourcePressed);
    selectedHoverPixmap = pressedPixmap;
    // The requested size counts here, even where the aspect ratio left the look smaller. With no
    // requested size, a null normal look makes the button 0 by 0.
    setFixedSize(scaled ? scaledSize : normalPixmap.size());
    update();
}

void myPushButton::setTextColors(const QColor &normal, const QColor &hover, const QColor &pressed,
                                 const QColor &selectedHover)
{
    normalColor = normal;
    hoverColor = hover;
    pressedColor = pressed;
    selectedHoverColor = selectedHover.isValid() ? selectedHover : hover;
    update();
}

void myPushButton::setTexts(const QString &text, const QString &second)
{
    mainText = text;
    secondText = second.isEmpty() ? text : second;
    update();
}

void myPushButton::setFontPixelSize(int pixelSize)
{
    fontPixelSize = pixelSize;
    update();
}

void myPushButton::setTextX(int x)
{
    textX = x;
    update();
}

void myPushButton::setSelected(bool isSelected, bool announce)
{
    // An unchanged selection saves the repaint, but the check state and the signal below are still
    // handled.
    if (selected != isSelected) {
        selected = isSelected;
        update();
    }
    if (isCheckable())
        setChecked(isSelected);
    if (announce)
        emit mouseEntered();
}

void myPushButton::showBadge(int y)
{
    badge = true;
    badgeY = y;
    update();
}

void myPushButton::enterEvent(QEvent *event)
{
    QPushButton::enterEvent(event);
    // A disabled button gets no hover look, yet mouseEntered is emitted for it too.
    if (isEnabled()) {
        hovered = true;
        update();
    }
    emit mouseEntered();
}

void myPushButton::leaveEvent(QEvent *event)
{
    QPushButton::leaveEvent(event);
    hovered = false;
    update();
    emit mouseLeaved();
}

void myPushButton::mouseReleaseEvent(QMouseEvent *event)
{
    QPushButton::mouseReleaseEvent(event);
    if (event->button() == Qt::RightButton)
        emit rightButtonClicked(mapToGlobal(event->pos()));
}

void myPushButton::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The base class treats the second press as an ordinary one, so doubleClicked comes in
    // addition to the usual clicked signals.
    QPushButton::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
}

void myPushButton::paintEvent(QPaintEvent *event)
{
    QPushButton::paintEvent(event);

    QPainter painter(this);
    // textX shifts the rectangle without narrowing it, so centred text moves by the full amount:
    // textX 10 on a button 100 wide centres the text at 60.
    const QRect textRect(textX, 0, width(), height());
    if (normalPixmap.isNull()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Window));
        painter.drawRect(textRect);
        return;
    }

    QFont textFont = font();
    textFont.setPixelSize(qRound(fontPixelSize * ScaleFactor));
    textFont.setWeight(QFont::Normal);
    painter.setFont(textFont);

    QString first = mainText;
    QString second = secondText;
    // Without a main text the base class's text serves for every state.
    if (first.isEmpty()) {
        first = text();
        second = text();
    }
    if (!isEnabled())
        painter.setOpacity(0.5);

    const auto drawLook = [&](const QPixmap &pixmap, const QColor &color, const QString &label) {
        painter.drawPixmap(0, 0, pixmap);
        if (!label.isEmpty()) {
            painter.setPen(color);
            painter.drawText(textRect, Qt::AlignCenter, label);
        }
    };

    bool pressedLookDrawn = false;
    if (!selected && !hovered) {
        drawLook(normalPixmap, normalColor, first);
    } else if (!selected) {
        drawLook(hoverPixmap, hoverColor, first);
    } else if (!hovered) {
        drawLook(pressedPixmap, pressedColor, second);
        pressedLookDrawn = true;
    } else {
        drawLook(selectedHoverPixmap, selectedHoverColor, second);
    }
    // The pressed state lies over the look chosen above, and is skipped where that was already the
    // pressed look.
    if (isDown() && !pressedLookDrawn)
        drawLook(pressedPixmap, pressedColor, second);

    if (badge) {  // at the same opacity as the button: a disabled tile is dimmed whole
        painter.setRenderHint(QPainter::Antialiasing);
        const int badgeWidth = UiScale::px(40);
        // The badge ends at the right edge. Its size is scaled here, but badgeY is used as given,
        // so callers pass screen pixels.
        const QRect badgeRect(width() - badgeWidth, badgeY, badgeWidth, UiScale::px(18));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QStringLiteral("#f00")));
        painter.drawRoundedRect(badgeRect, 9, 9);
        QFont badgeFont = font();
        badgeFont.setPixelSize(qRound(12 * ScaleFactor));
        painter.setFont(badgeFont);
        painter.setPen(Qt::white);
        painter.drawText(badgeRect, Qt::AlignCenter, QStringLiteral("Beta"));
    }
}
