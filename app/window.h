// TWindowPlatform: the one narrow interface through which the controller
// (TForm1) reaches the window system: dialogs, printing, clipboard, cursor,
// window placement and change notifications. The Qt front end implements it;
// tests and the command line use stand-ins (see app/headless.h).
#pragma once

#include <string>

#include "core/raster.h"
#include "layers/imageview.h"

class TAboutBox;
class TIOParams;

// Window placement as the settings file keeps it: the normal (restored)
// rectangle, right and bottom exclusive, whatever the window shows now.
struct TWindowPlacement {
  TRect Normal;            // Left, Top, Right, Bottom of the restored window
  bool Maximized = false;  // shown maximised now
};

class TWindowPlatform {
 public:
  virtual ~TWindowPlatform() = default;

  // ---- dialogs ---------------------------------------------------------------
  // Open dialog with a filter text in "Name|*.a;*.b|Name|*.c" form. Returns
  // false on cancel; else true with the chosen path in aPath.
  virtual bool OpenDialog(const std::string& aFilter, std::string& aPath) = 0;
  // Save dialog with the filter text (its first filter selected) and the
  // default extension without dot ("jpg", appended when the user typed
  // none). The front end asks before overwriting an existing file. aParams
  // are the writer parameters the save will use: the dialog's options
  // button edits them for the chosen format, and what it sets stays there
  // for later saves. false on cancel; else true with the path in aPath.
  virtual bool SaveDialog(const std::string& aFilter, const std::string& aDefaultExt,
                          std::string& aPath, TIOParams& aParams) = 0;
  // Print preview of aImage (the rendered document) with the print job
  // name ("Quenbrill") and the dialog caption ("Print Preview"). Modal.
  virtual void PrintPreview(const TRaster& aImage, const std::string& aJobName,
                            const std::string& aCaption) = 0;
  virtual void PrinterSetup() = 0;
  // Modal about box; the box holds its texts as plain state.
  virtual void ShowAboutBox(TAboutBox& aBox) = 0;
  // A command failed (e.g. a file could not be opened or created); the
  // message names the file and the cause.
  virtual void ShowError(const std::string& aMessage) = 0;
  // A command went through on a damaged file (a photo read only in part);
  // the message names the file and what the read got past.
  virtual void ShowWarning(const std::string& aMessage) = 0;

  // ---- clipboard and cursor -------------------------------------------------
  virtual void ClipboardSetImage(const TRaster& aImage) = 0;
  virtual void SetBusyCursor(bool aBusy) = 0;  // hourglass on / normal cursor

  // ---- window --------------------------------------------------------------------
  virtual void SetApplicationTitle(const std::string& /*aTitle*/) {}
  // The normal (restored) rectangle and whether the window is maximised.
  virtual TWindowPlacement GetWindowPlacement() = 0;
  // Window bounds (outer rectangle) as Left, Top, Width, Height.
  virtual void SetWindowBounds(int aLeft, int aTop, int aWidth, int aHeight) = 0;
  virtual void MaximizeWindow() = 0;
  virtual void FocusView() {}

  // ---- notifications --------------------------------------------------------------
  // Some control state of the controller changed (captions, enabled and
  // shown flags, status text, layer list): mirror it.
  virtual void StateChanged() {}
  // The main view's picture or zoom changed: repaint it.
  virtual void ViewChanged() {}
  // The progress bar moved (percent 0..100) while a long command runs; the
  // message loop is not pumped, so a front end repaints the bar here.
  virtual void ProgressChanged(int /*aPercent*/) {}
};
