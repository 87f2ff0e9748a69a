// The real dialogs of the window.
#include "gui/dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/About.h"
#include "gui/saveoptions.h"

// Cuts the text at each '|' and takes the pieces in pairs, a name and then its patterns; a last
// piece without a partner is dropped, so an empty filter gives an empty list. "JPEG|*.jpg;*.jpeg"
// becomes "JPEG (*.jpg *.JPG *.jpeg *.JPEG)".
QStringList QtNameFilters(const std::string& aFilter) {
  const QStringList parts = QString::fromStdString(aFilter).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
      patterns << p.trimmed();
      // A pattern that upper case leaves unchanged, such as "*.*", is listed once.
      if (p.trimmed().toUpper() != p.trimmed()) patterns << p.trimmed().toUpper();
    }
    out << parts[i] + " (" + patterns.join(' ') + ")";
  }
  return out;
}

// The search starts at the last '(' so that a name with brackets of its own does no harm: "Photo
// (raw) (*.jpg *.JPG)" gives "jpg". A pattern like "*.*" has no word after the dot and gives "".
// QtNameFilters puts the spelling as given before the upper-case one, so that is the one found
// here.
QString FilterSuffix(const QString& aNameFilter) {
  static const QRegularExpression first(R"(\(\*\.(\w+))");
  const QRegularExpressionMatch m = first.match(aNameFilter, aNameFilter.lastIndexOf('('));
  return m.hasMatch() ? m.captured(1) : QString();
}

// The caller owns the dialog through the returned pointer even though aParent is its Qt parent;
// deleting it first takes it off the parent's list of children.
std::unique_ptr<QFileDialog> MakeOpenDialog(QWidget* aParent, const std::string& aFilter,
                                            const QString& aFolder) {
  auto d = std::make_unique<QFileDialog>(aParent);
  d->setObjectName("OpenDialog");
  d->setAcceptMode(QFileDialog::AcceptOpen);
  d->setFileMode(QFileDialog::ExistingFile);
  d->setOption(QFileDialog::HideNameFilterDetails);
  d->setNameFilters(QtNameFilters(aFilter));
  if (!aFolder.isEmpty()) d->setDirectory(aFolder);
  return d;
}

std::unique_ptr<QFileDialog> MakeSaveDialog(QWidget* aParent, const std::string& aFilter,
                                            const QString& aDefaultSuffix, const QString& aFolder,
                                            TIOParams* aParams) {
  auto d = std::make_unique<QFileDialog>(aParent);
  d->setObjectName("SaveDialog");
  d->setAcceptMode(QFileDialog::AcceptSave);
  d->setFileMode(QFileDialog::AnyFile);
  d->setOption(QFileDialog::HideNameFilterDetails);
  d->setOption(QFileDialog::DontConfirmOverwrite, false);  // ask before replacing a file
  const QStringList filters = QtNameFilters(aFilter);
  d->setNameFilters(filters);
  if (!filters.isEmpty()) d->selectNameFilter(filters.first());
  d->setDefaultSuffix(aDefaultSuffix);
  // A name typed without extension gets the chosen type's extension; a
  // typed extension always wins, and chooses the format.
  QFileDialog* raw = d.get();
  // Connected after selectNameFilter above, so aDefaultSuffix holds until another type is picked.
  // The lambda outlives this call: it keeps the suffix by value and the raw pointer, because d
  // itself is moved out to the caller.
  QObject::connect(raw, &QFileDialog::filterSelected, raw, [raw, aDefaultSuffix](const QString& f) {
    const QString s = FilterSuffix(f);
    // A type without a usable extension, such as "*.*", goes back to the caller's suffix.
    raw->setDefaultSuffix(s.isEmpty() ? aDefaultSuffix : s);
  });
  if (!aFolder.isEmpty()) d->setDirectory(aFolder);
  if (aParams) {
    // The button sits beside Save and Cancel, which only Qt's own dialog
    // lets a program add to.
    d->setOption(QFileDialog::DontUseNativeDialog);
    // "buttonBox" and "fileNameEdit" are object names inside Qt's own dialog, not part of its
    // public interface, and those widgets exist only once the native dialog is turned off above.
    // Either lookup may give null, so the button then goes into the layout and the typed name
    // counts as empty.
    auto* box = d->findChild<QDialogButtonBox*>("buttonBox");
    auto* options = new QPushButton("Options...", raw);
    options->setObjectName("OptionsButton");
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then press
    // this one instead of Save.
    options->setAutoDefault(false);
    options->setToolTip("Options of the chosen file type");
    if (box)
      box->addButton(options, QDialogButtonBox::ActionRole);
    else if (raw->layout())
      raw->layout()->addWidget(options);
    // aParams is kept as a bare pointer and used at each click, so the caller's object must live
    // as long as the dialog.
    QObject::connect(options, &QPushButton::clicked, raw, [raw, aParams] {
      const auto* edit = raw->findChild<QLineEdit*>("fileNameEdit");
      // The type list shows the names only, and so does selectedNameFilter().
      QString filter = raw->selectedNameFilter();
      // Finds the full filter again from its short name, because the extension stands in the
      // pattern part. The " (" in the test keeps "TIFF" from matching "TIFF big (*.tif)". Without
      // a match the short name is passed on as it is.
      for (const QString& f : raw->nameFilters())
        if (f == filter || f.startsWith(filter + " (")) {
          filter = f;
          break;
        }
      const TFileFormatInfo* format = ChosenSaveFormat(edit ? edit->text() : QString(), filter);
      // With no known format, or one without options, the click does nothing.
      if (!format || !TSaveOptionsDialog::HasOptions(*format)) return;
      TSaveOptionsDialog(*format, *aParams, raw).exec();
    });
  }
  return d;
}

std::unique_ptr<QDialog> MakeAboutDialog(QWidget* aParent, const TAboutBox& aBox) {
  auto d = std::make_unique<QDialog>(aParent);
  d->setObjectName("AboutBox");
  d->setWindowTitle(QString::fromStdString(aBox.Caption));
  // Wide enough for the whole caption beside the title bar's buttons.
  d->setMinimumWidth(280);
  auto* layout = new QVBoxLayout(d.get());
  // Adds one centred line below the earlier ones, so the order of the calls is the order on
  // screen. A delta of 0 keeps the dialog's own font; any other value also makes the text bold, so
  // 6 on a 9-point font gives bold 15-point text.
  auto addLabel = [&](const char* aName, const std::string& aText, int aPointDelta) {
    auto* l = new QLabel(QString::fromStdString(aText), d.get());
    l->setObjectName(aName);
    l->setAlignment(Qt::AlignHCenter);
    if (aPointDelta != 0) {
      QFont f = l->font();
      f.setPointSize(f.pointSize() + aPointDelta);
      f.setBold(true);
      l->setFont(f);
    }
    layout->addWidget(l);
  };
  addLabel("ProductName", aBox.ProductName, 6);
  addLabel("Version", aBox.Version, 0);
  addLabel("Comments", aBox.Comments, 0);
  auto* buttons = new QDialogButtonBox(d.get());
  QPushButton* ok = buttons->addButton(QString::fromStdString(aBox.OKButtonCaption),
                                       QDialogButtonBox::AcceptRole);
  ok->setObjectName("OKButton");
  ok->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d.get(), &QDialog::accept);
  layout->addWidget(buttons);
  return d;
}

void PrintImage(QPrinter& aPrinter, const QImage& aImage) {
  QPainter painter(&aPrinter);
  // The painter is inactive when the printer could not start the job.
  if (!painter.isActive() || aImage.isNull()) return;
  const QRect page = painter.viewport();
  QSize size = aImage.size();
  // Scales up as well as down. A 200 x 400 image on a 1000 x 1400 page becomes 700 x 1400 and
  // starts (1000 - 700) / 2 = 150 from the left edge of the area.
  size.scale(page.size(), Qt::KeepAspectRatio);
  painter.setViewport(page.x() + (page.width() - size.width()) / 2, page.y(), size.width(),
                      size.height());
  // Window and viewport together map image pixels to the scaled rectangle, so the image is drawn
  // at 0, 0 in its own coordinates and needs no scaling by hand.
  painter.setWindow(aImage.rect());
  painter.drawImage(0, 0, aImage);
}

TQtDialogs::TQtDialogs() : fPrinter(std::make_unique<QPrinter>(QPrinter::HighResolution)) {}
// Defined here because the header only declares QPrinter, and unique_ptr needs the full type to
// delete it.
TQtDialogs::~TQtDialogs() = default;

// On cancel aPath and the remembered folder stay as they were. The folder is shared with SaveFile,
// so each dialog starts where the last accepted one ended.
bool TQtDialogs::OpenFile(QWidget* aParent, const std::string& aFilter, QString& aPath) {
  auto d = MakeOpenDialog(aParent, aFilter, fLastFolder);
  if (d->exec() != QDialog::Accepted || d->selectedFiles().isEmpty()) return false;
  aPath = d->selectedFiles().first();
  fLastFolder = QFileInfo(aPath).absolutePath();
  return true;
}

bool TQtDialogs::SaveFile(QWidget* aParent, const std::string& aFilter,
                          const QString& aDefaultSuffix, QString& aPath, TIOParams& aParams) {
  auto d = MakeSaveDialog(aParent, aFilter, aDefaultSuffix, fLastFolder, &aParams);
  if (d->exec() != QDialog::Accepted || d->selectedFiles().isEmpty()) return false;
  // Qt has already added the default suffix here to a name typed without one.
  aPath = d->selectedFiles().first();
  fLastFolder = QFileInfo(aPath).absolutePath();
  return true;
}

void TQtDialogs::PrintPreview(QWidget* aParent, const QImage& aImage, const QString& aJobName,
                              const QString& aCaption) {
  fPrinter->setDocName(aJobName);
  QPrintPreviewDialog preview(fPrinter.get(), aParent);
  preview.setObjectName("PrintPreview");
  preview.setWindowTitle(aCaption);
  // The preview asks for a new drawing whenever its page settings change, so PrintImage can run
  // several times. Holding aImage by reference is enough because exec() returns only after the
  // preview is closed.
  QObject::connect(&preview, &QPrintPreviewDialog::paintRequested, &preview,
                   [&aImage](QPrinter* aPrinter) { PrintImage(*aPrinter, aImage); });
  preview.exec();
}

void TQtDialogs::PrinterSetup(QWidget* aParent) {
  // Works on the same printer object as PrintPreview, which is how a chosen paper size or
  // orientation reaches the next print.
  QPageSetupDialog setup(fPrinter.get(), aParent);
  setup.exec();
}

void TQtDialogs::About(QWidget* aParent, const TAboutBox& aBox) {
  // The temporary pointer lives to the end of the statement, so the dialog is deleted only after
  // exec() returns.
  MakeAboutDialog(aParent, aBox)->exec();
}

void TQtDialogs::Error(QWidget* aParent, const QString& aMessage) {
  QMessageBox box(QMessageBox::Critical, "Quenbrill", aMessage, QMessageBox::Ok, aParent);
  box.setObjectName("ErrorBox");
  box.exec();
}

void TQtDialogs::Warning(QWidget* aParent, const QString& aMessage) {
  QMessageBox box(QMessageBox::Warning, "Quenbrill", aMessage, QMessageBox::Ok, aParent);
  box.setObjectName("WarningBox");
  box.exec();
}
