// TSaveOptionsDialog: the options of one format's writer, opened from the
// save dialog's Options... button. Its controls start from a TIOParams and
// OK writes them back into it, so what the user chose holds for every later
// save through the same parameters.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <vector>

class TIOParams;
struct TFileFormatInfo;

class TSaveOptionsDialog : public QDialog {
  Q_OBJECT
 public:
  // aFormat: the registry row of the format to be written (its DialogPage
  // chooses the controls). aParams must outlive the dialog.
  TSaveOptionsDialog(const TFileFormatInfo& aFormat, TIOParams& aParams,
                     QWidget* aParent = nullptr);

  // Whether the format has a page of options here.
  static bool HasOptions(const TFileFormatInfo& aFormat);

  // The controls' values into the parameters (what OK does).
  void Apply();
  void accept() override;

 private:
  void BuildJpeg();
  void BuildPng();
  void BuildTiff();
  void BuildBmp();
  void BuildGif();
  void BuildPcx();
  void BuildTga();

  TIOParams& fParams;
  class QFormLayout* fForm = nullptr;
  std::vector<std::function<void()>> fAppliers;  // one per control, in order
};

// The format a save dialog will write: by the typed name's extension when
// it names a writable format, else by the selected type's ("JPEG Bitmap
// (JPG) (*.jpg *.JPG)"). Null when neither does.
const TFileFormatInfo* ChosenSaveFormat(const QString& aFileName, const QString& aNameFilter);
