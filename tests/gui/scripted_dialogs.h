// A dialog layer for the window tests: file dialogs answer from a script,
// the print preview prints through the window's real print path into a PDF
// file, and what the window asked for is recorded.
#pragma once

#include <QByteArray>
#include <QPrinter>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/About.h"
#include "gui/dialogs.h"
#include "io/imageio.h"

class TScriptedDialogs : public TGuiDialogs {
 public:
  std::deque<QString> OpenAnswers;  // next paths; empty queue = cancel
  std::deque<QString> SaveAnswers;
  QString PdfPath;  // where PrintPreview prints; empty: nothing
  // Run on the writer parameters by the next answered save dialog, as its
  // Options... button would; used once.
  std::function<void(TIOParams&)> SaveOptions;

  int OpenCalls = 0, SaveCalls = 0, PrintCalls = 0, SetupCalls = 0, AboutCalls = 0;
  std::string LastOpenFilter, LastSaveFilter;
  QString LastSuffix, LastJobName, LastCaption, LastAboutText;
  QImage LastPrinted;
  std::vector<QString> Errors;
  std::vector<QString> Warnings;

  bool OpenFile(QWidget*, const std::string& aFilter, QString& aPath) override {
    ++OpenCalls;
    LastOpenFilter = aFilter;
    if (OpenAnswers.empty()) return false;
    aPath = OpenAnswers.front();
    OpenAnswers.pop_front();
    return true;
  }
  bool SaveFile(QWidget*, const std::string& aFilter, const QString& aSuffix, QString& aPath,
                TIOParams& aParams) override {
    ++SaveCalls;
    LastSaveFilter = aFilter;
    LastSuffix = aSuffix;
    if (SaveAnswers.empty()) return false;
    if (SaveOptions) std::exchange(SaveOptions, nullptr)(aParams);
    aPath = SaveAnswers.front();
    SaveAnswers.pop_front();
    return true;
  }
  void PrintPreview(QWidget*, const QImage& aImage, const QString& aJobName,
                    const QString& aCaption) override {
    ++PrintCalls;
    LastPrinted = aImage;
    LastJobName = aJobName;
    LastCaption = aCaption;
    if (PdfPath.isEmpty()) return;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(PdfPath);
    printer.setDocName(aJobName);
    PrintImage(printer, aImage);
  }
  void PrinterSetup(QWidget*) override { ++SetupCalls; }
  void About(QWidget*, const TAboutBox& aBox) override {
    ++AboutCalls;
    LastAboutText =
        QString::fromStdString(aBox.Caption + "|" + aBox.ProductName + "|" + aBox.Version + "|" +
                               aBox.Comments + "|" + aBox.OKButtonCaption);
  }
  void Error(QWidget*, const QString& aMessage) override { Errors.push_back(aMessage); }
  void Warning(QWidget*, const QString& aMessage) override { Warnings.push_back(aMessage); }
};

// The quality a JPEG file was written at, found from its first quantisation
// table: the quality whose scaled standard luminance table has the same sum
// (a sum does not depend on the order the table is stored in). -1 when the
// file has no 8-bit table.
inline int EstimateJpegQuality(const QByteArray& aJpeg) {
  static const int kLuminance[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                     58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                     22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                     77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                     103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
  const auto* b = reinterpret_cast<const uint8_t*>(aJpeg.constData());
  const int n = int(aJpeg.size());
  int sum = -1;
  for (int i = 2; i + 4 < n && b[i] == 0xFF;) {
    const int length = b[i + 2] << 8 | b[i + 3];
    if (b[i + 1] == 0xDB && (b[i + 4] >> 4) == 0 && i + 5 + 64 <= n) {
      sum = 0;
      for (int k = 0; k < 64; ++k) sum += b[i + 5 + k];
      break;
    }
    i += 2 + length;
  }
  if (sum < 0) return -1;
  int best = -1, bestDiff = 1 << 30;
  for (int q = 1; q <= 100; ++q) {
    const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    int expected = 0;
    for (int v : kLuminance) expected += std::clamp((v * scale + 50) / 100, 1, 255);
    if (std::abs(expected - sum) < bestDiff) bestDiff = std::abs(expected - sum), best = q;
  }
  return best;
}
