#pragma once
// Design-pixel helpers: every fixed size and position is a design value times ScaleFactor, truncated.

#include <Qt>

class QPushButton;
class QWidget;

namespace UiScale {

// A design length in screen pixels at the current ScaleFactor (truncated toward zero).
int px(int designPixels);

// How descendants take their scaled size: as a fixed size, or as a plain resize.
enum class SizeRule { Fixed, Resize };

// Scales the size and position of every descendant widget of `root` (any depth), then `root` itself.
void rescaleTree(QWidget *root, SizeRule rule);

// Widens a button whose text needs more room than it has (never narrower, never wider than its parent),
// keeping its centre (AlignHCenter) or its right edge (AlignRight) where it stands.
void growToText(QPushButton *button, Qt::Alignment anchor);

} // namespace UiScale
