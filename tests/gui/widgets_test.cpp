// The pieces under the window: the TRaster <-> QImage conversion and the
// real Qt dialogs as TQtDialogs runs them, driven by timers that answer them.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPrintPreviewDialog>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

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
      for (int x = 0; x < 37; ++x) ASSERT_EQ(img.pixel(x, y) & 0xFFFFFF, src.GetPixelRGB(x, y)) << x << "," << y;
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

// Runs aAnswer on the first modal dialog of type T that shows up.
template <class T>
void AnswerWhenShown(std::function<void(T*)> aAnswer) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, aAnswer] {
    if (T* d = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      aAnswer(d);
    }
  });
  timer->start();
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
  EXPECT_EQ(open[0], "All Graphic Files (*.tif *.TIF *.gif *.GIF *.jpg *.JPG *.pcx *.PCX *.bmp *.BMP *.png *.PNG "
                     "*.tga *.TGA)");
  EXPECT_EQ(FilterSuffix(QtNameFilters(TForm1::kSaveFilter)[4]), "png");
  EXPECT_EQ(FilterSuffix("JPEG Bitmap (JPG) (*.jpg *.JPG)"), "jpg");
}

TEST(Dialogs, SaveDialogAppendsTheSuffixAndAsksBeforeReplacing) {
  qbtest::TTempDir dir;
  TQtDialogs dialogs;
  QStringList types;
  QString suffix;
  AnswerWhenShown<QFileDialog>([&](QFileDialog* d) {
    types = ComboTexts(d, "fileTypeCombo");
    suffix = d->defaultSuffix();
    d->selectFile(QString::fromStdString(dir.File("picture")));
    static_cast<QDialog*>(d)->accept();
  });
  QString path;
  ASSERT_TRUE(dialogs.SaveFile(nullptr, TForm1::kSaveFilter, "jpg", path));
  EXPECT_EQ(path.toStdString(), dir.File("picture.jpg"));
  EXPECT_EQ(suffix, "jpg");
  ASSERT_EQ(types.size(), 7);
  EXPECT_EQ(types[0], "JPEG Bitmap (JPG)");
  EXPECT_EQ(types[6], "Targa Bitmap (TGA)");

  // An existing file: the dialog asks, and "No" keeps it open; then Cancel.
  QFile(QString::fromStdString(dir.File("old.png"))).open(QIODevice::WriteOnly);
  QString asked;
  AnswerWhenShown<QFileDialog>([&](QFileDialog* d) {
    d->selectFile(QString::fromStdString(dir.File("old.png")));
    AnswerWhenShown<QMessageBox>([&, d](QMessageBox* box) {
      asked = box->text();
      box->button(QMessageBox::No)->click();
      QTimer::singleShot(20, d, &QDialog::reject);
    });
    QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
  });
  EXPECT_FALSE(dialogs.SaveFile(nullptr, TForm1::kSaveFilter, "jpg", path));
  EXPECT_TRUE(asked.contains("old.png")) << asked.toStdString();
}

TEST(Dialogs, OpenDialogReturnsTheChosenFile) {
  qbtest::TTempDir dir;
  const QString file = QString::fromStdString(dir.File("photo.JPG"));
  QFile(file).open(QIODevice::WriteOnly);
  TQtDialogs dialogs;
  QStringList types;
  AnswerWhenShown<QFileDialog>([&](QFileDialog* d) {
    types = ComboTexts(d, "fileTypeCombo");
    d->selectFile(file);
    static_cast<QDialog*>(d)->accept();
  });
  QString path;
  ASSERT_TRUE(dialogs.OpenFile(nullptr, TForm1::kOpenFilter, path));
  EXPECT_EQ(path, file);
  ASSERT_EQ(types.size(), 8);
  EXPECT_EQ(types[0], "All Graphic Files");
  AnswerWhenShown<QFileDialog>([](QFileDialog* d) { d->reject(); });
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
  AnswerWhenShown<QDialog>([](QDialog* d) { d->findChild<QPushButton*>("OKButton")->click(); });
  dialogs.About(nullptr, box);  // returns only when OK was clicked

  QString shown;
  AnswerWhenShown<QMessageBox>([&](QMessageBox* m) {
    shown = m->text();
    m->button(QMessageBox::Ok)->click();
  });
  dialogs.Error(nullptr, "photo.bmp: header width 0");
  EXPECT_EQ(shown, "photo.bmp: header width 0");

  QString title;
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(Qt::red);
  AnswerWhenShown<QPrintPreviewDialog>([&](QPrintPreviewDialog* p) {
    title = p->windowTitle();
    p->reject();
  });
  dialogs.PrintPreview(nullptr, picture, "Quenbrill", "Print Preview");
  EXPECT_EQ(title, "Print Preview");
}

}  // namespace
