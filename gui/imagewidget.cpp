// The on-screen image view.
#include "gui/imagewidget.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "gui/imageconv.h"

namespace {

constexpr int kShadowWidth = 8;     // pixels of soft shadow beside the picture
constexpr double kWheelStep = 1.2;  // zoom factor per notch of the wheel

// Red is in the high byte: 0x336699 gives 51, 102, 153.
QColor ColorOf(uint32_t aRGB) {
  return QColor((aRGB >> 16) & 0xFF, (aRGB >> 8) & 0xFF, aRGB & 0xFF);
}

}  // namespace

TImageWidget::TImageWidget(QWidget* aParent) : QAbstractScrollArea(aParent) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  // Qt no longer clears the viewport before a paint, so paintEvent must fill the whole exposed
  // area itself.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// The model is not owned and may be null; the next unfrozen paint then drops the old picture.
void TImageWidget::SetModel(TImageView* aModel) {
  fModel = aModel;
  InvalidateComposite();
  SyncWithModel();
}

void TImageWidget::InvalidateComposite() {
  fDirty = true;
  viewport()->update();
}

void TImageWidget::RebuildComposite() {
  // Cleared before the drawing, so that an InvalidateComposite arriving during it is not lost.
  fDirty = false;
  if (!fModel || fModel->GetLayersCount() == 0) {
    fImage = QImage();
    LayoutScrollBars();
    return;
  }
  fCompositing = true;
  fModel->LayersDrawTo(fComposite);
  fCompositing = false;
  ++fCompositeBuilds;
  RasterToQImage(fComposite, fImage);
  // A new picture may have a new size.
  LayoutScrollBars();
}

void TImageWidget::SetFrozen(bool aFrozen) {
  if (fFrozen == aFrozen) return;
  fFrozen = aFrozen;
  // fDirty is left alone: changes made while frozen are still marked, and this repaint picks them
  // up.
  viewport()->update();
}

const QImage& TImageWidget::DisplayImage() {
  // Unlike a paint, this rebuilds even while the widget is frozen.
  if (fDirty) RebuildComposite();
  return fImage;
}

const TRaster& TImageWidget::CompositeRaster() {
  if (fDirty) RebuildComposite();
  return fComposite;
}

QSize TImageWidget::ZoomedSize() const {
  if (fImage.isNull() || !fModel) return {};
  const double z = fModel->Zoom() / 100.0;
  // Zoom is in percent and sizes round down: 101 pixels at 250 % give 252. The minimum of 1 keeps
  // a tiny zoom from making the picture vanish.
  return QSize(std::max(1, int(std::floor(fImage.width() * z))),
               std::max(1, int(std::floor(fImage.height() * z))));
}

void TImageWidget::LayoutScrollBars() {
  const QSize room = viewport()->size();
  const QSize s = ZoomedSize();
  // The range is just the part that does not fit: 1000 pixels in a room of 600 scroll from 0 to
  // 400. A picture that fits gets 0 to 0, which hides an as-needed bar.
  horizontalScrollBar()->setRange(0, std::max(0, s.width() - room.width()));
  horizontalScrollBar()->setPageStep(std::max(1, room.width()));
  horizontalScrollBar()->setSingleStep(20);
  verticalScrollBar()->setRange(0, std::max(0, s.height() - room.height()));
  verticalScrollBar()->setPageStep(std::max(1, room.height()));
  verticalScrollBar()->setSingleStep(20);
}

void TImageWidget::SyncWithModel() {
  if (!fModel) return;
  setEnabled(fModel->Enabled);
  const Qt::ScrollBarPolicy policy =
      fModel->ScrollBars == ssBoth ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
  setHorizontalScrollBarPolicy(policy);
  setVerticalScrollBarPolicy(policy);
  // A stale composite is drawn again by the next paint, which lays the
  // scroll bars out for its size; several changes in one command then cost
  // one composite.
  if (!fDirty) LayoutScrollBars();
  viewport()->update();
}

QRect TImageWidget::ImageRect() {
  // ZoomedSize measures fImage, so a stale image would give the old picture's rectangle.
  if (fDirty && !fFrozen) RebuildComposite();
  const QSize s = ZoomedSize();
  if (s.isEmpty()) return {};
  const QSize room = viewport()->size();
  // Each axis is handled alone: 300 pixels in a room of 500 are centred at 100, while 1000 in 600
  // scrolled by 150 start at -150.
  const int x =
      s.width() < room.width() ? (room.width() - s.width()) / 2 : -horizontalScrollBar()->value();
  const int y =
      s.height() < room.height() ? (room.height() - s.height()) / 2 : -verticalScrollBar()->value();
  return QRect(QPoint(x, y), s);
}

void TImageWidget::paintEvent(QPaintEvent* aEvent) {
  QPainter p(viewport());
  const QColor background = ColorOf(fModel ? fModel->Background : 0x808080);
  p.fillRect(aEvent->rect(), background);
  if (!fModel || !fModel->Enabled) return;
  if (fDirty && !fFrozen) RebuildComposite();
  const QRect r = ImageRect();
  if (r.isEmpty()) return;
  if (fModel->BackgroundStyle == iebsSoftShadow) {
    // Rings of faint black, offset down and right, add up to a soft edge.
    p.setPen(Qt::NoPen);
    // The widest ring comes first with alpha 10 and the narrowest last with 38. Each is moved by
    // 3, so the widest reaches 5 pixels out at the left and top but 11 at the right and bottom.
    // The picture is drawn afterwards and covers the middle.
    for (int i = kShadowWidth; i >= 1; --i) {
      p.setBrush(QColor(0, 0, 0, 10 + 4 * (kShadowWidth - i)));
      p.drawRoundedRect(r.adjusted(-i + 3, -i + 3, i + 3, i + 3), i, i);
    }
  }
  const QRect target = r.intersected(aEvent->rect());
  if (target.isEmpty()) return;
  if (r.size() == fImage.size()) {
    p.drawImage(target.topLeft(), fImage, target.translated(-r.topLeft()));
  } else {
    // Nearest neighbour, only the exposed part.
    const double sx = double(fImage.width()) / r.width(), sy = double(fImage.height()) / r.height();
    // Maps the exposed part back to image pixels: at 200 % sx is 0.5, so a target 40 pixels into
    // the picture reads from pixel 20.
    const QRectF source((target.x() - r.x()) * sx, (target.y() - r.y()) * sy, target.width() * sx,
                        target.height() * sy);
    p.drawImage(QRectF(target), fImage, source);
  }
}

void TImageWidget::resizeEvent(QResizeEvent* aEvent) {
  QAbstractScrollArea::resizeEvent(aEvent);
  // The size without scroll bars does not change when the bars come and go, so a fit based on it
  // cannot make them flicker. The callback may change the zoom, so the bars are laid out after it.
  const QSize room = maximumViewportSize();
  if (OnClientResize) OnClientResize(room.width(), room.height());
  LayoutScrollBars();
}

void TImageWidget::wheelEvent(QWheelEvent* aEvent) {
  if (!fModel || !fModel->Enabled || DisplayImage().isNull() || !OnWheelZoom) {
    aEvent->ignore();
    return;
  }
  const int delta = aEvent->angleDelta().y();
  if (delta == 0) {
    aEvent->ignore();
    return;
  }
  // Keep the picture point under the mouse where it is.
  const QPointF mouse = aEvent->position();
  // Taken before the zoom changes. The null check above means the width and height are at least 1,
  // so the divisions hold.
  const QRect before = ImageRect();
  const double u = (mouse.x() - before.x()) / before.width();
  const double v = (mouse.y() - before.y()) / before.height();
  // One notch is 120 units: from 100 %, two notches up give 144 %, and one down about 83.3 %.
  // Finer wheels give fractions of a step.
  const double newZoom = fModel->Zoom() * std::pow(kWheelStep, delta / 120.0);
  OnWheelZoom(newZoom);
  // The ranges must fit the new zoom before the values are set, because a scroll bar clamps its
  // value to its range.
  LayoutScrollBars();
  const QSize s = ZoomedSize();
  // With u = 0.5, a new width of 1200 and the mouse at 200, the bar goes to 400. Where the picture
  // fits the room, the value clamps to 0 and ImageRect centres it.
  horizontalScrollBar()->setValue(int(std::lround(u * s.width() - mouse.x())));
  verticalScrollBar()->setValue(int(std::lround(v * s.height() - mouse.y())));
  viewport()->update();
  aEvent->accept();
}

void TImageWidget::contextMenuEvent(QContextMenuEvent* aEvent) {
  if (fContextMenu) fContextMenu->popup(aEvent->globalPos());
}

// ImageRect reads the bar positions at each paint, so a scroll needs only a repaint.
void TImageWidget::scrollContentsBy(int, int) { viewport()->update(); }
