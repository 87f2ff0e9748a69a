// The window soak: 200 cycles of open, convert, style, save and undo in the
// real window on the offscreen platform. Built and run in the sanitizer
// build only (ctest label "soak"), where LeakSanitizer checks at exit that
// nothing leaked; the test itself checks that the resident memory after the
// last cycle stays within 10 % of what it was after cycle 20.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QTest>
#include <QToolButton>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/styles.h"
#include "common/testutil.h"
#include "gui/mainwindow.h"
#include "scripted_dialogs.h"

namespace {

// Resident memory of this process in bytes, from /proc/self/statm.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// A photo-like picture: gradients and texture, so every look has edges.
std::string WritePhoto(const qbtest::TTempDir& aDir) {
  QImage img(240, 180, QImage::Format_RGB32);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      img.setPixel(x, y, qRgb(x, (y * 3) % 256, ((x / 9 + y / 7) % 2) ? 200 : 40));
  const std::string path = aDir.File("photo.jpg");
  EXPECT_TRUE(img.save(QString::fromStdString(path)));
  return path;
}

TEST(WindowSoak, TwoHundredCyclesKeepMemoryFlat) {
  qbtest::TTempDir config, files;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.Path()));
  const std::string photo = WritePhoto(files);
  auto owned = std::make_unique<TScriptedDialogs>();
  TScriptedDialogs& dialogs = *owned;
  TMainWindow window(std::move(owned));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  TForm1& c = window.Controller();
  auto click = [&](const char* aName) {
    auto* b = window.findChild<QToolButton*>(aName);
    ASSERT_TRUE(b && b->isVisible() && b->isEnabled()) << aName;
    QTest::mouseClick(b, Qt::LeftButton);
  };
  auto* combo = window.findChild<QComboBox*>("StyleCombo");
  QAction* undo = window.MenuAction("&Undo");
  ASSERT_TRUE(combo && undo);

  constexpr int kCycles = 200, kSettled = 20;
  uint64_t settled = 0, last = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    dialogs.OpenAnswers.push_back(QString::fromStdString(photo));
    click("OpenButton");
    ASSERT_EQ(c.State(), fsImageLoaded) << "cycle " << cycle << ": " << c.LastError();
    click("StartButton");
    ASSERT_EQ(c.State(), fsConverted) << "cycle " << cycle;
    // A look further down the list each time, round and round.
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Home);
    for (int i = 0; i < 1 + cycle % (kStyleCount - 1); ++i) QTest::keyClick(combo, Qt::Key_Down);
    ASSERT_EQ(c.StyleCombo.ItemIndex, 1 + cycle % (kStyleCount - 1)) << "cycle " << cycle;
    const std::string out = files.File(cycle % 2 ? "look.png" : "look.jpg");
    std::filesystem::remove(out);
    dialogs.SaveAnswers.push_back(QString::fromStdString(out));
    click("SaveButton");
    ASSERT_TRUE(std::filesystem::exists(out)) << "cycle " << cycle << ": " << c.LastError();
    // A turn of the picture, then Undo from the menu takes it back.
    c.Rotate180();
    const int entries = c.Proc().GetUndoCount();
    ASSERT_TRUE(undo->isEnabled()) << "cycle " << cycle;
    undo->trigger();
    EXPECT_EQ(c.Proc().GetUndoCount(), entries - 1) << "cycle " << cycle;
    EXPECT_EQ(c.Proc().GetRedoCount(), 1) << "cycle " << cycle;
    QApplication::processEvents();
    if (cycle % kSettled == 0) {
      const uint64_t now = ResidentBytes();
      std::printf("[soak] cycle %3d: resident %.1f MiB\n", cycle, double(now) / 1048576.0);
      if (cycle == kSettled) settled = now;
      last = now;
    }
  }
  std::printf("[soak] resident after cycle %d: %.1f MiB, after cycle %d: %.1f MiB (%+.1f %%)\n",
              kSettled, double(settled) / 1048576.0, kCycles, double(last) / 1048576.0,
              100.0 * (double(last) - double(settled)) / double(settled));
  RecordProperty("resident_after_20", std::to_string(settled));
  RecordProperty("resident_after_200", std::to_string(last));
  EXPECT_LE(double(last), 1.10 * double(settled));
}

}  // namespace
