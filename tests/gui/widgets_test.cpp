// The pieces under the window: the TRaster <-> QImage conversion and the
// real Qt dialogs as TQtDialogs runs them, driven by timers that answer them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPrintPreviewDialog>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/About.h"
#include "app/Unit1.h"
#include "common/testutil.h"
#include "gui/dialogs.h"
#include "gui/imageconv.h"

namespace {

// ---- TRaster <-> QImage --------------------------------------------------------------------

TEST(ImageConversion, TwentyFourBitRoundTripsExactly) {
  for (TRasterOrigin origin : {orTOPLEFT, orBOTTOMLEFT}) {
    TRaster src;
    qbtest::RandomImage(src, 37, 11, 5);
    src.SetOrigin(origin);
    const QImage img = RasterToQImage(src);
    ASSERT_EQ(img.format(), QImage::Format_RGB32);
    ASSERT_EQ(img.size(), QSize(37, 11));
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 37; ++x)
        ASSERT_EQ(img.pixel(x, y) & 0xFFFFFF, src.GetPixelRGB(x, y)) << x << "," << y;
    TRaster back;
    ASSERT_TRUE(QImageToRaster(img, back));
    src.SetOrigin(orTOPLEFT);
    std::string why;
    EXPECT_TRUE(qbtest::SamePixels(back, src, &why)) << why;
    EXPECT_FALSE(back.HasAlphaChannel());
  }
}

TEST(ImageConversion, OtherFormatsAndAlpha) {
  TRaster grey(5, 3, pf8g);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) grey.ScanLine(y)[x] = uint8_t(x * 50 + y);
  QImage g = RasterToQImage(grey);
  EXPECT_EQ(g.pixel(4, 2) & 0xFFFFFF, 0xCACACAu);

  TRaster bw(9, 2, pf1g);
  bw.Fill(0);
  bw.ScanLine(1)[0] = 0x80;  // first pixel of row 1 white
  QImage b = RasterToQImage(bw);
  EXPECT_EQ(b.pixel(0, 1) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(b.pixel(1, 1) & 0xFFFFFF, 0u);

  TRaster rgb(4, 4, pf24RGB);
  rgb.Fill(0x336699);
  TRaster* alpha = rgb.AlphaChannel();
  alpha->Fill(255);
  alpha->ScanLine(2)[3] = 7;
  alpha->SetFull(false);
  QImage a = RasterToQImage(rgb);
  ASSERT_EQ(a.format(), QImage::Format_ARGB32);
  EXPECT_EQ(qAlpha(a.pixel(3, 2)), 7);
  EXPECT_EQ(a.pixel(0, 0), qRgba(0x33, 0x66, 0x99, 255));
  TRaster back;
  ASSERT_TRUE(QImageToRaster(a, back));
  ASSERT_TRUE(back.HasAlphaChannel());
  EXPECT_EQ(back.AlphaChannelOrNull()->ScanLine(2)[3], 7);
  EXPECT_EQ(back.GetPixelRGB(3, 2), 0x336699u);

  EXPECT_TRUE(RasterToQImage(TRaster()).isNull());
  TRaster untouched(2, 2, pf24RGB);
  EXPECT_FALSE(QImageToRaster(QImage(), untouched));
  EXPECT_EQ(untouched.Width(), 2);

  TRaster big;
  qbtest::RandomImage(big, 300, 100, 9);
  const QImage thumb = RasterThumbnail(big, 64);
  EXPECT_EQ(thumb.size(), QSize(64, 21));
  EXPECT_EQ(thumb.pixel(0, 0) & 0xFFFFFF, big.GetPixelRGB(0, 0));
}

// ---- the real dialogs ------------------------------------------------------------------------

QStringList ComboTexts(QWidget* aDialog, const char* aName);
void TypeAndAccept(QFileDialog* aDialog, const QString& aPath);

// Polls the active modal dialog (null when none) every 10 ms with aStep
// until it returns true; the timer dies with the returned handle, so a test
// that leaves early leaves nothing running. A file dialog loads its folder
// in the background and may clear a name put in too early, so the steps
// type the name again on each poll until the dialog takes it, and press the
// button through the event queue (a timer does not fire again inside its
// own slot, so a box opened from the slot could never be answered). After
// 5 s every modal dialog is rejected, so a test fails instead of hanging.
[[nodiscard]] std::unique_ptr<QTimer> Drive(std::function<bool(QWidget*)> aStep) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(10);
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QTimer* t = timer.get();
  QObject::connect(t, &QTimer::timeout, [t, aStep, started] {
    if (started->elapsed() > 5000) {
      ADD_FAILURE() << "dialog not answered in time";
      t->stop();
      while (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
      return;
    }
    if (aStep(QApplication::activeModalWidget())) t->stop();
  });
  timer->start();
  return timer;
}

// A step that runs aAnswer on the first modal dialog of type T.
template <class T>
std::function<bool(QWidget*)> Once(std::function<void(T*)> aAnswer) {
  return [aAnswer](QWidget* aModal) {
    T* d = qobject_cast<T*>(aModal);
    if (d) aAnswer(d);
    return d != nullptr;
  };
}

// A step that answers one file dialog with aPath and is done once that
// dialog has gone.
std::function<bool(QWidget*)> AnswerFileDialog(const QString& aPath, QStringList* aTypes = nullptr,
                                               QString* aSuffix = nullptr) {
  auto mine = std::make_shared<QPointer<QFileDialog>>();
  auto seen = std::make_shared<bool>(false);
  return [=](QWidget* aModal) {
    if (*seen) {
      if (mine->isNull() || aModal != mine->data()) return true;
    } else if (auto* d = qobject_cast<QFileDialog*>(aModal)) {
      *seen = true;
      *mine = d;
      if (aTypes) *aTypes = ComboTexts(d, "fileTypeCombo");
      if (aSuffix) *aSuffix = d->defaultSuffix();
    } else {
      return false;
    }
    TypeAndAccept(mine->data(), aPath);
    return false;
  };
}

// Types aPath's name into a file dialog and presses its default button.
void TypeAndAccept(QFileDialog* aDialog, const QString& aPath) {
  aDialog->selectFile(aPath);
  if (auto* edit = aDialog->findChild<QLineEdit*>("fileNameEdit"))
    edit->setText(QFileInfo(aPath).fileName());
  QMetaObject::invokeMethod(aDialog, "accept", Qt::QueuedConnection);
}

QStringList ComboTexts(QWidget* aDialog, const char* aName) {
  QStringList out;
  if (auto* c = aDialog->findChild<QComboBox*>(aName))
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

TEST(Dialogs, FilterTextsBecomeQtNameFilters) {
  const QStringList open = QtNameFilters(TForm1::kOpenFilter);
  ASSERT_EQ(open.size(), 8);
  EXPECT_EQ(
      open[0],
      "All Graphic Files (*.tif *.TIF *.gif *.GIF *.jpg *.JPG *.pcx *.PCX *.bmp *.BMP *.png *.PNG "
      "*.tga *.TGA)");
  EXPECT_EQ(FilterSuffix(QtNameFilters(TForm1::kSaveFilter)[4]), "png");
  EXPECT_EQ(FilterSuffix("JPEG Bitmap (JPG) (*.jpg *.JPG)"), "jpg");
}

TEST(Dialogs, SaveDialogAppendsTheSuffixAndAsksBeforeReplacing) {
  qbtest::TTempDir dir;
  TQtDialogs dialogs;
  QStringList types;
  QString suffix;
  QString path;
  TIOParams params;
  {
    auto driver =
        Drive(AnswerFileDialog(QString::fromStdString(dir.File("picture")), &types, &suffix));
    ASSERT_TRUE(dialogs.SaveFile(nullptr, TForm1::kSaveFilter, "jpg", path, params));
  }
  EXPECT_EQ(path.toStdString(), dir.File("picture.jpg"));
  EXPECT_EQ(suffix, "jpg");
  ASSERT_EQ(types.size(), 7);
  EXPECT_EQ(types[0], "JPEG Bitmap (JPG)");
  EXPECT_EQ(types[6], "Targa Bitmap (TGA)");

  // An existing file: the dialog asks first; "No" keeps the dialog open,
  // then Cancel closes it without a path.
  QFile(QString::fromStdString(dir.File("old.png"))).open(QIODevice::WriteOnly);
  QString asked;
  bool refused = false;
  auto driver = Drive([&](QWidget* aModal) {
    if (auto* box = qobject_cast<QMessageBox*>(aModal)) {
      asked = box->text();
      box->button(QMessageBox::No)->click();
      refused = true;
      return false;
    }
    auto* d = qobject_cast<QFileDialog*>(aModal);
    if (!d) return false;
    if (refused) {
      d->reject();
      return true;
    }
    TypeAndAccept(d, QString::fromStdString(dir.File("old.png")));
    return false;
  });
  EXPECT_FALSE(dialogs.SaveFile(nullptr, TForm1::kSaveFilter, "jpg", path, params))
      << path.toStdString();
  EXPECT_TRUE(asked.contains("old.png")) << asked.toStdString();
}

TEST(Dialogs, OpenDialogReturnsTheChosenFile) {
  qbtest::TTempDir dir;
  const QString file = QString::fromStdString(dir.File("photo.JPG"));
  QFile(file).open(QIODevice::WriteOnly);
  TQtDialogs dialogs;
  QStringList types;
  QString path;
  {
    auto driver = Drive(AnswerFileDialog(file, &types));
    ASSERT_TRUE(dialogs.OpenFile(nullptr, TForm1::kOpenFilter, path));
  }
  EXPECT_EQ(path, file);
  ASSERT_EQ(types.size(), 8);
  EXPECT_EQ(types[0], "All Graphic Files");
  auto cancel = Drive(Once<QFileDialog>([](QFileDialog* d) { d->reject(); }));
  EXPECT_FALSE(dialogs.OpenFile(nullptr, TForm1::kOpenFilter, path));
}

TEST(Dialogs, AboutBoxErrorBoxAndPrintPreview) {
  TAboutBox box;
  auto about = MakeAboutDialog(nullptr, box);
  EXPECT_EQ(about->windowTitle(), "About");
  EXPECT_EQ(about->findChild<QLabel*>("ProductName")->text(), "Quenbrill");
  EXPECT_EQ(about->findChild<QLabel*>("Version")->text(), "Version 1.2b");
  EXPECT_EQ(about->findChild<QLabel*>("Comments")->text(), "Get more software from");
  EXPECT_EQ(about->findChild<QPushButton*>("OKButton")->text(), "OK");

  TQtDialogs dialogs;
  auto ok =
      Drive(Once<QDialog>([](QDialog* d) { d->findChild<QPushButton*>("OKButton")->click(); }));
  dialogs.About(nullptr, box);  // returns only when OK was clicked

  QString shown;
  auto answer = Drive(Once<QMessageBox>([&](QMessageBox* m) {
    shown = m->text();
    m->button(QMessageBox::Ok)->click();
  }));
  dialogs.Error(nullptr, "photo.bmp: header width 0");
  EXPECT_EQ(shown, "photo.bmp: header width 0");

  QString title;
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(Qt::red);
  auto close = Drive(Once<QPrintPreviewDialog>([&](QPrintPreviewDialog* p) {
    title = p->windowTitle();
    p->reject();
  }));
  dialogs.PrintPreview(nullptr, picture, "Quenbrill", "Print Preview");
  EXPECT_EQ(title, "Print Preview");
}

}  // namespace
