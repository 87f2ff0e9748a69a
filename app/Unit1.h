// TForm1: the main window's controller. It owns the document (the main
// view's layer stack), the processing and I/O objects and the scratch view,
// runs every command of the window, and holds everything the user can see
// (captions, enabled and shown flags, status text, the layer list) as plain
// state that front ends mirror and tests read. No window-system header is
// included: the window is reached through TWindowPlatform (app/window.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/About.h"
#include "app/progress.h"
#include "app/styles.h"
#include "app/window.h"
#include "io/imageio.h"
#include "layers/imageview.h"
#include "proc/imageproc.h"

// ---- control states -------------------------------------------------------
struct TControlState {
  std::string Caption;
  std::string Hint;
  bool Enabled = true;
  bool Visible = true;
};

struct TCheckBoxState : TControlState {
  bool Checked = false;
};

struct TComboState : TControlState {
  std::vector<std::string> Items;
  int ItemIndex = -1;
  std::string Text() const {
    return ItemIndex >= 0 && ItemIndex < int(Items.size()) ? Items[ItemIndex] : "";
  }
};

// A slider or scroll bar. Position is changed through the controller's
// setters, which run the control's command when (and only when) the
// position actually changes.
struct TTrackBarState : TControlState {
  int Min = 0;
  int Max = 0;
  int Position = 0;
};

struct TPanelState : TControlState {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

// One thumbnail of the layer list: caption "Layer <index>" of layer Index.
struct TLayerListEntry {
  std::string Caption;
  int Index = 0;
  bool Selected = false;
};

// The controller's window states.
enum TFormState : uint8_t { fsStart, fsImageLoaded, fsConverting, fsConverted, fsAfterRevert };

struct TFormOptions {
  // Read the settings at creation and write them in FormClose. Off for the
  // command line, which must leave the user's settings alone.
  bool UseSettings = true;
  // Settings file; empty: SettingsFilePath() (app/inifile.h).
  std::string SettingsPath;
  // Open turns a photo upright by its EXIF (or TIFF) orientation, as
  // viewers show it. The settings file's AutoOrient (in [Main]) overrides it.
  bool AutoOrient = true;
};

class TForm1 {
 public:
  // Window creation: defaults of the view and the undo store, the layer
  // list, the settings file (FormCreate).
  explicit TForm1(TWindowPlatform& aPlatform, TFormOptions aOptions = {});
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Window close: writes the placement to the settings file.
  void FormClose();

  // ---- top bar ----------------------------------------------------------------
  void Open();  // open dialog, then OpenFile
  bool OpenFile(
      const std::string& aFileName);  // Open without the dialog; false when the read failed
  void Save();                        // render, save dialog, then write
  bool SaveFile(
      const std::string& aFileName);  // Save without the dialog; false when the write failed
  void Print();
  void Copy();
  void ZoomIn();
  void ZoomOut();
  void Zoom100();
  void ZoomFit();
  void Revert();
  void StartConversion();

  // ---- options bar ---------------------------------------------------------------
  void SetAutoEnhance(bool aChecked);
  // Style combo chosen by the user: sets the index and runs ColourComboChange.
  void SelectStyle(int aIndex);
  void ColourComboChange();  // the style command
  // The opacity slider moved: runs OpacityTrackBarChange when the position
  // changes (clamped to 0..255).
  void SetOpacityPosition(int aPosition);
  void OpacityTrackBarChange();  // the opacity command

  // ---- side panel (hidden at start) ------------------------------------------------------
  void SetOutlineWindow(int aSize);  // outline slider, clamped to 0..100
  // Shows or hides the side panel with the layer panel; whether it shows is
  // kept in the settings file ("LayerPanel").
  void SetSidePanelVisible(bool aVisible);

  // ---- context menu ----------------------------------------------------------------
  void Rotate90CW();
  void Rotate90CCW();
  void Rotate180();
  void FlipHorizontal();
  void FlipVertical();
  void About();

  // ---- menu tree (no visible trigger) ----------------------------------------------
  void New();
  void Undo();
  void Redo();
  void Cut();
  void Paste();
  void PrinterSetup();

  // ---- layer panel ------------------------------------------------------------------
  void RefreshLayerList();       // rebuild the list, select the current layer
  void LayerSelect(int aIndex);  // a thumbnail chosen
  void SetLayerSelection(const std::vector<int>& aIndices);  // multi-selection for merge
  void LayerAddBlank();
  void LayerImport();  // open dialog, then LayerImportFile
  void LayerImportFile(const std::string& aFileName);
  void LayerCopy();
  void LayerExport();  // save dialog, then writes the current bitmap
  void LayerDelete();
  void LayerMoveUp();    // to index - 1
  void LayerMoveDown();  // to index + 1
  void LayerMergeSelected();
  void LayerFlatten();
  void SetLayerVisible(bool aChecked);  // visibility check box clicked
  void SetLayerOpacity(int aPosition);  // opacity bar moved (runs on change)
  void SetLayerMode(int aIndex);        // blend-mode list chosen

  // ---- view notifications ----------------------------------------------------------
  // The front end's view is about to apply a wheel or mouse zoom; the status
  // text shows the zoom in effect now. WheelZoom notifies, then zooms.
  void ViewZoomNotify();
  void WheelZoom(double aNewZoom);
  // The window's client area was resized (for the progress panel's place).
  void SetClientSize(int aWidth, int aHeight);
  int ClientWidth() const { return fClientWidth; }
  int ClientHeight() const { return fClientHeight; }

  // ---- model -------------------------------------------------------------------------
  TImageView& View() { return *fView; }
  TImageProc& Proc() { return *fProc; }
  TImageIO& IO() { return *fIO; }
  TImageView& ScratchView() { return *fScratchView; }
  TRaster& ScratchBitmap() { return *fScratchView->Bitmap(); }
  TImageIO& ScratchIO() { return *fScratchIO; }
  // Called by Save after it resets the scratch I/O object's image
  // information, just before the write; empty in the window. The command
  // line puts the photo's metadata there.
  std::function<void(TIOParams&)> OnSaveInfo;
  TAboutBox& AboutBox() { return fAboutBox; }
  TFormState State() const { return fState; }
  const std::string& FileName() const { return fFileName; }    // open dialog's current file
  const std::string& LastError() const { return fLastError; }  // last failure, "" after success
  // What the read of the picture in the window got past in a damaged file
  // ("truncated: 480 of 800 rows"); "" when it read cleanly. Open shows it
  // through ShowWarning.
  const std::string& ReadWarning() const;
  const std::string& SettingsPath() const { return fSettingsPath; }
  // Whether Open turns photos upright (TFormOptions::AutoOrient, the setting).
  bool AutoOrient() const { return fAutoOrient; }
  void SetAutoOrient(bool aOn) { fAutoOrient = aOn; }
  // Whether the commands without a button have something to act on: an
  // undo or redo entry, a picture in the view.
  bool CanUndo() const { return fProc->GetCanUndo(); }
  bool CanRedo() const { return fProc->GetCanRedo(); }
  bool HasPicture() const;

  // ---- what the window shows ------------------------------------------------------------
  std::string ApplicationTitle;
  // The window's caption: the application title, and once a file is open
  // its name before it ("photo.jpg — Quenbrill").
  std::string Caption;
  // Top bar.
  TControlState OpenButton, SaveButton, PrintButton, CopyButton, ZoomInButton, ZoomOutButton,
      Zoom100Button, FitButton, RevertButton, StartButton;
  // Options bar.
  TCheckBoxState AutoEnhanceCheck;
  TComboState StyleCombo;
  TControlState OpacityLabel;
  TTrackBarState OpacityTrackBar;
  // Status panel and progress panel.
  std::string StatusText;
  TPanelState ProgressPanel;
  TTrackBarState ProgressBar;  // Position 0..100; Visible
  // Side panel: the outline slider and the layer panel.
  TControlState SidePanel;
  TTrackBarState OutlineTrackBar;
  std::vector<TLayerListEntry> LayerList;
  TCheckBoxState LayerVisibleCheck;
  TTrackBarState LayerOpacityBar;
  TControlState LayerOpacityLabel;  // "Layer Opacity : N"
  TComboState LayerModeCombo;       // the 38 blend operations
  // The view's context menu captions, in order ("" = separator).
  std::vector<std::string> ContextMenu;

  // Design sizes.
  static constexpr int kDesignClientWidth = 642, kDesignClientHeight = 462;
  static constexpr int kProgressPanelWidth = 330, kProgressPanelHeight = 90;

  // Under the stack when the document is drawn for Save, Print and Copy.
  static constexpr uint32_t kDocumentBackground = 0xFFFFFF;

  // The file dialogs' filters.
  static const char* const kOpenFilter;
  static const char* const kSaveFilter;

 private:
  void FormCreate();
  void ReadSettings();
  void EnterState(TFormState aState);
  void SetStatusText(bool aLeadingBlanks);
  void RenderDocument();
  bool LoadIntoView(const std::string& aFileName);
  bool LoadWith(TImageIO& aIO, const std::string& aFileName);
  bool WriteScratch(const std::string& aFileName);
  void ZoomToImage();  // fit when larger than the view, else 100 %
  void TurnAllLayers(const std::function<void()>& aTurn);
  void SetLayerControls();
  void SetLayerModeIndex(int aIndex);
  void CopyModeToCurrentLayer(int aIndex);
  void ReportError(const std::string& aMessage);
  // Runs a command's body; running out of memory inside it is reported
  // ("not enough memory to <aWhat>") instead of leaving the window: the
  // pixel buffers are unchanged by a copy that could not be made.
  void Guarded(const char* aWhat, const std::function<void()>& aBody);
  void OnViewProgress(int aPercent);
  // Starts the progress bar's figure over a job of weighted steps (the
  // conversion's operations, Save's drawing and writing): the steps'
  // reports move ProgressBar through their shares, rising only.
  void BeginProgressJob(std::vector<double> aShares);

  TWindowPlatform& fPlatform;
  TFormOptions fOptions;
  std::string fSettingsPath;
  std::unique_ptr<TImageView> fView;
  std::unique_ptr<TImageProc> fProc;
  std::unique_ptr<TImageIO> fIO;
  std::unique_ptr<TImageView> fScratchView;
  std::unique_ptr<TImageIO> fScratchIO;
  TAboutBox fAboutBox;
  TFormState fState = fsStart;
  std::string fFileName;
  std::string fLastError;
  bool fAutoOrient = true;
  int fClientWidth = kDesignClientWidth, fClientHeight = kDesignClientHeight;
  TStepProgress fJob;  // the figure of the long command running, if any
};
