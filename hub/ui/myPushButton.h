#pragma once
// A push button that paints itself from state pixmaps, with per-state text colours and an optional badge.

#include <QColor>
#include <QPixmap>
#include <QPushButton>

class myPushButton : public QPushButton
{
    Q_OBJECT
public:
    explicit myPushButton(QWidget *parent = nullptr);

    // The looks are scaled to this size (keeping their aspect ratio) and it becomes the button's size;
    // it applies to looks set before and after.
    void setScaledSize(int width, int height);
    // Loads the normal, hover and pressed looks; the selected-hover look is a copy of the pressed one.
    void setPixmaps(const QString &normalPath, const QString &hoverPath, const QString &pressedPath);
    // The same with looks already at hand (decoded once by the caller).
    void setPixmaps(const QPixmap &normal, const QPixmap &hover, const QPixmap &pressed);
    // Size of the normal look as it is painted.
    QSize lookSize() const { return normalPixmap.size(); }
    // An invalid selected-hover colour takes the hover colour.
    void setTextColors(const QColor &normal, const QColor &hover, const QColor &pressed,
                       const QColor &selectedHover = QColor());
    // An empty second text means the same as the main text.
    void setTexts(const QString &text, const QString &secondText);
    void setFontPixelSize(int pixelSize);
    void setTextX(int x);
    // The caller's selection, independent of the check state; announce emits mouseEntered().
    void setSelected(bool selected, bool announce);
    void showBadge(int y);

    bool isSelected() const { return selected; }
    QString label() const { return mainText; }
    bool isHovered() const { return hovered; }

signals:
    void mouseEntered();
    void mouseLeaved();
    void rightButtonClicked(const QPoint &globalPos);
    void doubleClicked();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap scaledLook(const QPixmap &source) const;
    void applyLooks();

    bool hovered = false;
    bool selected = false;
    QString mainText;
    QString secondText;
    QPixmap sourceNormal;
    QPixmap sourceHover;
    QPixmap sourcePressed;
    QPixmap normalPixmap;
    QPixmap hoverPixmap;
    QPixmap pressedPixmap;
    QPixmap selectedHoverPixmap;
    QColor normalColor{QStringLiteral("#fff")};
    QColor hoverColor{QStringLiteral("#F00")};
    QColor pressedColor{QStringLiteral("#FFF")};
    QColor selectedHoverColor;
    bool scaled = false;
    QSize scaledSize{-1, -1};
    int textX = 0;
    int fontPixelSize = 12;
    bool badge = false;
    int badgeY = 0;
};
