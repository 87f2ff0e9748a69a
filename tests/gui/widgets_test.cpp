// The pieces under the window: the TRaster <-> QImage conversion and the
// real Qt dialogs as TQtDialogs runs them, driven by timers that answer them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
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
#include <QSpinBox>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/About.h"
#include "app/Unit1.h"
#include "common/testutil.h"
#include "gui/dialogs.h"
#include "gui/imageconv.h"
#include "gui/saveoptions.h"
#include "io/imageio.h"
#include "scripted_dialogs.h"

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
  // Room for the caption beside a title bar's three buttons.
  about->adjustSize();
  EXPECT_GE(about->width(), about->fontMetrics().horizontalAdvance("About") + 3 * 48);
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

// ---- save options --------------------------------------------------------------------------

// The save dialog's Options... button opens the options of the selected
// type over the parameters handed in; OK there keeps them even when the
// save itself is then cancelled.
TEST(SaveOptions, TheSaveDialogsButtonOpensTheChosenFormatsOptions) {
  TQtDialogs dialogs;
  TIOParams params;
  QString title, path;
  int step = 0;
  auto driver = Drive([&](QWidget* aModal) {
    if (auto* o = qobject_cast<TSaveOptionsDialog*>(aModal)) {
      title = o->windowTitle();
      o->findChild<QSpinBox*>("PngCompression")->setValue(9);
      o->findChild<QCheckBox*>("PngInterlaced")->setChecked(true);
      QMetaObject::invokeMethod(o, "accept", Qt::QueuedConnection);
      step = 2;
      return false;
    }
    auto* d = qobject_cast<QFileDialog*>(aModal);
    if (!d) return false;
    if (step == 0) {
      d->selectNameFilter(QtNameFilters(TForm1::kSaveFilter)[4]);  // PNG
      auto* button = d->findChild<QPushButton*>("OptionsButton");
      EXPECT_NE(button, nullptr);
      if (!button) return true;
      EXPECT_EQ(button->text(), "Options...");
      QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
      step = 1;
    } else if (step == 2) {
      d->reject();
      return true;
    }
    return false;
  });
  EXPECT_FALSE(dialogs.SaveFile(nullptr, TForm1::kSaveFilter, "jpg", path, params));
  EXPECT_EQ(title, "Portable Network Graphics Options");
  EXPECT_EQ(params.PNG_Compression, 9);
  EXPECT_TRUE(params.PNG_Interlaced);
  EXPECT_EQ(params.JPEG_Quality, 80);
}

TEST(SaveOptions, TheTypedExtensionChoosesTheFormatBeforeTheSelectedType) {
  const QStringList filters = QtNameFilters(TForm1::kSaveFilter);  // JPEG first
  struct TCase {
    const char* name;
    int filter;
    int expected;  // file type, 0: none
  } const cases[] = {
      {"a.png", 0, ioPNG}, {"a.TIF", 0, ioTIFF}, {"a", 4, ioPNG},       {"a.xyz", 1, ioGIF},
      {"a.dib", 0, ioBMP}, {"", 6, ioTGA},       {"a.jpeg", 3, ioJPEG},
  };
  for (const TCase& c : cases) {
    const TFileFormatInfo* f = ChosenSaveFormat(c.name, filters[c.filter]);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->FileType, c.expected) << c.name;
  }
  EXPECT_EQ(ChosenSaveFormat("a.xyz", "Nothing"), nullptr);
}

// Each format's controls reach its writer: a small picture written with
// the parameters the dialog set reads back with them (or shows them in its
// bytes).
TEST(SaveOptions, EachFormatsControlsReachItsWriter) {
  struct TCase {
    int type;
    std::function<void(QDialog&)> choose;
    std::function<void(const TIOParams& aRead, const std::vector<uint8_t>& aBytes)> check;
  };
  auto combo = [](QDialog& d, const char* aName, int aValue) {
    auto* c = d.findChild<QComboBox*>(aName);
    ASSERT_NE(c, nullptr) << aName;
    ASSERT_GE(c->findData(aValue), 0) << aName << " lacks " << aValue;
    c->setCurrentIndex(c->findData(aValue));
  };
  auto check = [](QDialog& d, const char* aName, bool aOn) {
    auto* c = d.findChild<QCheckBox*>(aName);
    ASSERT_NE(c, nullptr) << aName;
    c->setChecked(aOn);
  };
  const TCase cases[] = {
      {ioJPEG,
       [&](QDialog& d) {
         d.findChild<QSpinBox*>("JpegQuality")->setValue(95);
         check(d, "JpegProgressive", true);
         combo(d, "JpegChroma", ioJPEG_NONE);
       },
       [](const TIOParams& r, const std::vector<uint8_t>& b) {
         EXPECT_TRUE(r.JPEG_Progressive);
         EXPECT_EQ(EstimateJpegQuality(
                       QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()))),
                   95);
         // 4:4:4: the first component of the progressive frame header is 1 x 1.
         const uint8_t kSof2[] = {0xFF, 0xC2};
         const auto sof = std::search(b.begin(), b.end(), std::begin(kSof2), std::end(kSof2));
         ASSERT_NE(sof, b.end());
         EXPECT_EQ(sof[11], 0x11);
       }},
      {ioPNG, [&](QDialog& d) { check(d, "PngInterlaced", true); },
       [](const TIOParams& r, const std::vector<uint8_t>&) { EXPECT_TRUE(r.PNG_Interlaced); }},
      {ioTIFF, [&](QDialog& d) { combo(d, "TiffCompression", ioTIFF_LZW); },
       [](const TIOParams& r, const std::vector<uint8_t>&) {
         EXPECT_EQ(r.TIFF_Compression, ioTIFF_LZW);
       }},
      {ioBMP,
       [&](QDialog& d) {
         combo(d, "BmpBits", 8);
         check(d, "BmpRle", true);
       },
       [](const TIOParams& r, const std::vector<uint8_t>& b) {
         EXPECT_EQ(r.BMP_Compression, ioBMP_RLE);
         EXPECT_EQ(b[28], 8);  // bit count
       }},
      {ioGIF, [&](QDialog& d) { check(d, "GifInterlaced", true); },
       [](const TIOParams& r, const std::vector<uint8_t>&) { EXPECT_TRUE(r.GIF_Interlaced); }},
      {ioPCX,
       [&](QDialog& d) {
         combo(d, "PcxVersion", 3);
         check(d, "PcxRle", false);
       },
       [](const TIOParams& r, const std::vector<uint8_t>&) {
         EXPECT_EQ(r.PCX_Version, 3);
         EXPECT_EQ(r.PCX_Compression, ioPCX_UNCOMPRESSED);
       }},
      {ioTGA,
       [&](QDialog& d) {
         check(d, "TgaRle", false);
         d.findChild<QLineEdit*>("TgaName")->setText("moon walk");
       },
       [](const TIOParams& r, const std::vector<uint8_t>&) {
         EXPECT_FALSE(r.TGA_Compressed);
         EXPECT_EQ(r.TGA_ImageName, "moon walk");
       }},
  };
  TRaster picture;
  qbtest::RandomImage(picture, 24, 16, 3);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.type);
    const TFileFormatInfo* format = FindFileFormatByType(c.type);
    ASSERT_TRUE(format && TSaveOptionsDialog::HasOptions(*format));
    TImageIO writer(&picture);
    TSaveOptionsDialog d(*format, writer.Params);
    c.choose(d);
    d.accept();
    const std::vector<uint8_t> bytes = writer.SaveToMemory(c.type);
    ASSERT_FALSE(writer.Aborting()) << writer.LastError();
    TRaster back;
    TImageIO reader(&back);
    reader.LoadFromMemory(TBytes(bytes.data(), bytes.size()), c.type);
    ASSERT_FALSE(reader.Aborting()) << reader.LastError();
    c.check(reader.Params, bytes);
    // Opened again, the dialog starts from what was chosen: OK without a
    // change writes the same file.
    TSaveOptionsDialog again(*format, writer.Params);
    again.accept();
    EXPECT_EQ(writer.SaveToMemory(c.type), bytes);
  }
}

}  // namespace
