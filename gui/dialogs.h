// The window's dialog layer: file dialogs, print preview, printer set-up,
// the about box and error messages. TMainWindow reaches them only through
// TGuiDialogs, so tests can put a scripted layer in place of the real one.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

class QDialog;
class QFileDialog;
class QPrinter;
class QWidget;
class TAboutBox;
class TIOParams;

class TGuiDialogs {
 public:
  virtual ~TGuiDialogs() = default;
  // aFilter in "Name|*.a;*.b|Name|*.c" form. false on cancel.
  virtual bool OpenFile(QWidget* aParent, const std::string& aFilter, QString& aPath) = 0;
  // The first filter is selected; aDefaultSuffix has no dot. The dialog's
  // Options... button edits aParams for the chosen format. false on cancel.
  virtual bool SaveFile(QWidget* aParent, const std::string& aFilter, const QString& aDefaultSuffix,
                        QString& aPath, TIOParams& aParams) = 0;
  virtual void PrintPreview(QWidget* aParent, const QImage& aImage, const QString& aJobName,
                            const QString& aCaption) = 0;
  virtual void PrinterSetup(QWidget* aParent) = 0;
  virtual void About(QWidget* aParent, const TAboutBox& aBox) = 0;
  virtual void Error(QWidget* aParent, const QString& aMessage) = 0;
  // A file was read only in part (a damaged photo); the window shows it.
  virtual void Warning(QWidget* aParent, const QString& aMessage) = 0;
};

// The real dialogs. One printer is kept for the window's life, so what the
// set-up dialog chose holds for the next print.
class TQtDialogs : public TGuiDialogs {
 public:
  TQtDialogs();
  ~TQtDialogs() override;
  bool OpenFile(QWidget* aParent, const std::string& aFilter, QString& aPath) override;
  bool SaveFile(QWidget* aParent, const std::string& aFilter, const QString& aDefaultSuffix,
                QString& aPath, TIOParams& aParams) override;
  void PrintPreview(QWidget* aParent, const QImage& aImage, const QString& aJobName,
                    const QString& aCaption) override;
  void PrinterSetup(QWidget* aParent) override;
  void About(QWidget* aParent, const TAboutBox& aBox) override;
  void Error(QWidget* aParent, const QString& aMessage) override;
  void Warning(QWidget* aParent, const QString& aMessage) override;

 private:
  std::unique_ptr<QPrinter> fPrinter;
  QString fLastFolder;
};

// "Name|*.a;*.b|Name2|*.c" to Qt name filters. Each pattern is offered in
// lower and upper case (file names on Linux are case-sensitive and cameras
// write ".JPG"); the dialogs hide the pattern part, so the list shows the
// names as given.
QStringList QtNameFilters(const std::string& aFilter);
// The first pattern's extension of a Qt name filter ("jpg"); "" when none.
QString FilterSuffix(const QString& aNameFilter);

// The dialogs as TQtDialogs runs them, for inspection.
std::unique_ptr<QFileDialog> MakeOpenDialog(QWidget* aParent, const std::string& aFilter,
                                            const QString& aFolder);
// With aParams, the dialog has an Options... button ("OptionsButton") that
// opens the writer options of the format chosen (by the typed name, else
// the selected type) over aParams.
std::unique_ptr<QFileDialog> MakeSaveDialog(QWidget* aParent, const std::string& aFilter,
                                            const QString& aDefaultSuffix, const QString& aFolder,
                                            TIOParams* aParams = nullptr);
std::unique_ptr<QDialog> MakeAboutDialog(QWidget* aParent, const TAboutBox& aBox);

// The print path: aImage scaled to fit the printable area, keeping its
// aspect ratio, centred at the top of one page.
void PrintImage(QPrinter& aPrinter, const QImage& aImage);
