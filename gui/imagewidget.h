// TImageWidget: the on-screen half of the image view. It paints the
// composite of the view model's layer stack at the model's zoom, with scroll
// bars, the soft drop shadow and wheel zoom; the model (layers, zoom value,
// fit rule) stays in TImageView.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <functional>

#include "core/raster.h"
#include "layers/imageview.h"

class TImageWidget : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit TImageWidget(QWidget* aParent = nullptr);

  void SetModel(TImageView* aModel);
  TImageView* Model() const { return fModel; }

  // The stack's pixels changed: the composite is drawn again on the next
  // paint (or the next call of DisplayImage).
  void InvalidateComposite();
  // The model's zoom, scroll-bar mode, background style or enabled flag
  // may have changed: lay the scroll bars out again and repaint.
  void SyncWithModel();

  // The composite as painted at 100 % (rebuilt here when stale).
  const QImage& DisplayImage();
  const TRaster& CompositeRaster();
  // Where the picture lies in viewport coordinates at the current zoom and
  // scroll position (it may reach beyond the viewport).
  QRect ImageRect();
  // Times the composite was drawn from the layer stack (for tests).
  int CompositeBuilds() const { return fCompositeBuilds; }
  // True while the composite is being drawn: the model's repaint request
  // from LayersDrawTo is this widget's own and changes nothing.
  bool Compositing() const { return fCompositing; }
  // While frozen (a long command builds the stack and the message loop is
  // not running) paints show the last composite instead of drawing a stack
  // that is half made; unfreezing draws it afresh.
  void SetFrozen(bool aFrozen);

  // Called by a wheel turn with the zoom the turn asks for; the owner
  // raises the zoom notification and applies the zoom to the model.
  std::function<void(double)> OnWheelZoom;
  // Called when the viewport's room changes (width and height without
  // scroll bars); the owner hands it to the model's fit rule.
  std::function<void(int, int)> OnClientResize;
  // The context menu of the picture (owned by the window).
  void SetContextMenu(QMenu* aMenu) { fContextMenu = aMenu; }

 protected:
  void paintEvent(QPaintEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;
  void wheelEvent(QWheelEvent* aEvent) override;
  void contextMenuEvent(QContextMenuEvent* aEvent) override;
  void scrollContentsBy(int aDx, int aDy) override;

 private:
  void RebuildComposite();
  QSize ZoomedSize() const;
  void LayoutScrollBars();

  TImageView* fModel = nullptr;
  TRaster fComposite;
  QImage fImage;
  bool fDirty = true;
  bool fCompositing = false;
  bool fFrozen = false;
  int fCompositeBuilds = 0;
  QMenu* fContextMenu = nullptr;
};
