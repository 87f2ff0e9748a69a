// THeadlessPlatform: a window platform without a window, for the command
// line and tests. Dialogs answer with preset paths (empty = cancel), the
// clipboard and print preview keep a copy of what they were given, errors
// and warnings are collected, and the placement is a plain record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/window.h"

class THeadlessPlatform : public TWindowPlatform {
 public:
  // Answers of the next dialogs; an empty path cancels. Each answer is used
  // once (then the dialog cancels) unless Keep... is set.
  std::string NextOpenPath;
  std::string NextSavePath;
  bool KeepOpenPath = false;
  bool KeepSavePath = false;
  // Run on the writer parameters by the next save dialog that is answered,
  // as the options button would set them; used once.
  std::function<void(TIOParams&)> NextSaveOptions;

  // What the controller asked for, for callers that want to look.
  std::string LastOpenFilter, LastSaveFilter, LastSaveDefaultExt;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  TRaster Clipboard;
  TRaster Printed;
  std::string PrintJobName, PrintCaption;
  int PrintPreviewCount = 0, PrinterSetupCount = 0, AboutCount = 0;
  int BusyDepth = 0;    // busy-cursor calls on minus off
  int BusyOnCount = 0;  // times the busy cursor was switched on
  TWindowPlacement Placement{{0, 0, 658, 500}, false};
  bool BoundsSet = false;  // SetWindowBounds was called
  bool Maximized = false;  // MaximizeWindow was called
  std::string Title;
  int ProgressCalls = 0;
  int LastProgress = -1;

  bool OpenDialog(const std::string& aFilter, std::string& aPath) override;
  bool SaveDialog(const std::string& aFilter, const std::string& aDefaultExt, std::string& aPath,
                  TIOParams& aParams) override;
  void PrintPreview(const TRaster& aImage, const std::string& aJobName,
                    const std::string& aCaption) override;
  void PrinterSetup() override { ++PrinterSetupCount; }
  void ShowAboutBox(TAboutBox&) override { ++AboutCount; }
  void ShowError(const std::string& aMessage) override { Errors.push_back(aMessage); }
  void ShowWarning(const std::string& aMessage) override { Warnings.push_back(aMessage); }
  void ClipboardSetImage(const TRaster& aImage) override { Clipboard.Assign(aImage); }
  void SetBusyCursor(bool aBusy) override;
  void SetApplicationTitle(const std::string& aTitle) override { Title = aTitle; }
  TWindowPlacement GetWindowPlacement() override { return Placement; }
  void SetWindowBounds(int aLeft, int aTop, int aWidth, int aHeight) override;
  void MaximizeWindow() override {
    Maximized = true;
    Placement.Maximized = true;
  }
  void ProgressChanged(int aPercent) override {
    ++ProgressCalls;
    LastProgress = aPercent;
  }
};
