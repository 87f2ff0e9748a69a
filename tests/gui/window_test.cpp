// The real window on the offscreen platform, driven as a person would:
// buttons clicked, the style combo stepped with the keyboard, the slider
// moved, the context menu opened and an item clicked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <QWheelEvent>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "app/styles.h"
#include "common/testutil.h"
#include "gui/imageconv.h"
#include "gui/imagewidget.h"
#include "gui/mainwindow.h"
#include "gui/saveoptions.h"
#include "io/imageio.h"
#include "scripted_dialogs.h"

namespace {

// The tests below count on this photo measuring 512 x 512 pixels and on its file name, which the
// status and title checks spell out.
std::string SamplePhoto() { return qbtest::SourceDir() + "/data/sample/astronaut.jpg"; }

// Every pixel of aShown inside aRect equals aExpected (drawn at aRect's
// top-left corner, 1:1). On failure aWhy names the first difference.
bool ShowsRaster(const QImage& aShown, const QRect& aRect, const TRaster& aExpected,
                 std::string* aWhy) {
  // The size is compared before a pixel is read, which keeps the loops within aExpected. That
  // aRect lies inside aShown is for the caller to ensure, as ExpectViewShowsComposite does.
  if (aRect.width() != aExpected.Width() || aRect.height() != aExpected.Height()) {
    *aWhy = "size differs";
    return false;
  }
  for (int y = 0; y < aExpected.Height(); ++y)
    for (int x = 0; x < aExpected.Width(); ++x) {
      // QImage::pixel carries alpha in the top byte, so it is masked off; otherwise an opaque
      // 0xFF102030 would never equal 0x102030.
      const uint32_t shown = aShown.pixel(aRect.x() + x, aRect.y() + y) & 0xFFFFFF;
      const uint32_t want = aExpected.GetPixelRGB(x, y);
      // Stops at the first difference, so aWhy holds one pixel and not a list of up to 262144 for
      // the sample photo.
      if (shown != want) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "pixel (%d,%d): shown %06x, composite %06x", x, y, shown,
                      want);
        *aWhy = buf;
        return false;
      }
    }
  return true;
}

// Fixture for the window tests. A test calls MakeWindow first, since C(), Find and the helpers
// built on them go through fWindow. The window owns both its controller and the scripted dialogs,
// so fDialogs and C() are good just as long as that window lives.
class WindowTest : public ::testing::Test {
 protected:
  // Runs before the test body and so before a window is built, which puts the variable in place by
  // the time settings are first read.
  void SetUp() override {
    // Settings go to a scratch folder, never to the user's.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(fConfig.Path()));
  }
  // Destroys the window while the scratch folders and the rest of the fixture still exist.
  void TearDown() override { fWindow.reset(); }

  // May be called again in one test to stand for a restart. The new window is built before the
  // assignment destroys the old one, and references to the old window or its widgets are dead
  // after that. The settings folder stays the same, so the new window reads what the closed one
  // wrote.
  TMainWindow& MakeWindow() {
    auto dialogs = std::make_unique<TScriptedDialogs>();
    // The raw pointer is taken before the move hands ownership to the window; afterwards the local
    // unique_ptr is empty.
    fDialogs = dialogs.get();
    fWindow = std::make_unique<TMainWindow>(std::move(dialogs));
    fWindow->show();
    // Clicks and grabs need a window that is really on the platform. EXPECT is used because
    // gtest's ASSERT macros can't stand in a function that returns a value.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(fWindow.get()));
    return *fWindow;
  }
  TForm1& C() { return fWindow->Controller(); }

  // Searches the whole widget tree by object name, so hidden widgets are found too. A missing name
  // is recorded as a failure and null is returned.
  template <class T>
  T* Find(const char* aName) {
    T* w = fWindow->findChild<T*>(aName);
    EXPECT_NE(w, nullptr) << aName;
    return w;
  }
  // A click as a person makes it: only on a button that shows and is enabled.
  void Click(const char* aName) {
    QToolButton* b = Find<QToolButton>(aName);
    // A hidden or disabled button is a failure here, not a click that silently does nothing.
    // ASSERT leaves Click alone; the test body goes on after it.
    ASSERT_TRUE(b->isVisible() && b->isEnabled()) << aName;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  void OpenThroughDialog(const std::string& aPath) {
    // The answer must be queued before the click, because the click itself runs the dialog and the
    // open; callers check the result as soon as this returns.
    fDialogs->OpenAnswers.push_back(QString::fromStdString(aPath));
    Click("OpenButton");
  }
  // The view at 100 %, big enough to show the whole picture.
  void ShowAt100() {
    // Needs an open picture, since the 100 % button is disabled without one. The events are
    // processed so that the layout has its new size before the zoom is set.
    fWindow->resize(1000, 820);
    QApplication::processEvents();
    Click("Zoom100Button");
    ASSERT_DOUBLE_EQ(C().View().Zoom(), 100.0);
  }
  // The pixels the view paints now equal the controller's composite.
  void ExpectViewShowsComposite(const char* aWhat) {
    // The comparison is one view pixel to one picture pixel, so the zoom must be 100 %. At another
    // zoom the picture's rectangle has another size and ShowsRaster reports "size differs".
    TImageWidget* view = fWindow->ImageWidget();
    // Grabbing paints the viewport at once, without waiting for the event loop, so a change made
    // just before is in the image.
    const QImage shown = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The expected picture is drawn afresh from the layer stack and not taken from the widget, so
    // a stale picture in the widget shows up as a difference.
    TRaster composite;
    C().View().LayersDrawTo(composite);
    const QRect r = view->ImageRect();
    // Guards the pixel reads in ShowsRaster: a picture that is partly scrolled out or larger than
    // the viewport would put them outside the grabbed image.
    ASSERT_TRUE(QRect(QPoint(0, 0), shown.size()).contains(r))
        << aWhat << ": the picture is not all in view";
    std::string why;
    EXPECT_TRUE(ShowsRaster(shown, r, composite, &why)) << aWhat << ": " << why;
  }
  QString WriteTestImage(int aWidth, int aHeight, const char* aName) {
    QImage img(aWidth, aHeight, QImage::Format_RGB32);
    // Red grows to the right, green downwards, and blue mixes both, so a turn or flip gives a
    // different picture. In a 64 x 40 image, pixel (32,10) gets red 32*255/64 = 127, green
    // 10*255/40 = 63 and blue 320 % 256 = 64.
    for (int y = 0; y < aHeight; ++y)
      for (int x = 0; x < aWidth; ++x)
        img.setPixel(x, y, qRgb(x * 255 / aWidth, y * 255 / aHeight, (x * y) % 256));
    const QString path = QString::fromStdString(fFiles.File(aName));
    // Qt picks the file format from the suffix of the name; the callers pass .png, which keeps the
    // pixels exact.
    EXPECT_TRUE(img.save(path));
    return path;
  }

  // Runs the event loop until aDone holds or 5 s have passed.
  static bool WaitFor(const std::function<bool()>& aDone) {
    // aDone is called again and again, so it should just look and change nothing. Each pass hands
    // the event loop at most about 20 ms before the condition is looked at again.
    QDeadlineTimer deadline(5000);
    while (!aDone() && !deadline.hasExpired())
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more after the loop, so a condition that came true in the last pass still counts
    // although the time has run out.
    return aDone();
  }
  QListWidget* LayerList() { return Find<QListWidget>("LayerList"); }
  // Clicks one row as the mouse would, with aMods held down; Ctrl adds the row to the selection
  // and keeps the rows already picked.
  void ClickLayer(int aRow, Qt::KeyboardModifiers aMods = {}) {
    QListWidget* list = LayerList();
    QListWidgetItem* item = list->item(aRow);
    ASSERT_NE(item, nullptr) << "row " << aRow;
    // visualItemRect is in viewport coordinates, so a row scrolled out of sight would put the
    // click outside the list. The scroll has to come first.
    list->scrollToItem(item);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, aMods, list->visualItemRect(item).center());
  }

  // Stands in for the user's configuration folder. It belongs to the test and not to a window,
  // which is what lets settings pass from one window to the next.
  qbtest::TTempDir fConfig;
  // Holds the pictures and outputs a test writes, apart from the settings.
  qbtest::TTempDir fFiles;
  // Not owned. It points into the current window and is set anew by MakeWindow.
  TScriptedDialogs* fDialogs = nullptr;
  // Declared last, so it would also be destroyed first among the members, ahead of the folders the
  // window may use.
  std::unique_ptr<TMainWindow> fWindow;
};

// ---- start state --------------------------------------------------------------------

TEST_F(WindowTest, StartStateShowsTheDesignLayout) {
  TMainWindow& w = MakeWindow();
  EXPECT_EQ(w.windowTitle(), "Quenbrill");
  EXPECT_EQ(w.size(), QSize(642, 462));
  EXPECT_EQ(w.minimumSize(), QSize(642, 462));

  struct TButton {
    const char* name;
    const char* caption;
    const char* hint;
    bool enabled;
  };
  // The rows stand in the bar's order from left to right, which the loop checks as well as the
  // texts. Open is the one button enabled with no picture loaded.
  const TButton buttons[] = {
      {"OpenButton", "Open", "Open Image", true},
      {"SaveButton", "Save", "Save Image", false},
      {"PrintButton", "Print", "Print Image", false},
      {"CopyButton", "Copy", "Copy to Clipboard", false},
      {"ZoomInButton", "In", "Zoom In", false},
      {"ZoomOutButton", "Out", "Zoom Out", false},
      {"Zoom100Button", "100%", "Zoom 100%", false},
      {"FitButton", "Fit", "Fit to Window", false},
      {"RevertButton", "Revert", "Revert", false},
      {"StartButton", "Start Conversion", "Start Conversion", false},
  };
  // Starts below zero so that a first button at x = 0 passes; after that each button must lie
  // strictly to the right of the one before.
  int lastX = -1;
  for (const auto& b : buttons) {
    QToolButton* button = Find<QToolButton>(b.name);
    EXPECT_EQ(button->text(), b.caption) << b.name;
    EXPECT_EQ(button->toolTip(), b.hint) << b.name;
    EXPECT_EQ(button->isEnabled(), b.enabled) << b.name;
    EXPECT_TRUE(button->isVisible()) << b.name;
    EXPECT_GT(button->x(), lastX) << b.name << " is out of the top bar's order";
    lastX = button->x();
  }

  auto* autoEnhance = Find<QCheckBox>("AutoEnhanceCheck");
  EXPECT_EQ(autoEnhance->text(), "Auto Enhance");
  EXPECT_FALSE(autoEnhance->isEnabled());
  auto* combo = Find<QComboBox>("StyleCombo");
  // A wrong count ends the test here, before the loop reports a failure for each name that has
  // shifted.
  ASSERT_EQ(combo->count(), kStyleCount);
  for (int i = 0; i < kStyleCount; ++i) EXPECT_EQ(combo->itemText(i), kStyles[i].Name);
  EXPECT_EQ(combo->currentText(), "Original Grimtone Style");
  EXPECT_FALSE(combo->isEnabled());
  EXPECT_EQ(Find<QLabel>("OpacityLabel")->text(), "Opacity :");
  // Hidden widgets already carry their final texts and ranges, so these can be checked before a
  // picture is open.
  EXPECT_FALSE(Find<QLabel>("OpacityLabel")->isVisible());
  auto* slider = Find<QSlider>("OpacityTrackBar");
  EXPECT_FALSE(slider->isVisible());
  EXPECT_EQ(slider->minimum(), 0);
  EXPECT_EQ(slider->maximum(), 255);

  TImageWidget* view = w.ImageWidget();
  EXPECT_FALSE(view->isEnabled());
  EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  const QImage blank = view->viewport()->grab().toImage();
  // With no picture the middle of the view, where one would be drawn, is the plain grey
  // background.
  EXPECT_EQ(blank.pixel(blank.width() / 2, blank.height() / 2) & 0xFFFFFF, 0x808080u);

  auto* status = Find<QLabel>("StatusPanel");
  EXPECT_TRUE(status->isVisible());
  // Both positions are relative to the parent, so this says that the status panel begins at or
  // below the view's lower edge.
  EXPECT_GE(status->y(), view->y() + view->height());
  auto* panel = Find<QWidget>("ProgressPanel");
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(panel->size(), QSize(330, 90));
  EXPECT_EQ(Find<QLabel>("ProgressLabel")->text(), "Conversion in progress, please wait ...");
  auto* side = Find<QWidget>("SidePanel");
  EXPECT_FALSE(side->isVisible());
  EXPECT_EQ(side->width(), 218);
  EXPECT_EQ(Find<QCheckBox>("LayerVisibleCheck")->text(), "Layer Visible");
  EXPECT_EQ(Find<QLabel>("LayerOpacityLabel")->text(), "Layer Opacity : 255");
  EXPECT_EQ(Find<QComboBox>("LayerModeCombo")->count(), 38);
  // The place in this list matters as well as the text: the layer panel test compares the combo's
  // index directly with a layer's Operation number.
  EXPECT_EQ(Find<QComboBox>("LayerModeCombo")->itemText(9), "MIN (Darken)");
  EXPECT_EQ(Find<QSlider>("OutlineTrackBar")->maximum(), 100);

  QStringList context;
  // Separators become "-", so a single string comparison covers the texts, their order and the
  // grouping. The rotate test relies on this order when it takes the first and the last action.
  for (QAction* a : w.ContextMenu()->actions()) context << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(
      context.join(","),
      "Rotate 90 CW,Rotate 90 CCW,Rotate 180,-,Flip Horizontal,Flip Vertical,-,About Quenbrill");
}

// The menu tree shows nowhere, but its keys work on the window, each only
// while its command is enabled.
TEST_F(WindowTest, ShortcutKeysActOnTheWindowAsTheStatesAllow) {
  TMainWindow& w = MakeWindow();
  EXPECT_EQ(w.findChild<QMenuBar*>(), nullptr);
  w.activateWindow();
  // Qt delivers window shortcuts to the active window, so without this wait the keys could go
  // nowhere.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  // Ctrl is held unless a call names other modifiers, so key(Qt::Key_S) means Ctrl+S.
  auto key = [&](Qt::Key aKey, Qt::KeyboardModifiers aMods = Qt::ControlModifier) {
    QTest::keyClick(&w, aKey, aMods);
  };
  QAction* undo = w.MenuAction("&Undo");
  QAction* redo = w.MenuAction("&Redo");
  // Both pointers are used throughout the test, so a menu text that no longer matches has to stop
  // it here.
  ASSERT_TRUE(undo && redo);
  // The order of the keys is compared too; Qt treats the first of them as the action's primary
  // shortcut.
  EXPECT_EQ(redo->shortcuts(),
            (QList<QKeySequence>{QKeySequence("Ctrl+R"), QKeySequence("Ctrl+Shift+Z"),
                                 QKeySequence("Ctrl+Y")}));

  // Start: Save, Copy and the zooms are off with their buttons.
  key(Qt::Key_S);
  key(Qt::Key_Plus);
  // A count of zero shows that Ctrl+S did not reach the save dialog while the command was off.
  EXPECT_EQ(fDialogs->SaveCalls, 0);
  EXPECT_FALSE(undo->isEnabled());
  fDialogs->OpenAnswers.push_back(QString::fromStdString(SamplePhoto()));
  key(Qt::Key_O);
  ASSERT_EQ(C().State(), fsImageLoaded);

  // Opening fits the picture to the view, so the zoom is first set to a known 100. From there each
  // key moves it by ten points: 110, 120, then back to 110.
  key(Qt::Key_0);
  EXPECT_DOUBLE_EQ(C().View().Zoom(), 100.0);
  key(Qt::Key_Plus);
  EXPECT_DOUBLE_EQ(C().View().Zoom(), 110.0);
  key(Qt::Key_Equal);  // the same key without Shift on most keyboards
  EXPECT_DOUBLE_EQ(C().View().Zoom(), 120.0);
  key(Qt::Key_Minus);
  EXPECT_DOUBLE_EQ(C().View().Zoom(), 110.0);
  EXPECT_TRUE(Find<QLabel>("StatusPanel")->text().endsWith(" : 110%"));
  // No save answers are queued: these two keys are judged only by whether the dialog was asked.
  key(Qt::Key_S);
  EXPECT_EQ(fDialogs->SaveCalls, 1);
  key(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(fDialogs->SaveCalls, 2);
  // Emptied first, so that an image left on the clipboard earlier can't pass for the one copied
  // now.
  QApplication::clipboard()->clear();
  key(Qt::Key_C);
  EXPECT_EQ(QApplication::clipboard()->image().size(), QSize(512, 512));

  // Undo and redo follow their stores: a turn makes an entry.
  EXPECT_FALSE(undo->isEnabled());
  // Pressed while Undo is disabled. Had it run, an entry would have appeared in the redo store,
  // which the next line checks.
  key(Qt::Key_Z);
  EXPECT_EQ(C().Proc().GetRedoCount(), 0) << "Undo ran with nothing to undo";
  // A raster of its own, built from the current bitmap, to keep the pixels from before the turn.
  const TRaster photo(*C().View().Bitmap());
  // Called on the controller and not through the window, so the window's Undo action has to follow
  // a change it did not start.
  C().Rotate180();
  ASSERT_TRUE(undo->isEnabled());
  EXPECT_FALSE(redo->isEnabled());
  key(Qt::Key_Z);
  EXPECT_TRUE(qbtest::SamePixels(*C().View().Bitmap(), photo, nullptr));
  EXPECT_FALSE(undo->isEnabled());
  struct TRedoKey {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
  };
  // Each round redoes the turn and then undoes it, which leaves the redo entry in place for the
  // next key. A key that failed would also upset the rounds after it.
  for (const TRedoKey& r : {TRedoKey{Qt::Key_R, Qt::ControlModifier},
                            TRedoKey{Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier},
                            TRedoKey{Qt::Key_Y, Qt::ControlModifier}}) {
    ASSERT_TRUE(redo->isEnabled());
    key(r.key, r.mods);  // redoes the turn
    EXPECT_FALSE(qbtest::SamePixels(*C().View().Bitmap(), photo, nullptr));
    EXPECT_FALSE(redo->isEnabled());
    key(Qt::Key_Z);  // and back
    EXPECT_TRUE(qbtest::SamePixels(*C().View().Bitmap(), photo, nullptr));
  }

  key(Qt::Key_N);
  EXPECT_EQ(C().View().Bitmap()->Width(), 1000);
  // Comes last because it closes the window and ends its use of shortcuts. The object itself lives
  // on in fWindow, so w may still be asked whether it is visible.
  key(Qt::Key_Q);
  EXPECT_FALSE(w.isVisible());
}

// ---- open, convert, styles ------------------------------------------------------------

TEST_F(WindowTest, OpenConvertAndEveryStyleShowTheComposite) {
  // Walks one photo through open, conversion and all styles, comparing the painted view with the
  // layer stack at each stage. Later parts depend on the state the earlier ones leave.
  MakeWindow();
  OpenThroughDialog(SamplePhoto());
  EXPECT_EQ(fDialogs->LastOpenFilter, TForm1::kOpenFilter);
  ASSERT_EQ(C().State(), fsImageLoaded);
  ASSERT_EQ(C().View().Bitmap()->Width(), 512);
  // 512 pixels do not fit the design view's height: the view fits them.
  EXPECT_LT(C().View().Zoom(), 100.0);
  TImageWidget* view = fWindow->ImageWidget();
  EXPECT_TRUE(view->isEnabled());
  EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  auto* status = Find<QLabel>("StatusPanel");
  EXPECT_EQ(status->text().toStdString(), C().StatusText);
  EXPECT_TRUE(status->text().startsWith("astronaut.jpg : 512 x 512 pixels : "))
      << status->text().toStdString();
  for (const char* name : {"SaveButton", "PrintButton", "CopyButton", "ZoomInButton",
                           "ZoomOutButton", "Zoom100Button", "FitButton", "StartButton"})
    EXPECT_TRUE(Find<QToolButton>(name)->isEnabled()) << name;
  EXPECT_FALSE(Find<QToolButton>("RevertButton")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>("AutoEnhanceCheck")->isEnabled());
  EXPECT_FALSE(Find<QComboBox>("StyleCombo")->isEnabled());
  EXPECT_EQ(fWindow->findChild<QListWidget*>("LayerList")->count(), 1);

  // The soft shadow: darker than the grey just beside the picture's
  // lower-right edge, plain grey far from it.
  const QImage fitted = view->viewport()->grab().toImage();
  // Taken at the fitted zoom, before ShowAt100 changes it, so that it matches the image just
  // grabbed.
  const QRect r = view->ImageRect();
  // QRect::right() is the last column inside the picture, so adding 4 gives the fourth column
  // beyond it. One channel is enough to tell a darkened grey from 0x80.
  EXPECT_LT(qRed(fitted.pixel(r.right() + 4, r.center().y())), 0x80);
  EXPECT_EQ(fitted.pixel(2, 2) & 0xFFFFFF, 0x808080u);

  ShowAt100();
  // After the 100 % and Fit buttons the text starts with two spaces; straight after Open it starts
  // with the file name itself.
  EXPECT_TRUE(status->text().startsWith("  astronaut.jpg")) << status->text().toStdString();
  EXPECT_TRUE(status->text().endsWith(" : 100%")) << status->text().toStdString();
  ExpectViewShowsComposite("opened photo");

  Click("StartButton");
  // The conversion runs to its end within the click, so the state can be checked without waiting.
  ASSERT_EQ(C().State(), fsConverted);
  EXPECT_EQ(C().View().GetLayersCount(), 7);
  EXPECT_EQ(Find<QToolButton>("StartButton")->text(), "Conversion Done");
  EXPECT_FALSE(Find<QToolButton>("StartButton")->isEnabled());
  EXPECT_TRUE(Find<QToolButton>("RevertButton")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("AutoEnhanceCheck")->isEnabled());
  EXPECT_FALSE(Find<QWidget>("ProgressPanel")->isVisible());
  EXPECT_EQ(fWindow->findChild<QListWidget*>("LayerList")->count(), 7);
  EXPECT_EQ(fWindow->findChild<QListWidget*>("LayerList")->item(6)->text(), "Layer 6");

  auto* combo = Find<QComboBox>("StyleCombo");
  ASSERT_TRUE(combo->isEnabled());
  // The loop below presses Down once per style, so it has to start at index 0 for press i to land
  // on style i.
  ASSERT_EQ(combo->currentIndex(), 0);
  ExpectViewShowsComposite(kStyles[0].Name);
  std::set<QByteArray> looks;
  // Stores the picture's raw bytes in a set, where equal looks fall together. QByteArray copies
  // the bytes here, so later painting doesn't alter what was stored.
  auto remember = [&] {
    const QImage& img = fWindow->ImageWidget()->DisplayImage();
    looks.insert(QByteArray(reinterpret_cast<const char*>(img.constBits()), img.sizeInBytes()));
  };
  remember();
  auto* slider = Find<QSlider>("OpacityTrackBar");
  for (int i = 1; i < kStyleCount; ++i) {
    QTest::keyClick(combo, Qt::Key_Down);
    // One step gone wrong would compare each later style with the wrong table row, so the test
    // stops at once.
    ASSERT_EQ(combo->currentIndex(), i);
    // The controller keeps its own copy of the combo's state; it must follow the real widget.
    ASSERT_EQ(C().StyleCombo.ItemIndex, i);
    EXPECT_EQ(slider->isVisible(), kStyles[i].SliderShown) << kStyles[i].Name;
    if (kStyles[i].SliderShown) {
      EXPECT_EQ(slider->value(), kStyles[i].TransparencyValue) << kStyles[i].Name;
    }
    ExpectViewShowsComposite(kStyles[i].Name);
    remember();
  }
  // The looks differ: the view is not showing one stale picture.
  EXPECT_GE(looks.size(), 10u);
}

TEST_F(WindowTest, ProgressPanelRepaintsWhileConverting) {
  MakeWindow();
  OpenThroughDialog(SamplePhoto());
  fWindow->resize(800, 600);
  // Lets the layout settle at 800 x 600, as the panel's place is worked out from that size further
  // down.
  QApplication::processEvents();

  // Paint events that reach the bar while the controller is converting can
  // only come from the window painting it itself: the loop is not running.
  struct TWatch : QObject {
    TForm1* c;
    int paints = 0;
    QRect panelPlace;
    QWidget* panel;
    // Looks on and returns false, so the bar still gets each event and paints itself as usual.
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint && c->State() == fsConverting) {
        // The panel is hidden again once the click returns, so its place is noted here while it is
        // being painted.
        ++paints;
        panelPlace = panel->geometry();
      }
      return false;
    }
  } watch;
  watch.c = &C();
  watch.panel = Find<QWidget>("ProgressPanel");
  Find<QProgressBar>("ProgressBar")->installEventFilter(&watch);
  // Counted before the start, so that the difference covers the conversion and the grab after it.
  const int builds = fWindow->ImageWidget()->CompositeBuilds();
  Click("StartButton");
  EXPECT_GT(watch.paints, 3);
  // The half-built stack is not drawn while converting; once at the end.
  fWindow->ImageWidget()->viewport()->grab();
  // One build in all: the grab above draws the finished stack, and nothing was built for the
  // progress steps in between.
  EXPECT_EQ(fWindow->ImageWidget()->CompositeBuilds(), builds + 1);
  // Works out to left 235 and top 291, with the design size of 330 x 90 unchanged by the larger
  // window.
  EXPECT_EQ(watch.panelPlace, QRect((800 - 330) / 2, (600 - 18) / 2, 330, 90));
  EXPECT_FALSE(watch.panel->isVisible());
}

TEST_F(WindowTest, OpacitySliderSetsLayersThreeToSix) {
  MakeWindow();
  OpenThroughDialog(SamplePhoto());
  ShowAt100();
  Click("StartButton");
  auto* combo = Find<QComboBox>("StyleCombo");
  // Nine presses from index 0 lead to entry 9; the caption check below catches a reordered style
  // table.
  for (int i = 0; i < 9; ++i) QTest::keyClick(combo, Qt::Key_Down);
  ASSERT_EQ(combo->currentText(), "Vivid Airbrush");
  auto* slider = Find<QSlider>("OpacityTrackBar");
  ASSERT_TRUE(slider->isVisible() && slider->isEnabled());
  EXPECT_EQ(slider->value(), 128);
  // A deep copy, so it keeps the look from before the slider moves.
  const QImage before = fWindow->ImageWidget()->DisplayImage().copy();

  // One page step adds 16: 128 becomes 144. The controller's track bar and layers 3 to 6 must all
  // take the same value.
  QTest::keyClick(slider, Qt::Key_PageUp);
  EXPECT_EQ(slider->value(), 144);
  EXPECT_EQ(C().OpacityTrackBar.Position, 144);
  for (int i = 3; i <= 6; ++i) EXPECT_EQ(C().View().Layers(i)->Transparency, 144) << "layer " << i;
  ExpectViewShowsComposite("opacity 144");
  EXPECT_NE(fWindow->ImageWidget()->DisplayImage(), before);

  // Home jumps to the slider's minimum, 0, the lower end of the range.
  QTest::keyClick(slider, Qt::Key_Home);
  EXPECT_EQ(C().View().Layers(5)->Transparency, 0);
  ExpectViewShowsComposite("opacity 0");
}

// ---- save, copy, print ------------------------------------------------------------------

TEST_F(WindowTest, SaveCopyAndPrintTheComposite) {
  MakeWindow();
  OpenThroughDialog(SamplePhoto());
  Click("StartButton");
  QTest::keyClick(Find<QComboBox>("StyleCombo"), Qt::Key_Down);  // "Outline Only"
  // The one reference for the whole test: both files, the clipboard and the print are compared
  // with this drawing of the stack.
  TRaster composite;
  C().View().LayersDrawTo(composite);
  const QImage expected = RasterToQImage(composite);

  const QString png = QString::fromStdString(fFiles.File("look.png"));
  const QString jpg = QString::fromStdString(fFiles.File("look.jpg"));
  // Answers are used in order, so the first click writes the PNG and the second the JPEG; the file
  // name decides the format.
  fDialogs->SaveAnswers = {png, jpg};
  Click("SaveButton");
  Click("SaveButton");
  EXPECT_EQ(fDialogs->LastSaveFilter, TForm1::kSaveFilter);
  EXPECT_EQ(fDialogs->LastSuffix, "jpg");
  EXPECT_TRUE(fDialogs->Errors.empty());
  QImage savedPng(png, "PNG");
  ASSERT_FALSE(savedPng.isNull());
  // PNG loses nothing, so the saved file must match to the pixel.
  EXPECT_EQ(savedPng.convertToFormat(QImage::Format_RGB32), expected);
  QFile jpgFile(jpg);
  ASSERT_TRUE(jpgFile.open(QIODevice::ReadOnly));
  // The leading bytes are read from the file itself, so a file with another content under a .jpg
  // name is caught.
  EXPECT_TRUE(jpgFile.read(3) == QByteArray("\xFF\xD8\xFF", 3)) << "not a JPEG file";
  QImage savedJpg(jpg, "JPG");
  ASSERT_EQ(savedJpg.size(), expected.size());
  // JPEG changes pixels, so the mean difference in grey is bounded instead. If each pixel were off
  // by 3, the sum divided by the pixel count would give 3.0, well under 12.
  double error = 0;
  for (int y = 0; y < expected.height(); ++y)
    for (int x = 0; x < expected.width(); ++x)
      error += std::abs(qGray(savedJpg.pixel(x, y)) - qGray(expected.pixel(x, y)));
  EXPECT_LT(error / (expected.width() * expected.height()), 12.0);

  QApplication::clipboard()->clear();
  Click("CopyButton");
  TRaster pasted;
  ASSERT_TRUE(QImageToRaster(QApplication::clipboard()->image(), pasted));
  std::string why;
  EXPECT_TRUE(qbtest::SamePixels(pasted, composite, &why)) << why;
  // Qt keeps override cursors on a stack; null means each one set during the save and copy was
  // taken off again.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor stayed on";

  // Set before the click, so that the print run ends in a file the test can read.
  fDialogs->PdfPath = QString::fromStdString(fFiles.File("print.pdf"));
  Click("PrintButton");
  EXPECT_EQ(fDialogs->LastJobName, "Quenbrill");
  EXPECT_EQ(fDialogs->LastCaption, "Print Preview");
  EXPECT_EQ(fDialogs->LastPrinted.convertToFormat(QImage::Format_RGB32), expected);
  QFile pdf(fDialogs->PdfPath);
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  const QByteArray bytes = pdf.readAll();
  ASSERT_TRUE(bytes.startsWith("%PDF"));
  const std::string cmd = "pdfinfo '" + fFiles.File("print.pdf") + "' 2>/dev/null";
  // popen starts a shell, so it succeeds even where pdfinfo isn't installed; the tool's absence
  // shows in the exit status below.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::string info;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) info += buf;
    // Zero means that pdfinfo ran and read the file. Otherwise the page objects are counted in the
    // raw bytes, each with the character after "/Page", because "/Type /Page" alone would also
    // match the "/Type /Pages" tree node.
    if (pclose(p) == 0) {
      EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
      EXPECT_NE(info.find("Title:           Quenbrill"), std::string::npos) << info;
    } else {
      // No pdfinfo: count the page objects.
      EXPECT_EQ(
          bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page "),
          1);
    }
  }
}

TEST_F(WindowTest, ReadErrorIsShownNamingTheFile) {
  MakeWindow();
  const std::string bad = fFiles.File("broken.jpg");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // window opens it.
  std::ofstream(bad) << "this is no picture";
  OpenThroughDialog(bad);
  // Checked with ASSERT because the next line indexes the list.
  ASSERT_EQ(fDialogs->Errors.size(), 1u);
  EXPECT_TRUE(fDialogs->Errors[0].contains("broken.jpg")) << fDialogs->Errors[0].toStdString();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // The folder doesn't exist, so the write must fail. Errors pile up in the list over the test,
  // which is why two are expected afterwards.
  fDialogs->SaveAnswers = {QString::fromStdString(fFiles.File("no/such/folder/out.png"))};
  OpenThroughDialog(SamplePhoto());
  Click("SaveButton");
  ASSERT_EQ(fDialogs->Errors.size(), 2u);
  EXPECT_TRUE(fDialogs->Errors[1].contains("out.png")) << fDialogs->Errors[1].toStdString();
}

TEST_F(WindowTest, ADamagedPhotoOpensAndAWarningBoxSaysWhatWasRead) {
  MakeWindow();
  const std::string sample = qbtest::ReadFile(SamplePhoto());
  // Keeps the first six tenths of the photo, enough for the header and part of the rows. The size
  // is multiplied before it is divided, since 6 / 10 on its own is 0 in integers.
  const std::string cut = fFiles.File("cut.jpg");
  std::ofstream(cut, std::ios::binary)
      .write(sample.data(), std::streamsize(sample.size() * 6 / 10));
  OpenThroughDialog(cut);
  EXPECT_TRUE(fDialogs->Errors.empty());
  // Damage of this kind is a warning and not an error. How many rows were read is left open; just
  // the start and the end of the text are fixed.
  ASSERT_EQ(fDialogs->Warnings.size(), 1u);
  EXPECT_TRUE(fDialogs->Warnings[0].startsWith("cut.jpg: truncated: "))
      << fDialogs->Warnings[0].toStdString();
  EXPECT_TRUE(fDialogs->Warnings[0].endsWith(" of 512 rows"))
      << fDialogs->Warnings[0].toStdString();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The picture is open as after any Open.
  EXPECT_TRUE(Find<QToolButton>("StartButton")->isEnabled());
  EXPECT_EQ(C().View().Bitmap()->Width(), 512);
  // An intact photo must add no warning, so the count stays at one.
  OpenThroughDialog(SamplePhoto());
  EXPECT_EQ(fDialogs->Warnings.size(), 1u);
}

// ---- zoom ----------------------------------------------------------------------------------

TEST_F(WindowTest, ZoomButtonsAndWheel) {
  MakeWindow();
  OpenThroughDialog(SamplePhoto());
  TImageWidget* view = fWindow->ImageWidget();
  auto* status = Find<QLabel>("StatusPanel");
  Click("Zoom100Button");
  view->viewport()->grab();  // paints, so the composite is current
  // The base for the check at the end: the button, the wheel and Fit may scale the composite but
  // must not draw the layers again.
  const int builds = view->CompositeBuilds();
  Click("ZoomInButton");
  EXPECT_DOUBLE_EQ(C().View().Zoom(), 110.0);
  // 512 * 1.1 = 563.2, cut to 563.
  EXPECT_EQ(view->ImageRect().size(), QSize(563, 563));
  EXPECT_TRUE(status->text().endsWith(" : 110%"));
  // 563 pixels are taller than the design view: a vertical scroll bar.
  EXPECT_EQ(view->verticalScrollBar()->maximum(), 563 - view->viewport()->height());
  EXPECT_TRUE(view->verticalScrollBar()->isVisible());
  EXPECT_FALSE(view->horizontalScrollBar()->isVisible());

  // A wheel notch: the status shows the zoom in effect when the
  // notification is raised, the view then shows the new zoom.
  const QPointF at = view->viewport()->rect().center();
  // An angle delta of 120 is one notch of an ordinary wheel in Qt's units.
  QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view->viewport(), &wheel);
  // The wheel multiplies where the button adds: 110 * 1.2 = 132.
  EXPECT_DOUBLE_EQ(C().View().Zoom(), 110.0 * 1.2);
  EXPECT_EQ(status->text(), "astronaut.jpg : 512 x 512 pixels : " +
                                QString::number(C().View().DpiX) + " dpi : 110%");
  // 512 * 1.32 = 675.84, cut to 675.
  EXPECT_EQ(view->ImageRect().width(), int(512 * 1.32));

  Click("FitButton");
  // Forces a paint, so that a composite marked stale by one of the zooms would be rebuilt and
  // counted by now.
  view->viewport()->grab();
  EXPECT_EQ(view->CompositeBuilds(), builds) << "a zoom drew the layer stack again";
  EXPECT_LE(view->ImageRect().height(), view->viewport()->height());
  EXPECT_LE(view->ImageRect().width(), view->viewport()->width());
  EXPECT_TRUE(status->text().startsWith("  astronaut.jpg"));
}

// ---- revert, rotate ------------------------------------------------------------------------

TEST_F(WindowTest, RevertBringsBackThePhoto) {
  MakeWindow();
  OpenThroughDialog(SamplePhoto());
  ShowAt100();
  // Taken before the conversion, to compare with layer 0 after Revert.
  const TRaster photo(*C().View().Layers(0)->Bitmap);
  Click("StartButton");
  Click("RevertButton");
  // Revert has a state of its own, distinct from fsImageLoaded, though the buttons offer the same
  // choices as after Open.
  EXPECT_EQ(C().State(), fsAfterRevert);
  EXPECT_EQ(C().View().GetLayersCount(), 1);
  EXPECT_FALSE(Find<QToolButton>("RevertButton")->isEnabled());
  EXPECT_TRUE(Find<QToolButton>("StartButton")->isEnabled());
  EXPECT_EQ(Find<QToolButton>("StartButton")->text(), "Start Conversion");
  EXPECT_FALSE(Find<QComboBox>("StyleCombo")->isEnabled());
  EXPECT_FALSE(Find<QSlider>("OpacityTrackBar")->isEnabled());
  EXPECT_TRUE(Find<QCheckBox>("AutoEnhanceCheck")->isEnabled());
  EXPECT_EQ(fWindow->findChild<QListWidget*>("LayerList")->count(), 1);
  ExpectViewShowsComposite("after Revert");
  std::string why;
  EXPECT_TRUE(qbtest::SamePixels(*C().View().Layers(0)->Bitmap, photo, &why)) << why;
}

TEST_F(WindowTest, RotateFromTheContextMenuTurnsEveryLayer) {
  MakeWindow();
  // The sides differ, so a quarter turn shows in the sizes as well as in the pixels.
  OpenThroughDialog(WriteTestImage(64, 40, "wide.png").toStdString());
  ShowAt100();
  const TRaster photo(*C().View().Layers(0)->Bitmap);
  Click("StartButton");
  ASSERT_EQ(C().View().GetLayersCount(), 7);
  ExpectViewShowsComposite("converted");

  TImageWidget* view = fWindow->ImageWidget();
  const QPoint at = view->ImageRect().center();
  // The event carries the position twice: in the viewport, and on the screen where a menu pops up.
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
  QApplication::sendEvent(view->viewport(), &menuEvent);
  QMenu* menu = fWindow->ContextMenu();
  // The menu is open as soon as the event returns and doesn't block, which leaves the test free to
  // click in it.
  ASSERT_TRUE(menu->isVisible());
  QAction* cw = menu->actions().at(0);
  ASSERT_EQ(cw->text(), "Rotate 90 CW");
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(cw).center());
  EXPECT_FALSE(menu->isVisible());

  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(C().View().Layers(i)->Bitmap->Width(), 40) << "layer " << i;
    EXPECT_EQ(C().View().Layers(i)->Bitmap->Height(), 64) << "layer " << i;
  }
  // Clockwise: the old left column becomes the top row.
  const TRaster& turned = *C().View().Layers(0)->Bitmap;
  // Pixel (x,y) of the turned picture comes from (y, 39 - x) of the old one: the top left (0,0)
  // from the old bottom left (0,39), the top right (39,0) from the old top left (0,0). Steps of 7
  // and 5 sample 80 points.
  for (int y = 0; y < 64; y += 7)
    for (int x = 0; x < 40; x += 5)
      ASSERT_EQ(turned.GetPixelRGB(x, y), photo.GetPixelRGB(y, 39 - x)) << x << "," << y;
  EXPECT_EQ(view->ImageRect().size(), QSize(40, 64));
  ExpectViewShowsComposite("rotated");

  // The last item shows the about box.
  QApplication::sendEvent(view->viewport(), &menuEvent);
  QTest::mouseClick(menu, Qt::LeftButton, {},
                    menu->actionGeometry(menu->actions().last()).center());
  EXPECT_EQ(fDialogs->AboutCalls, 1);
  EXPECT_EQ(fDialogs->LastAboutText, "About|Quenbrill|Version 1.2b|Get more software from|OK");
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(WindowTest, CloseWritesPlacementAndNextWindowRestoresIt) {
  MakeWindow();
  // Differs from the design size of 642 x 462 and lies above the minimum, so the restored values
  // can't be mistaken for defaults.
  fWindow->setGeometry(120, 90, 700, 520);
  QApplication::processEvents();
  // Closing writes the settings file; the window object stays until the next MakeWindow replaces
  // it.
  ASSERT_TRUE(fWindow->close());
  const std::string ini = fConfig.File("Harvane/Quenbrill.ini");
  std::ifstream in(ini);
  ASSERT_TRUE(in.good()) << ini;
  std::stringstream text;
  text << in.rdbuf();
  for (const char* line :
       {"[Main]", "Left=120", "Top=90", "Width=700", "Height=520", "Maximized=0"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << " missing in\n" << text.str();

  // A second window on the same settings folder, standing for the next start of the program.
  MakeWindow();
  EXPECT_EQ(fWindow->geometry(), QRect(120, 90, 700, 520));
  EXPECT_FALSE(fWindow->isMaximized());
  fWindow->showMaximized();
  QApplication::processEvents();
  ASSERT_TRUE(fWindow->isMaximized());
  ASSERT_TRUE(fWindow->close());

  // Maximised: the restored rectangle is kept and the next window opens maximised.
  MakeWindow();
  EXPECT_TRUE(fWindow->isMaximized());
  // normalGeometry is the rectangle a maximised window goes back to. It shows that closing while
  // maximised did not write the screen-filling size over the old one.
  EXPECT_EQ(fWindow->normalGeometry(), QRect(120, 90, 700, 520));
}

// ---- the progress panel, captions, the status panel --------------------------------------

// Grabs the whole window once while the conversion is under way.
class TGrabbingWindow : public TMainWindow {
 public:
  using TMainWindow::TMainWindow;
  // Off until the photo is open, so that progress reported by the open can't trigger the grab.
  bool Armed = false;
  // Null until the grab is made; that also serves as the mark that it is still to be taken.
  QImage Grabbed;
  // The base class runs first, so that the panel already shows this progress when the window is
  // grabbed.
  void ProgressChanged(int aPercent) override {
    TMainWindow::ProgressChanged(aPercent);
    if (Armed && Grabbed.isNull() && aPercent >= 30 && Controller().State() == fsConverting)
      Grabbed = grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
};

TEST_F(WindowTest, TheProgressPanelPaintsItsOwnBackground) {
  // This test builds its own window because it needs the subclass. fWindow stays empty, so Click,
  // Find and C() can't be used here.
  auto dialogs = std::make_unique<TScriptedDialogs>();
  // Queued before the move, as the pointer is handed over to the window and empty afterwards.
  dialogs->OpenAnswers.push_back(QString::fromStdString(SamplePhoto()));
  TGrabbingWindow w(std::move(dialogs));
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.resize(800, 600);
  QTest::mouseClick(w.findChild<QToolButton*>("OpenButton"), Qt::LeftButton);
  ASSERT_EQ(w.Controller().State(), fsImageLoaded);
  w.Armed = true;
  QTest::mouseClick(w.findChild<QToolButton*>("StartButton"), Qt::LeftButton);
  ASSERT_FALSE(w.Grabbed.isNull()) << "no progress while converting";

  // The panel's margin, left of its text and bar, shows the panel's own
  // colour all the way down, not the photo under it.
  auto* panel = w.findChild<QWidget*>("ProgressPanel");
  // The grab covers the whole window, so the panel's place is turned into window coordinates.
  const QRect place(panel->mapTo(&w, QPoint(0, 0)), panel->size());
  const QRgb fill = panel->palette().color(QPalette::Window).rgb() & 0xFFFFFF;
  const QImage photo = w.ImageWidget()->DisplayImage();
  // Counts the rows where the picture beneath has another colour than the panel. Without such
  // rows, finding the panel's colour would not prove that the panel painted it.
  int underDiffers = 0;
  for (int y = place.top() + 6; y < place.bottom() - 6; ++y) {
    const int x = place.left() + 8;
    ASSERT_EQ(w.Grabbed.pixel(x, y) & 0xFFFFFF, fill) << "at " << x << "," << y;
    // From window to viewport coordinates, then relative to the picture's corner. Points that fall
    // beside the picture are left out of the count.
    const QPoint inView = w.ImageWidget()->viewport()->mapFrom(&w, QPoint(x, y)) -
                          w.ImageWidget()->ImageRect().topLeft();
    if (photo.rect().contains(inView) && (photo.pixel(inView) & 0xFFFFFF) != fill) ++underDiffers;
  }
  EXPECT_GT(underDiffers, 10) << "the photo under the panel does not tell the two apart";
}

// Qt gives the application name as the display name when none has been set, so the two being equal
// is how an unset display name shows.
TEST_F(WindowTest, CaptionsAreTheirOwnAndTheStatusPanelIsSetOff) {
  TMainWindow& w = MakeWindow();
  EXPECT_EQ(w.windowTitle(), "Quenbrill");
  // No display name: the window system would append it to every caption
  // ("About — Quenbrill", "Print Preview — Quenbrill").
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());

  auto* status = Find<QLabel>("StatusPanel");
  const QImage strip = status->grab().toImage();
  // No picture is open and the panel has no text, so the strip shows its bare fill near the bottom
  // and its edge in row 0.
  const QRgb inside = strip.pixel(strip.width() / 2, strip.height() - 2) & 0xFFFFFF;
  const QRgb edge = strip.pixel(strip.width() / 2, 0) & 0xFFFFFF;
  EXPECT_NE(inside, 0x808080u) << "the status panel has the view's grey";
  EXPECT_LT(qGray(edge), qGray(inside)) << "no edge between the view and the status panel";
}

// ---- a failed Open, drops, the title ---------------------------------------------------------

TEST_F(WindowTest, AFailedOpenLeavesTheWindowAsItWas) {
  // Tried twice: first on an empty window, which must stay empty, then on a converted photo, which
  // must keep its title, status, layers and looks.
  TMainWindow& w = MakeWindow();
  const std::string bad = fFiles.File("damaged.jpg");
  // Begins with a JPEG's leading bytes and goes on as text, where broken.jpg in the read error
  // test is text from its first byte.
  std::ofstream(bad) << "\xFF\xD8\xFF\xE0 this is no picture";
  OpenThroughDialog(bad);
  ASSERT_EQ(fDialogs->Errors.size(), 1u);
  EXPECT_EQ(w.windowTitle(), "Quenbrill");
  EXPECT_EQ(Find<QLabel>("StatusPanel")->text(), "");
  for (const char* name : {"SaveButton", "PrintButton", "StartButton"})
    EXPECT_FALSE(Find<QToolButton>(name)->isEnabled()) << name;
  EXPECT_FALSE(w.ImageWidget()->isEnabled());

  OpenThroughDialog(SamplePhoto());
  ShowAt100();
  Click("StartButton");
  ASSERT_EQ(C().State(), fsConverted);
  const QString title = w.windowTitle(), status = Find<QLabel>("StatusPanel")->text();
  // Copied, so that a repaint after the failed open can't change the picture it is compared with.
  const QImage shown = w.ImageWidget()->DisplayImage().copy();
  OpenThroughDialog(bad);
  ASSERT_EQ(fDialogs->Errors.size(), 2u);
  EXPECT_EQ(w.windowTitle(), title);
  EXPECT_EQ(Find<QLabel>("StatusPanel")->text(), status);
  EXPECT_EQ(Find<QToolButton>("StartButton")->text(), "Conversion Done");
  EXPECT_FALSE(Find<QToolButton>("StartButton")->isEnabled());
  EXPECT_TRUE(Find<QComboBox>("StyleCombo")->isEnabled());
  EXPECT_EQ(LayerList()->count(), 7);
  EXPECT_EQ(w.ImageWidget()->DisplayImage(), shown);
  ExpectViewShowsComposite("after the failed Open");
}

TEST_F(WindowTest, ADroppedPictureOpensAsOpenDoes) {
  TMainWindow& w = MakeWindow();
  // Plays the events of a drag in their real order and returns whether the drop was taken. A
  // refused enter ends it, as no drop follows then. The mime data outlives both events, which hold
  // just a pointer to it.
  auto drop = [&](const QString& aPath) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(aPath)});
    const QPoint at = w.rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &dropped);
    return dropped.isAccepted();
  };
  const std::string notes = fFiles.File("notes.txt");
  std::ofstream(notes) << "not a picture";
  EXPECT_FALSE(drop(QString::fromStdString(notes)));
  EXPECT_TRUE(drop(QString::fromStdString(SamplePhoto())));
  // The event loop is run until the photo is loaded, so the open may take place after the drop
  // event has been answered.
  ASSERT_TRUE(WaitFor([&] { return C().State() == fsImageLoaded; }));
  // The file came from the drop alone; no open dialog was asked.
  EXPECT_EQ(fDialogs->OpenCalls, 0);
  EXPECT_EQ(C().FileName(), SamplePhoto());
  EXPECT_EQ(C().View().Bitmap()->Width(), 512);
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8("astronaut.jpg \u2014 Quenbrill"));
  EXPECT_TRUE(Find<QLabel>("StatusPanel")->text().startsWith("astronaut.jpg : 512 x 512"));
  EXPECT_TRUE(Find<QToolButton>("StartButton")->isEnabled());
}

// The program opens the file named on its command line; one it cannot read
// fails the window's picture-taking run.
TEST_F(WindowTest, TheCommandLineOpensItsFile) {
  const QString shot = QString::fromStdString(fFiles.File("shot.png"));
  // Starts the real program as a process of its own and returns its exit code. The platform and
  // the settings folder are handed over in its environment.
  auto run = [&](const std::string& aFile) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(fConfig.Path()));
    p.setProcessEnvironment(env);
    p.start(QUENBRILL_GUI_BIN, {QString::fromStdString(aFile), "--screenshot", shot});
    EXPECT_TRUE(p.waitForFinished(30000));
    return p.exitCode();
  };
  EXPECT_EQ(run(SamplePhoto()), 0);
  EXPECT_FALSE(QImage(shot).isNull());
  // Judged by the exit code alone, since the picture from the first run still lies at the same
  // path.
  EXPECT_EQ(run(fFiles.File("missing.jpg")), 1);
}

// ---- save options --------------------------------------------------------------------------

TEST_F(WindowTest, SaveOptionsHoldForTheSession) {
  MakeWindow();
  OpenThroughDialog(SamplePhoto());
  const QString plain = QString::fromStdString(fFiles.File("plain.jpg"));
  const QString fine = QString::fromStdString(fFiles.File("fine.jpg"));
  const QString again = QString::fromStdString(fFiles.File("again.jpg"));
  fDialogs->SaveAnswers = {plain, fine, again};
  // A file that can't be opened gives an empty array, so the failure shows in the quality check.
  auto bytes = [](const QString& aPath) {
    QFile f(aPath);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  Click("SaveButton");
  EXPECT_EQ(EstimateJpegQuality(bytes(plain)), 80);
  // The options dialog as the save dialog's button opens it, answered 95.
  fDialogs->SaveOptions = [](TIOParams& aParams) {
    TSaveOptionsDialog d(*FindFileFormatByType(ioJPEG), aParams);
    auto* quality = d.findChild<QSpinBox*>("JpegQuality");
    ASSERT_NE(quality, nullptr);
    // The dialog must open with the quality in force, 80, the one the first save was written with.
    EXPECT_EQ(quality->value(), 80);
    // Sets the spin box; accept() below then closes the dialog as its OK would.
    quality->setValue(95);
    d.accept();
  };
  Click("SaveButton");
  EXPECT_EQ(EstimateJpegQuality(bytes(fine)), 95);
  Click("SaveButton");  // no options this time: they stay
  EXPECT_EQ(EstimateJpegQuality(bytes(again)), 95);
  EXPECT_TRUE(fDialogs->Errors.empty());
}

// ---- the layer panel -----------------------------------------------------------------------

TEST_F(WindowTest, TheLayerPanelOpensWithF7AndRunsItsCommands) {
  TMainWindow& w = MakeWindow();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  auto* side = Find<QWidget>("SidePanel");
  EXPECT_FALSE(side->isVisible());
  OpenThroughDialog(WriteTestImage(96, 64, "small.png").toStdString());
  // Opened before ShowAt100, so that the resize lays out the view and the panel together and the
  // picture still fits.
  QTest::keyClick(&w, Qt::Key_F7);
  ASSERT_TRUE(side->isVisible());
  EXPECT_GE(side->x(), w.ImageWidget()->x() + w.ImageWidget()->width());
  ShowAt100();
  Click("StartButton");
  ASSERT_EQ(C().State(), fsConverted);

  QListWidget* list = LayerList();
  ASSERT_EQ(list->count(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(list->item(i)->text(), QString("Layer %1").arg(i));

  // A blend mode chosen for a visible colour layer changes the picture.
  int layer = -1;
  // Takes the first layer from 2 to 6 that is visible and not pf1g. A hidden layer would not do,
  // as its mode has no effect on the picture.
  for (int i = 2; i < 7 && layer < 0; ++i)
    if (C().View().Layers(i)->Visible && C().View().Layers(i)->Bitmap->PixelFormat() != pf1g)
      layer = i;
  ASSERT_GE(layer, 0);
  ClickLayer(layer);
  ASSERT_EQ(C().View().LayersCurrent(), layer);
  auto* mode = Find<QComboBox>("LayerModeCombo");
  const int op = C().View().Layers(layer)->Operation;
  EXPECT_EQ(mode->currentIndex(), op);
  const QImage before = w.ImageWidget()->DisplayImage().copy();
  // Steps to a neighbouring mode that surely exists: from 0 down the list to 1, otherwise up, say
  // from 5 to 4, which also works on the last entry.
  QTest::keyClick(mode, op == 0 ? Qt::Key_Down : Qt::Key_Up);
  EXPECT_NE(C().View().Layers(layer)->Operation, op);
  EXPECT_NE(w.ImageWidget()->DisplayImage(), before);
  ExpectViewShowsComposite("another blend mode");

  // Visibility and opacity of the current layer.
  auto* visible = Find<QCheckBox>("LayerVisibleCheck");
  // Clicks near the left end, where the box is. A check box reacts over its box and text, and the
  // centre of a wide one can lie outside both.
  QTest::mouseClick(visible, Qt::LeftButton, {}, QPoint(8, visible->height() / 2));
  EXPECT_FALSE(C().View().Layers(layer)->Visible);
  ExpectViewShowsComposite("layer hidden");
  QTest::keyClick(Find<QScrollBar>("LayerOpacityBar"), Qt::Key_PageUp);
  // The step itself isn't fixed here; the label just has to name the value the layer now has.
  const int opacity = C().View().Layers(layer)->Transparency;
  EXPECT_EQ(Find<QLabel>("LayerOpacityLabel")->text(), QString("Layer Opacity : %1").arg(opacity));

  // Delete on layer 0 does nothing; on an added layer it removes it.
  ClickLayer(0);
  // Taken with layer 0 current, to show that the refused delete left the picture alone.
  const QImage composite = w.ImageWidget()->DisplayImage().copy();
  Click("LayerDeleteButton");
  EXPECT_EQ(C().View().GetLayersCount(), 7);
  EXPECT_EQ(list->count(), 7);
  EXPECT_EQ(w.ImageWidget()->DisplayImage(), composite);
  Click("LayerAddButton");
  EXPECT_EQ(list->count(), 8);
  // The new layer lies on top and is selected, so the delete that follows removes this one and no
  // other.
  EXPECT_TRUE(list->item(7)->isSelected());
  Click("LayerDeleteButton");
  EXPECT_EQ(list->count(), 7);

  // Two layers picked with Ctrl merge into one; Flatten leaves one.
  ClickLayer(5);
  ClickLayer(6, Qt::ControlModifier);
  Click("LayerMergeButton");
  EXPECT_EQ(list->count(), 6);
  Click("LayerFlattenButton");
  EXPECT_EQ(list->count(), 1);
  ExpectViewShowsComposite("flattened");

  QTest::keyClick(&w, Qt::Key_F7);
  EXPECT_FALSE(side->isVisible());
}

TEST_F(WindowTest, TheLayerPanelIsShownAgainAfterARestart) {
  TMainWindow& w = MakeWindow();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QTest::keyClick(&w, Qt::Key_F7);
  ASSERT_TRUE(w.close());
  // Destroys the window w refers to, so w must not be used from here on; Find looks in the new
  // window.
  MakeWindow();
  EXPECT_TRUE(Find<QWidget>("SidePanel")->isVisible());
}

}  // namespace
