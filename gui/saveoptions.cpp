// The writer options dialog of the save dialog.
#include "gui/saveoptions.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "gui/dialogs.h"
#include "io/imageio.h"

namespace {

// Builds a modal page of writer options for one file format and copies the user's choices back
// into the caller's TIOParams. The constructor picks a Build method by the format's DialogPage.
// That method creates controls showing the current parameters and pushes one closure into
// fAppliers. OK runs accept(), which calls Apply() to run the closures before the dialog closes,
// while Cancel leaves the parameters as they were. ChosenSaveFormat stands apart: it works out
// which format a save dialog is about to write.
QIcon Swatch(uint32_t aRGB) {
  QPixmap p(16, 16);
  p.fill(QColor(int(aRGB >> 16) & 255, int(aRGB >> 8) & 255, int(aRGB) & 255));
  return QIcon(p);
}

}  // namespace

// The seven pages listed here are the ones the constructor's switch has a Build method for, so a
// new page must be added in both places. A format that can only be read has no options, because
// the page describes its writer.
bool TSaveOptionsDialog::HasOptions(const TFileFormatInfo& aFormat) {
  switch (aFormat.DialogPage) {
    case ppJPEG:
    case ppPNG:
    case ppTIFF:
    case ppBMP:
    case ppGIF:
    case ppPCX:
    case ppTGA:
      return aFormat.CanWrite;
    default:
      return false;
  }
}

// fParams is a reference that the controls are filled from now and that Apply() writes to later.
// Nothing is written to it while the dialog is being built.
TSaveOptionsDialog::TSaveOptionsDialog(const TFileFormatInfo& aFormat, TIOParams& aParams,
                                       QWidget* aParent)
    : QDialog(aParent), fParams(aParams) {
  setObjectName("SaveOptionsDialog");
  setWindowTitle(QString::fromStdString(aFormat.FullName) + " Options");
  auto* root = new QVBoxLayout(this);
  auto* heading = new QLabel(QString::fromStdString(aFormat.FullName), this);
  heading->setObjectName("Heading");
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  root->addWidget(heading);
  // The Build methods add their rows to fForm, so it must exist before the switch below. Adding it
  // to root gives it an owner, and the rows appear between the heading and the buttons.
  fForm = new QFormLayout;
  fForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  root->addLayout(fForm);
  switch (aFormat.DialogPage) {
    case ppJPEG:
      BuildJpeg();
      break;
    case ppPNG:
      BuildPng();
      break;
    case ppTIFF:
      BuildTiff();
      break;
    case ppBMP:
      BuildBmp();
      break;
    case ppGIF:
      BuildGif();
      break;
    case ppPCX:
      BuildPcx();
      break;
    case ppTGA:
      BuildTga();
      break;
    default:
      // Reached for a page without a Build method. fAppliers then stays empty and OK changes
      // nothing.
      fForm->addRow(new QLabel("This format has no options.", this));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("OKButton");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  // reject() is not overridden, so Cancel closes the dialog without running the appliers.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  root->addWidget(buttons);
  setMinimumWidth(340);
}

// Reads the controls as they stand and does not close the dialog, so it can be called more than
// once. The closures hold plain pointers to child widgets and are valid as long as the dialog is.
void TSaveOptionsDialog::Apply() {
  for (const auto& apply : fAppliers) apply();
}

void TSaveOptionsDialog::accept() {
  // The parameters must be filled before the base class ends the dialog, since code waiting for
  // the Accepted result may use them at once.
  Apply();
  QDialog::accept();
}

// ---- the controls of each format ------------------------------------------------------

namespace {

QSpinBox* Spin(QWidget* aParent, const char* aName, int aMin, int aMax, int aValue) {
  auto* s = new QSpinBox(aParent);
  s->setObjectName(aName);
  // The range is set before the value because a new spin box covers 0 to 99 and would cut a
  // quality of 100 down to 99.
  s->setRange(aMin, aMax);
  // A stored value outside the range shows as the nearest limit, and OK then writes that limit
  // back: a JPEG quality of 0 becomes 1.
  s->setValue(std::clamp(aValue, aMin, aMax));
  return s;
}

QCheckBox* Check(QWidget* aParent, const char* aName, const char* aText, bool aChecked) {
  auto* c = new QCheckBox(aText, aParent);
  c->setObjectName(aName);
  c->setChecked(aChecked);
  return c;
}

// A combo of (text, value) items showing aValue (the first item when none has it).
QComboBox* Combo(QWidget* aParent, const char* aName,
                 std::initializer_list<std::pair<const char*, int>> aItems, int aValue) {
  auto* c = new QComboBox(aParent);
  c->setObjectName(aName);
  // The number travels as the item's data, so the appliers read currentData() and do not depend on
  // the order or wording of the items.
  for (const auto& [text, value] : aItems) c->addItem(text, value);
  // findData() gives -1 for a value that is not offered, which max() turns into index 0. OK then
  // replaces the unlisted value with that of the first item.
  c->setCurrentIndex(std::max(0, c->findData(aValue)));
  return c;
}

QLineEdit* Line(QWidget* aParent, const char* aName, const std::string& aText, int aMaxLength) {
  auto* e = new QLineEdit(QString::fromStdString(aText), aParent);
  e->setObjectName(aName);
  // Text that is already longer than the limit is cut here, and the shortened text is what OK
  // stores.
  e->setMaxLength(aMaxLength);
  return e;
}

}  // namespace

void TSaveOptionsDialog::BuildJpeg() {
  TIOParams& p = fParams;
  // Quality as a slider with its number beside it.
  auto* quality = Spin(this, "JpegQuality", 1, 100, p.JPEG_Quality);
  auto* slider = new QSlider(Qt::Horizontal, this);
  slider->setObjectName("JpegQualitySlider");
  slider->setRange(1, 100);
  // Taken from the spin box, not from the parameter, so the slider starts at the clamped value.
  slider->setValue(quality->value());
  // The two controls drive each other without looping: setValue() with the value already shown
  // emits no signal, so the echo dies after one round.
  connect(slider, &QSlider::valueChanged, quality, &QSpinBox::setValue);
  connect(quality, &QSpinBox::valueChanged, slider, &QSlider::setValue);
  auto* row = new QHBoxLayout;
  row->addWidget(slider, 1);
  row->addWidget(quality);
  fForm->addRow("Quality:", row);
  auto* chroma = Combo(this, "JpegChroma",
                       {{"4:2:0 (colour halved both ways)", ioJPEG_HIGH},
                        {"4:2:2 (colour halved across)", ioJPEG_MEDIUM},
                        {"4:4:4 (full colour)", ioJPEG_NONE}},
                       p.JPEG_ChromaSubsampling);
  fForm->addRow("Chroma subsampling:", chroma);
  auto* progressive = Check(this, "JpegProgressive", "Progressive", p.JPEG_Progressive);
  fForm->addRow(progressive);
  auto* optimal = Check(this, "JpegOptimised", "Optimised Huffman tables (smaller file)",
                        p.JPEG_OptimalHuffman);
  fForm->addRow(optimal);
  // Capturing p by reference binds to the TIOParams object itself, not to the local name, so the
  // closure stays valid after this method returns. The slider needs no reading, as the spin box
  // always carries the same number.
  fAppliers.push_back([&p, quality, chroma, progressive, optimal] {
    p.JPEG_Quality = quality->value();
    p.JPEG_ChromaSubsampling = TIOJPEGChromaSubsampling(chroma->currentData().toInt());
    p.JPEG_Progressive = progressive->isChecked();
    p.JPEG_OptimalHuffman = optimal->isChecked();
  });
}

void TSaveOptionsDialog::BuildPng() {
  TIOParams& p = fParams;
  auto* level = Spin(this, "PngCompression", 0, 9, p.PNG_Compression);
  fForm->addRow("Compression level (0-9):", level);
  auto* filter = Combo(this, "PngFilter",
                       {{"None", ioPNG_FILTER_NONE},
                        {"Sub", ioPNG_FILTER_SUB},
                        {"Up", ioPNG_FILTER_UP},
                        {"Average", ioPNG_FILTER_AVG},
                        {"Paeth", ioPNG_FILTER_PAETH}},
                       p.PNG_Filter);
  fForm->addRow("Row filter:", filter);
  auto* interlaced = Check(this, "PngInterlaced", "Interlaced (Adam7)", p.PNG_Interlaced);
  fForm->addRow(interlaced);
  // The level is passed on as it stands and the filter goes from item data back to its enum;
  // nothing reaches the parameters until this closure runs.
  fAppliers.push_back([&p, level, filter, interlaced] {
    p.PNG_Compression = level->value();
    p.PNG_Filter = TIOPNGFilter(filter->currentData().toInt());
    p.PNG_Interlaced = interlaced->isChecked();
  });
}

void TSaveOptionsDialog::BuildTiff() {
  TIOParams& p = fParams;
  // The fax codes hold 1-bit pictures only (the writer would store a
  // colour picture with LZW instead), so they are not offered.
  auto* compression = Combo(this, "TiffCompression",
                            {{"None", ioTIFF_UNCOMPRESSED},
                             {"LZW", ioTIFF_LZW},
                             {"PackBits", ioTIFF_PACKBITS},
                             {"Deflate (ZIP)", ioTIFF_ZIP},
                             {"JPEG", ioTIFF_JPEG}},
                            p.TIFF_Compression);
  fForm->addRow("Compression:", compression);
  auto* quality = Spin(this, "TiffJpegQuality", 1, 100, p.TIFF_JPEGQuality);
  fForm->addRow("JPEG quality:", quality);
  // The quality matters to JPEG compression only, so the box is greyed out for the others.
  auto follow = [compression, quality] {
    quality->setEnabled(compression->currentData().toInt() == ioTIFF_JPEG);
  };
  // The initial index was set before the connection below exists, so the first state has to be set
  // by hand.
  follow();
  connect(compression, &QComboBox::currentIndexChanged, this, follow);
  // The quality is stored even when its box is disabled, so a value set earlier survives a save
  // with another compression.
  fAppliers.push_back([&p, compression, quality] {
    p.TIFF_Compression = TIOTIFFCompression(compression->currentData().toInt());
    p.TIFF_JPEGQuality = quality->value();
  });
}

void TSaveOptionsDialog::BuildBmp() {
  TIOParams& p = fParams;
  // The writer's bit count follows BitsPerSample (1 or 4), else 8 when
  // SamplesPerPixel is 1, else 24 (32 with an alpha channel).
  const int bits = p.BitsPerSample == 1 || p.BitsPerSample == 4 ? p.BitsPerSample
                   : p.SamplesPerPixel == 1                     ? 8
                                                                : 24;
  auto* count = Combo(this, "BmpBits",
                      {{"1 bit (2 colours)", 1},
                       {"4 bits (16 colours)", 4},
                       {"8 bits (256 colours)", 8},
                       {"24 bits (true colour)", 24}},
                      bits);
  fForm->addRow("Colours:", count);
  auto* rle =
      Check(this, "BmpRle", "RLE compression (4 and 8 bits)", p.BMP_Compression == ioBMP_RLE);
  fForm->addRow(rle);
  auto follow = [count, rle] {
    const int b = count->currentData().toInt();
    rle->setEnabled(b == 4 || b == 8);
  };
  follow();
  connect(count, &QComboBox::currentIndexChanged, this, follow);
  // This is the reverse of the mapping above: 24 is stored as 8 bits and 3 samples, 8 as 8 and 1,
  // 4 as 4 and 1, 1 as 1 and 1. The BMP writer derives its bit count from exactly this pair.
  fAppliers.push_back([&p, count, rle] {
    const int b = count->currentData().toInt();
    p.BitsPerSample = b == 24 ? 8 : b;
    p.SamplesPerPixel = b == 24 ? 3 : 1;
    // A disabled box keeps its tick, so RLE may be stored together with 1 or 24 bits. The BMP
    // writer compresses only at 4 and 8 bits and ignores the setting otherwise.
    p.BMP_Compression = rle->isChecked() ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
  });
}

void TSaveOptionsDialog::BuildGif() {
  TIOParams& p = fParams;
  auto* interlaced = Check(this, "GifInterlaced", "Interlaced", p.GIF_Interlaced);
  fForm->addRow(interlaced);
  auto* transparent = Check(this, "GifTransparent", "Transparent colour:", p.GIF_FlagTranspColor);
  auto* colour = new QToolButton(this);
  colour->setObjectName("GifTransparentColour");
  // The button itself holds the chosen colour, as 0xRRGGBB in a property, until OK. Picking a
  // colour and then cancelling the dialog therefore leaves the parameters alone.
  colour->setProperty("rgb", uint(p.GIF_TranspColor & 0xFFFFFF));
  colour->setIcon(Swatch(p.GIF_TranspColor));
  colour->setToolTip("Choose the colour shown as transparent");
  connect(colour, &QToolButton::clicked, this, [this, colour] {
    const uint rgb = colour->property("rgb").toUInt();
    const QColor c = QColorDialog::getColor(QColor::fromRgb(QRgb(rgb)), this, "Transparent colour");
    // Cancelling the colour dialog returns an invalid colour, and the earlier choice stays.
    if (!c.isValid()) return;
    // rgb() carries alpha in its top byte, so opaque 0xFFFF8000 is cut to 0xFF8000 to keep the
    // property in the same form as at the start.
    const uint picked = uint(c.rgb()) & 0xFFFFFF;
    colour->setProperty("rgb", picked);
    colour->setIcon(Swatch(picked));
  });
  auto* row = new QHBoxLayout;
  row->addWidget(transparent);
  row->addWidget(colour);
  row->addStretch(1);
  fForm->addRow(row);
  fAppliers.push_back([&p, interlaced, transparent, colour] {
    p.GIF_Interlaced = interlaced->isChecked();
    p.GIF_FlagTranspColor = transparent->isChecked();
    // The colour is stored whether or not transparency is ticked; the flag alone says if it
    // applies.
    p.GIF_TranspColor = colour->property("rgb").toUInt();
  });
}

void TSaveOptionsDialog::BuildPcx() {
  TIOParams& p = fParams;
  // The item data are the version numbers written to PCX_Version. A stored 1 is not in the list
  // and would show, and be saved, as 5.
  auto* version = Combo(this, "PcxVersion",
                        {{"3.0 (true colour)", 5},
                         {"Windows (16 colours)", 4},
                         {"2.8, no palette (16 standard colours)", 3},
                         {"2.8 (16 colours)", 2},
                         {"2.5 (16 colours)", 0}},
                        p.PCX_Version);
  fForm->addRow("Version:", version);
  auto* rle = Check(this, "PcxRle", "RLE compression", p.PCX_Compression == ioPCX_RLE);
  fForm->addRow(rle);
  fAppliers.push_back([&p, version, rle] {
    p.PCX_Version = version->currentData().toInt();
    p.PCX_Compression = rle->isChecked() ? ioPCX_RLE : ioPCX_UNCOMPRESSED;
  });
}

// Both texts go through Line(), so a name beyond 255 or an author beyond 40 characters is
// shortened as soon as the page opens.
void TSaveOptionsDialog::BuildTga() {
  TIOParams& p = fParams;
  auto* rle = Check(this, "TgaRle", "RLE compression", p.TGA_Compressed);
  fForm->addRow(rle);
  auto* grey = Check(this, "TgaGrey", "Grey levels", p.TGA_GrayLevel);
  fForm->addRow(grey);
  auto* name = Line(this, "TgaName", p.TGA_ImageName, 255);
  fForm->addRow("Image name:", name);
  auto* author = Line(this, "TgaAuthor", p.TGA_Author, 40);
  fForm->addRow("Author:", author);
  fAppliers.push_back([&p, rle, grey, name, author] {
    p.TGA_Compressed = rle->isChecked();
    p.TGA_GrayLevel = grey->isChecked();
    p.TGA_ImageName = name->text().toStdString();
    p.TGA_Author = author->text().toStdString();
  });
}

const TFileFormatInfo* ChosenSaveFormat(const QString& aFileName, const QString& aNameFilter) {
  // A format counts only if it is known, marked as writable and has a codec behind it. A name
  // without an extension gives null here, which lets the filter decide.
  auto writable = [](const std::string& aExt) -> const TFileFormatInfo* {
    if (aExt.empty()) return nullptr;
    const TFileFormatInfo* f = FindSaveFormat(aExt).Format;
    return f && f->CanWrite && f->Codec ? f : nullptr;
  };
  // The typed extension wins over the selected type: "a.png" with a JPEG filter gives PNG when PNG
  // is writable, while "a.xyz" falls through to the filter's JPEG.
  if (const TFileFormatInfo* f = writable(ExtractFileExt(aFileName.toStdString()))) return f;
  return writable(FilterSuffix(aNameFilter).toStdString());
}
