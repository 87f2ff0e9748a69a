// A dialog layer for the window tests: file dialogs answer from a script,
// the print preview prints through the window's real print path into a PDF
// file, and what the window asked for is recorded.
#pragma once

#include <QPrinter>
#include <QString>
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
};
