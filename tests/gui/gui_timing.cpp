// gui_timing: how long the real window takes to open, zoom and switch
// styles on a 6000 x 4000 photo, each step including the repaint of the
// view. Prints the figures; asserts nothing (run by hand, not by ctest).
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <cstdio>
#include <functional>

#include "bench_common.h"
#include "common/testutil.h"
#include "gui/imageconv.h"
#include "gui/imagewidget.h"
#include "gui/mainwindow.h"
#include "scripted_dialogs.h"

namespace {

// Time of one step with the repaint it causes; also prints how much of it
// the repaint took and whether the composite was drawn again.
double Ms(const std::function<void()>& aStep, TImageWidget* aView) {
  const int builds = aView->CompositeBuilds();
  QElapsedTimer t;
  t.start();
  aStep();
  const double command = t.nsecsElapsed() / 1e6;
  aView->viewport()->repaint();
  const double total = t.nsecsElapsed() / 1e6;
  std::printf("  [command %.1f ms, paint %.1f ms, composites %d]  ", command, total - command,
              aView->CompositeBuilds() - builds);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  qbtest::TTempDir dir;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.Path()));
  const std::string photo = dir.File("photo.jpg");
  if (!RasterToQImage(qbbench::Photo24()).save(QString::fromStdString(photo), "JPG", 90)) return 1;

  auto dialogs = std::make_unique<TScriptedDialogs>();
  TScriptedDialogs* d = dialogs.get();
  TMainWindow w(std::move(dialogs));
  w.resize(1024, 768);
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return 1;
  TImageWidget* view = w.ImageWidget();
  auto click = [&](const char* aName) {
    QTest::mouseClick(w.findChild<QToolButton*>(aName), Qt::LeftButton);
  };

  d->OpenAnswers.push_back(QString::fromStdString(photo));
  std::printf("open 6000x4000 JPEG (fit):  %8.1f ms\n", Ms([&] { click("OpenButton"); }, view));
  std::printf("zoom 100%%:                  %8.1f ms\n", Ms([&] { click("Zoom100Button"); }, view));
  std::printf("zoom in:                    %8.1f ms\n", Ms([&] { click("ZoomInButton"); }, view));
  const QPointF at = view->viewport()->rect().center();
  std::printf("wheel zoom:                 %8.1f ms\n",
              Ms(
                  [&] {
                    QWheelEvent e(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                    QApplication::sendEvent(view->viewport(), &e);
                  },
                  view));
  std::printf("fit:                        %8.1f ms\n", Ms([&] { click("FitButton"); }, view));
  std::printf("start conversion:           %8.1f ms\n", Ms([&] { click("StartButton"); }, view));
  auto* combo = w.findChild<QComboBox*>("StyleCombo");
  double worst = 0, sum = 0;
  for (int i = 1; i < combo->count(); ++i) {
    const double ms = Ms([&] { QTest::keyClick(combo, Qt::Key_Down); }, view);
    std::printf("style %-2d %-24s %8.1f ms\n", i, combo->currentText().toUtf8().constData(), ms);
    worst = std::max(worst, ms);
    sum += ms;
  }
  std::printf("style switch: mean %.1f ms, worst %.1f ms\n", sum / (combo->count() - 1), worst);

  // Where a style switch's time goes: the library's composite, then the
  // window's one conversion to QImage.
  TRaster composite;
  QElapsedTimer t;
  t.start();
  w.Controller().View().LayersDrawTo(composite);
  const double drawMs = t.nsecsElapsed() / 1e6;
  t.restart();
  const QImage image = RasterToQImage(composite);
  std::printf("of which LayersDrawTo %.1f ms, RasterToQImage %.1f ms (%dx%d)\n", drawMs,
              t.nsecsElapsed() / 1e6, image.width(), image.height());
  return 0;
}
