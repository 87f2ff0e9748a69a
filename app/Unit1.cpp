// The main window's controller: start-up and settings, control states,
// status text and zoom, the conversion, the styles, the layer panel and the
// file and edit commands.
#include "app/Unit1.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>

#include "app/inifile.h"
#include "layers/look.h"

// The file dialogs' filters come from the format registry.
const char* const TForm1::kOpenFilter = OpenDialogFilter().c_str();
const char* const TForm1::kSaveFilter = SaveDialogFilter().c_str();

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kGrey = 0x808080;

std::string BaseName(const std::string& aPath) {
  size_t slash = aPath.find_last_of('/');
  return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

// Busy cursor for the steps of a command; switched off again when the
// command leaves early by an exception.
class TBusyCursor {
 public:
  explicit TBusyCursor(TWindowPlatform& aPlatform) : fPlatform(aPlatform) {
    fPlatform.SetBusyCursor(true);
  }
  ~TBusyCursor() { Release(); }
  void Release() {
    if (fOn) fPlatform.SetBusyCursor(false);
    fOn = false;
  }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;

 private:
  TWindowPlatform& fPlatform;
  bool fOn = true;
};

}  // namespace

// ---- creation and close ------------------------------------------------------

TForm1::TForm1(TWindowPlatform& aPlatform, TFormOptions aOptions)
    : fPlatform(aPlatform), fOptions(std::move(aOptions)), fAutoOrient(fOptions.AutoOrient) {
  ApplicationTitle = "Quenbrill";
  Caption = ApplicationTitle;
  fPlatform.SetApplicationTitle(ApplicationTitle);

  fView = std::make_unique<TImageView>();
  fView->OnProgress = [this](int aPercent) { OnViewProgress(aPercent); };
  fView->OnUpdate = [this] { fPlatform.ViewChanged(); };
  fView->OnImageChange = [this] { RefreshLayerList(); };
  fView->OnZoom = [this](double) { ViewZoomNotify(); };
  fProc = std::make_unique<TImageProc>(fView.get());
  fProc->AttachImageView(fView.get());
  fProc->OnProgress = fView->OnProgress;
  // The end of each image operation moves the progress figure to the next
  // step of the job that runs it.
  fProc->OnFinishWork = [this] {
    if (fView->OnFinishWork) fView->OnFinishWork();
    if (fJob.Active()) fJob.Next();
  };
  fIO = std::make_unique<TImageIO>();
  fIO->AttachImageView(fView.get());
  fIO->OnProgress = fView->OnProgress;
  fIO->OnFinishWork = fView->OnFinishWork;

  fScratchView = std::make_unique<TImageView>();
  fScratchIO = std::make_unique<TImageIO>();
  fScratchIO->AttachImageView(fScratchView.get());

  // Design-time state of the controls.
  struct TButtonText {
    TControlState* control;
    const char* caption;
    const char* hint;
  };
  const TButtonText buttons[] = {
      {&OpenButton, "Open", "Open Image"},
      {&SaveButton, "Save", "Save Image"},
      {&PrintButton, "Print", "Print Image"},
      {&CopyButton, "Copy", "Copy to Clipboard"},
      {&ZoomInButton, "In", "Zoom In"},
      {&ZoomOutButton, "Out", "Zoom Out"},
      {&Zoom100Button, "100%", "Zoom 100%"},
      {&FitButton, "Fit", "Fit to Window"},
      {&RevertButton, "Revert", "Revert"},
      {&StartButton, "Start Conversion", "Start Conversion"},
  };
  for (const auto& b : buttons) {
    b.control->Caption = b.caption;
    b.control->Hint = b.hint;
    b.control->Enabled = b.control == &OpenButton;
  }
  AutoEnhanceCheck.Caption = "Auto Enhance";
  AutoEnhanceCheck.Enabled = false;
  for (const auto& s : kStyles) StyleCombo.Items.push_back(s.Name);
  StyleCombo.Enabled = false;
  OpacityLabel.Caption = "Opacity :";
  OpacityLabel.Visible = OpacityLabel.Enabled = false;
  OpacityTrackBar.Max = 255;
  OpacityTrackBar.Position = 255;
  OpacityTrackBar.Visible = OpacityTrackBar.Enabled = false;
  ProgressPanel.Caption = "Conversion in progress, please wait ...";
  ProgressPanel.Width = kProgressPanelWidth;
  ProgressPanel.Height = kProgressPanelHeight;
  ProgressPanel.Visible = false;
  ProgressBar.Max = 100;
  ProgressBar.Visible = false;
  OutlineTrackBar.Max = 100;
  SidePanel.Visible = false;  // until the user asks for it
  LayerVisibleCheck.Caption = "Layer Visible";
  LayerVisibleCheck.Checked = true;
  LayerOpacityBar.Max = 255;
  LayerOpacityBar.Position = 255;
  LayerOpacityLabel.Caption = "Layer Opacity : 255";
  for (int i = 0; i < kOfferedOperationCount; ++i)
    LayerModeCombo.Items.push_back(kBlendTable[i].text);
  LayerModeCombo.ItemIndex = 0;
  ContextMenu = {"Rotate 90 CW",    "Rotate 90 CCW", "Rotate 180", "",
                 "Flip Horizontal", "Flip Vertical", "",           "About Quenbrill"};
  fView->Enabled = false;

  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  StyleCombo.ItemIndex = 0;
  fView->ScrollBars = ssNone;
  fView->SelectionMaskDepth = 8;
  fView->SelectionIntensity = 255;
  fProc->fUndoLocation = loMemory;
  fProc->fAutoUndo = true;
  fProc->SetUndoLimit(25);
  fView->LayersAutoUndo = true;
  fView->LayersSync = false;
  RefreshLayerList();
  RefreshLayerList();
  if (fOptions.UseSettings) {
    // The window's picture-size policy; MaxPixels in the settings may change
    // it. Without settings (the command line) the caller's limit stands.
    SetMaxPixels(kPolicyMaxPixels);
    fSettingsPath = fOptions.SettingsPath.empty() ? SettingsFilePath() : fOptions.SettingsPath;
    ReadSettings();
  }
}

void TForm1::ReadSettings() {
  if (fSettingsPath.empty()) return;
  TIniFile config(fSettingsPath);
  int left = config.ReadInteger("Main", "Left", 0);
  int top = config.ReadInteger("Main", "Top", 0);
  int width = config.ReadInteger("Main", "Width", 0);
  int height = config.ReadInteger("Main", "Height", 0);
  // A placement whose right or bottom edge does not fit in an int is as odd
  // as a missing one: the window keeps its design bounds.
  const auto fits = [](int64_t aEdge) {
    return aEdge >= std::numeric_limits<int>::min() && aEdge <= std::numeric_limits<int>::max();
  };
  if (width > 0 && height > 0 && fits(int64_t(left) + width) && fits(int64_t(top) + height))
    fPlatform.SetWindowBounds(left, top, width, height);
  if (config.ReadInteger("Main", "Maximized", 0) != 0) fPlatform.MaximizeWindow();
  SidePanel.Visible = config.ReadInteger("Main", "LayerPanel", 0) != 0;
  // The picture-size policy: pixels per picture read, 0 for no limit.
  if (const int maxPixels = config.ReadInteger("Main", "MaxPixels", -1); maxPixels >= 0)
    SetMaxPixels(uint64_t(maxPixels));
  fAutoOrient = config.ReadInteger("Main", "AutoOrient", fAutoOrient ? 1 : 0) != 0;
}

void TForm1::FormClose() {
  if (!fOptions.UseSettings) return;
  fSettingsPath = fOptions.SettingsPath.empty() ? SettingsFilePath() : fOptions.SettingsPath;
  if (fSettingsPath.empty()) return;
  if (size_t slash = fSettingsPath.find_last_of('/'); slash != std::string::npos && slash > 0)
    ForceDirectories(fSettingsPath.substr(0, slash));
  TIniFile config(fSettingsPath);
  TWindowPlacement p = fPlatform.GetWindowPlacement();
  config.WriteInteger("Main", "Left", p.Normal.Left);
  config.WriteInteger("Main", "Top", p.Normal.Top);
  config.WriteInteger("Main", "Width", p.Normal.Right - p.Normal.Left);
  config.WriteInteger("Main", "Height", p.Normal.Bottom - p.Normal.Top);
  config.WriteInteger("Main", "Maximized", p.Maximized ? 1 : 0);
  config.WriteInteger("Main", "LayerPanel", SidePanel.Visible ? 1 : 0);
  config.WriteInteger("Main", "AutoOrient", fAutoOrient ? 1 : 0);
  config.UpdateFile();  // a settings file that cannot be written is not reported
}

// ---- states and status text ----------------------------------------------------

void TForm1::EnterState(TFormState aState) {
  fState = aState;
  auto setViewButtons = [this](bool aEnabled) {
    for (TControlState* c : {&SaveButton, &PrintButton, &CopyButton, &ZoomInButton, &ZoomOutButton,
                             &Zoom100Button, &FitButton})
      c->Enabled = aEnabled;
  };
  switch (aState) {
    case fsStart:
      break;
    case fsImageLoaded:
      setViewButtons(true);
      StartButton.Enabled = true;
      StartButton.Caption = "Start Conversion";
      RevertButton.Enabled = false;
      AutoEnhanceCheck.Enabled = true;
      StyleCombo.Enabled = false;
      OpacityLabel.Enabled = OpacityTrackBar.Enabled = false;
      ProgressPanel.Visible = false;
      break;
    case fsConverting:
      StartButton.Caption = "Converting ...";
      ProgressPanel.Visible = true;
      break;
    case fsConverted:
      RevertButton.Enabled = true;
      StartButton.Caption = "Conversion Done";
      StartButton.Enabled = false;
      StyleCombo.Enabled = true;
      AutoEnhanceCheck.Enabled = false;
      ProgressBar.Visible = false;
      OpacityLabel.Enabled = OpacityTrackBar.Enabled = true;
      break;
    case fsAfterRevert:
      RevertButton.Enabled = false;
      StartButton.Enabled = true;
      StartButton.Caption = "Start Conversion";
      StyleCombo.Enabled = false;
      OpacityLabel.Enabled = OpacityTrackBar.Enabled = false;
      AutoEnhanceCheck.Enabled = true;
      break;
  }
}

void TForm1::SetStatusText(bool aLeadingBlanks) {
  const TRaster* bmp = fView->CurrentLayer() ? fView->CurrentLayer()->Bitmap.get() : nullptr;
  char zoom[64];
  std::snprintf(zoom, sizeof zoom, "%.0f", fView->Zoom());
  StatusText = std::string(aLeadingBlanks ? "  " : "") + BaseName(fFileName) + " : " +
               std::to_string(bmp ? bmp->Width() : 0) + " x " +
               std::to_string(bmp ? bmp->Height() : 0) +
               " pixels : " + std::to_string(fView->DpiX) + " dpi" + " : " + zoom + "%";
}

void TForm1::ReportError(const std::string& aMessage) {
  fLastError = aMessage;
  fPlatform.ShowError(aMessage);
}

void TForm1::OnViewProgress(int aPercent) {
  if (fJob.Active()) {
    fJob.Report(aPercent);
    return;
  }
  ProgressBar.Position = aPercent;
  fPlatform.ProgressChanged(aPercent);
}

void TForm1::BeginProgressJob(std::vector<double> aShares) {
  fJob.Begin(std::move(aShares), [this](int aPercent) {
    ProgressBar.Position = aPercent;
    fPlatform.ProgressChanged(aPercent);
  });
}

namespace {
// Ends the controller's progress job when a command leaves, by return or
// by exception: Done() tells 100 first, else the figure just stops.
class TProgressJobEnd {
 public:
  explicit TProgressJobEnd(TStepProgress& aJob) : fJob(aJob) {}
  ~TProgressJobEnd() { fJob.Stop(); }
  void Done() { fJob.Finish(); }
  TProgressJobEnd(const TProgressJobEnd&) = delete;
  TProgressJobEnd& operator=(const TProgressJobEnd&) = delete;

 private:
  TStepProgress& fJob;
};
}  // namespace

void TForm1::SetClientSize(int aWidth, int aHeight) {
  fClientWidth = aWidth;
  fClientHeight = aHeight;
}

// ---- zoom -------------------------------------------------------------------------

void TForm1::ZoomIn() {
  fView->SetZoom(fView->Zoom() + 10);
  SetStatusText(true);
  fPlatform.StateChanged();
}

void TForm1::ZoomOut() {
  fView->SetZoom(fView->Zoom() - 10);  // the view ignores a zoom <= 0
  SetStatusText(true);
  fPlatform.StateChanged();
}

void TForm1::Zoom100() {
  fView->SetZoom(100);
  SetStatusText(true);
  fPlatform.StateChanged();
}

void TForm1::ZoomFit() {
  fView->Fit();
  SetStatusText(true);
  fPlatform.StateChanged();
}

void TForm1::ViewZoomNotify() {
  SetStatusText(false);
  fPlatform.StateChanged();
}

void TForm1::WheelZoom(double aNewZoom) {
  if (fView->OnZoom) fView->OnZoom(aNewZoom);
  fView->SetZoom(aNewZoom);
}

void TForm1::ZoomToImage() {
  const TRaster* bmp = fView->Bitmap();
  if (bmp->Width() > fView->ClientWidth() || bmp->Height() > fView->ClientHeight())
    fView->Fit();
  else
    fView->SetZoom(100);
}

// ---- open, save, print, copy -------------------------------------------------------

void TForm1::Open() {
  std::string path;
  if (!fPlatform.OpenDialog(kOpenFilter, path)) return;
  OpenFile(path);
}

// Revert and layer import read through the view's own I/O object, turning
// photos upright as Open does.
bool TForm1::LoadIntoView(const std::string& aFileName) {
  fIO->Params.JPEG_EnableAdjustOrientation = fAutoOrient;
  fIO->Params.TIFF_EnableAdjustOrientation = fAutoOrient;
  return LoadWith(*fIO, aFileName);
}

// Reads aFileName through aIO and reports a failure. A file that cannot be
// opened raises; it is reported as one that cannot be read.
bool TForm1::LoadWith(TImageIO& aIO, const std::string& aFileName) {
  bool ok = false;
  try {
    // The file's signature decides its format before its name does.
    aIO.LoadFromFileByContent(aFileName);
    ok = !aIO.Aborting();
    if (!ok)
      ReportError(!aIO.LastError().empty() ? aIO.LastError()
                                           : BaseName(aFileName) + ": the file cannot be read");
  } catch (const EFOpenError& e) {
    ReportError(e.what());
  } catch (const std::bad_alloc&) {
    ReportError(BaseName(aFileName) + ": not enough memory to read the file");
  }
  if (ok) fLastError.clear();
  return ok;
}

bool TForm1::HasPicture() const {
  const TLayer* l = fView->CurrentLayer();
  return l && l->Bitmap && !l->Bitmap->IsEmpty();
}

bool TForm1::OpenFile(const std::string& aFileName) {
  // The file is read first, beside the document, with the view's parameters
  // as a start: one that cannot be read leaves the window as it was (the
  // document, its undo entries, the states, the status text), after the
  // error box.
  TRaster loaded;
  TImageIO reader(&loaded);
  reader.Params.Assign(fIO->Params);
  reader.Params.JPEG_EnableAdjustOrientation = fAutoOrient;
  reader.Params.TIFF_EnableAdjustOrientation = fAutoOrient;
  reader.OnProgress = fView->OnProgress;
  reader.OnFinishWork = fView->OnFinishWork;
  ProgressBar.Visible = true;
  fPlatform.StateChanged();
  {
    TBusyCursor busy(fPlatform);
    if (!LoadWith(reader, aFileName)) {
      busy.Release();
      ProgressBar.Position = 0;
      ProgressBar.Visible = false;
      fPlatform.StateChanged();
      return false;
    }
    fFileName = aFileName;
    StartButton.Caption = "Start Conversion";
    fView->ScrollBars = ssBoth;
    fView->LayersClear();
    fView->Enabled = true;
    fProc->ClearAllUndo();
    fProc->ClearAllRedo();
    fView->BackgroundStyle = iebsSoftShadow;
    // What the load frame ends with when it reads into the view itself.
    fView->Bitmap()->Swap(loaded);
    fIO->Params.Assign(reader.Params);
    fView->SetDPI(fIO->Params.DpiX, fIO->Params.DpiY);
    fView->Update();
    ZoomToImage();
    RefreshLayerList();
  }
  SetStatusText(false);
  Caption = BaseName(aFileName) + " \xE2\x80\x94 " + ApplicationTitle;  // an em dash
  EnterState(fsImageLoaded);
  fPlatform.FocusView();
  ProgressBar.Position = 0;
  ProgressBar.Visible = false;
  const TRaster* bmp = fView->Bitmap();
  SetOutlineWindow(std::max(bmp->Width(), bmp->Height()) / 55);
  fPlatform.StateChanged();
  fPlatform.ViewChanged();
  // The picture is open (what there was of it); then the box says so.
  if (!ReadWarning().empty()) fPlatform.ShowWarning(BaseName(aFileName) + ": " + ReadWarning());
  return true;
}

const std::string& TForm1::ReadWarning() const { return fIO->Params.ReadWarning; }

// The picture Save, Print and Copy hand on: the stack as it looks now,
// drawn over white into the scratch view. The main view's background is
// grey afterwards, and the view repaints as after any drawing of its stack.
void TForm1::RenderDocument() {
  fScratchView->LayersClear();
  fScratchView->Bitmap()->FreeImage();
  RenderStackLook(*fView, TStackLook::Of(*fView), kDocumentBackground, *fScratchView->Bitmap());
  fView->Background = kGrey;
  fView->Update();
  fScratchView->Update();
}

bool TForm1::WriteScratch(const std::string& aFileName) {
  bool ok = false;
  {
    TBusyCursor busy(fPlatform);
    // One figure over the save: the document is drawn already, the writer's
    // rows move the rest.
    const TSaveFormat format = FindSaveFormat(ExtractFileExt(aFileName));
    ProgressBar.Visible = true;
    BeginProgressJob({kRenderShare, WriteShare(format.Format ? format.Format->FileType : 0)});
    TProgressJobEnd jobEnd(fJob);
    fJob.Next();
    fScratchIO->OnProgress = [this](int aPercent) { OnViewProgress(aPercent); };
    try {
      fScratchIO->Params.ResetInfo();
      fScratchIO->Params.UpdateEXIFThumbnail();
      if (OnSaveInfo) OnSaveInfo(fScratchIO->Params);
      fScratchIO->SaveToFile(aFileName);
      ok = !fScratchIO->Aborting();
      if (ok) jobEnd.Done();
      if (!ok)
        ReportError(!fScratchIO->LastError().empty()
                        ? fScratchIO->LastError()
                        : BaseName(aFileName) +
                              ": the file cannot be written (unknown file type?)");
    } catch (const EFCreateError& e) {
      ReportError(e.what());
    } catch (const EFOpenError& e) {
      ReportError(e.what());
    } catch (const std::bad_alloc&) {
      ReportError(BaseName(aFileName) + ": not enough memory to write the file");
    }
    fScratchIO->OnProgress = nullptr;
    ProgressBar.Position = 0;
    ProgressBar.Visible = false;
    fPlatform.FocusView();
  }
  if (ok) fLastError.clear();
  return ok;
}

void TForm1::Save() {
  RenderDocument();
  std::string path;
  if (!fPlatform.SaveDialog(kSaveFilter, "jpg", path, fScratchIO->Params)) return;
  WriteScratch(path);
}

bool TForm1::SaveFile(const std::string& aFileName) {
  RenderDocument();
  return WriteScratch(aFileName);
}

void TForm1::Guarded(const char* aWhat, const std::function<void()>& aBody) {
  try {
    aBody();
  } catch (const std::bad_alloc&) {
    ReportError(BaseName(fFileName) + ": not enough memory to " + aWhat);
    fPlatform.StateChanged();
  }
}

void TForm1::Print() {
  Guarded("print the picture", [&] {
    {
      TBusyCursor busy(fPlatform);
      RenderDocument();
    }
    fPlatform.PrintPreview(*fScratchView->Bitmap(), "Quenbrill", "Print Preview");
  });
}

void TForm1::PrinterSetup() { fPlatform.PrinterSetup(); }

void TForm1::Copy() {
  Guarded("copy the picture", [&] {
    TBusyCursor busy(fPlatform);
    RenderDocument();
    fPlatform.ClipboardSetImage(*fScratchView->Bitmap());
  });
}

void TForm1::Cut() {
  // Cuts the current layer's selection to the clipboard. The view model
  // keeps no selection (the window never makes one: HasSelection() is
  // always false), so there is nothing to cut: the layer and the clipboard
  // stay as they are.
}

void TForm1::Paste() {
  Guarded("paste a layer", [&] {
    fView->LayersCreateFromSelection();
    RefreshLayerList();
    fPlatform.StateChanged();
  });
}

// ---- revert, new, undo, redo --------------------------------------------------------

void TForm1::Revert() {
  const int style = StyleCombo.ItemIndex;
  if (style >= 0 && style < kStyleCount && kStyles[style].RevertOpacity >= 0)
    SetOpacityPosition(kStyles[style].RevertOpacity);
  fProc->ClearAllUndo();
  fProc->ClearAllRedo();
  fView->LayersClear();
  {
    TBusyCursor busy(fPlatform);
    LoadIntoView(fFileName);
    RefreshLayerList();
  }
  fPlatform.FocusView();
  ProgressBar.Position = 0;
  EnterState(fsAfterRevert);
  fPlatform.StateChanged();
  fPlatform.ViewChanged();
}

void TForm1::New() {
  fView->Enabled = true;
  TRaster* bmp = fView->Bitmap();
  if (bmp->Allocate(1000, 1000, pf24RGB)) bmp->Fill(kWhite);
  ZoomToImage();
  fView->Update();
  fPlatform.FocusView();
  RefreshLayerList();
  fPlatform.StateChanged();
}

void TForm1::Undo() {
  Guarded("undo", [&] {
    fProc->SaveRedo(usImage);
    fProc->Undo(false);
    fProc->ClearUndo();
    fView->Update();
    RefreshLayerList();
    fPlatform.StateChanged();
  });
}

void TForm1::Redo() {
  Guarded("redo", [&] {
    fProc->SaveUndo(usImage);
    fProc->Redo();
    fProc->ClearRedo();
    fView->Update();
    RefreshLayerList();
    fPlatform.StateChanged();
  });
}

// ---- rotate and flip -------------------------------------------------------------------

void TForm1::TurnAllLayers(const std::function<void()>& aTurn) {
  Guarded("turn the picture", [&] {
    if (fView->GetLayersCount() == 1) {
      aTurn();
    } else {
      TBusyCursor busy(fPlatform);
      for (int i = 0; i < fView->GetLayersCount(); ++i) {
        fView->SetLayersCurrent(i);
        aTurn();
      }
    }
    fPlatform.StateChanged();
  });
}

void TForm1::Rotate90CW() {
  TurnAllLayers([this] { fProc->Rotate(-90, aaFast, fView->Background); });
}
void TForm1::Rotate90CCW() {
  TurnAllLayers([this] { fProc->Rotate(90, aaFast, fView->Background); });
}
void TForm1::Rotate180() {
  TurnAllLayers([this] { fProc->Rotate(180, aaFast, fView->Background); });
}
void TForm1::FlipHorizontal() {
  TurnAllLayers([this] { fProc->Flip(fdHorizontal); });
}
void TForm1::FlipVertical() {
  TurnAllLayers([this] { fProc->Flip(fdVertical); });
}

void TForm1::About() { fAboutBox.ShowModal(fPlatform); }

// ---- conversion ----------------------------------------------------------------------------

void TForm1::SetAutoEnhance(bool aChecked) {
  AutoEnhanceCheck.Checked = aChecked;
  fPlatform.StateChanged();
}

void TForm1::SetSidePanelVisible(bool aVisible) {
  SidePanel.Visible = aVisible;
  fPlatform.StateChanged();
}

void TForm1::SetOutlineWindow(int aSize) {
  OutlineTrackBar.Position = std::clamp(aSize, OutlineTrackBar.Min, OutlineTrackBar.Max);
}

void TForm1::CopyModeToCurrentLayer(int aIndex) {
  SetLayerModeIndex(aIndex);
  if (TLayer* l = fView->CurrentLayer()) l->Operation = TRenderOperation(LayerModeCombo.ItemIndex);
}

void TForm1::StartConversion() {
  // Nothing to convert: no picture under the stack.
  const TLayer* base = fView->Layers(0);
  if (!base || base->Bitmap->IsEmpty()) return;
  int layersBefore = fView->GetLayersCount();
  try {
    // The progress panel in the middle of the client area.
    ProgressPanel.Left = (fClientWidth - kProgressPanelWidth) / 2;
    ProgressPanel.Top = (fClientHeight - 18) / 2;
    ProgressPanel.Visible = true;
    ProgressBar.Visible = true;
    EnterState(fsConverting);
    fPlatform.StateChanged();
    // The layers of the recipe: layer 0 in place, every other one built on
    // a fresh copy of layer 0, then given its blend operation (through the
    // layer-mode list, as the layer panel sets it) and its transparency.
    // One progress figure over all their operations.
    const TConversionSettings settings{AutoEnhanceCheck.Checked, OutlineTrackBar.Position};
    const TConversionSteps steps = ConversionSteps(settings);
    BeginProgressJob(steps.Shares);
    TProgressJobEnd jobEnd(fJob);
    for (int i = 0; i < kConvertedLayerCount; ++i) {
      const TLayerRecipe& layer = kLayerRecipe[i];
      fJob.Seek(steps.FirstStep[i]);
      if (i > 0) {
        fView->SetLayersCurrent(0);
        // A copy that cannot be made must not let the builder run on the
        // photo itself: treated as running out of memory.
        if (fView->LayersCreateFromSelection() < 0) throw std::bad_alloc();
      }
      layer.Build(*fProc, settings);
      if (layer.Operation != kKeepSetting) CopyModeToCurrentLayer(layer.Operation);
      if (layer.Transparency != kKeepSetting)
        fView->CurrentLayer()->Transparency = layer.Transparency;
    }
    jobEnd.Done();
    fView->Update();
    RefreshLayerList();
    ProgressBar.Position = 0;
    EnterState(fsConverted);
    // The chosen look, as a change of the style combo applies it.
    ColourComboChange();
    ProgressPanel.Visible = false;
  } catch (const std::bad_alloc&) {
    // Out of memory half way: drop the layers made so far and go back to
    // the loaded image, so the conversion can be tried again.
    while (fView->GetLayersCount() > std::max(1, layersBefore))
      fView->LayersRemove(fView->GetLayersCount() - 1);
    fView->SetLayersCurrent(0);
    ProgressPanel.Visible = false;
    ProgressBar.Visible = false;
    ProgressBar.Position = 0;
    EnterState(fsImageLoaded);
    RefreshLayerList();
    ReportError(BaseName(fFileName) + ": not enough memory for the conversion");
  }
  fPlatform.StateChanged();
  fPlatform.ViewChanged();
}

// ---- styles -----------------------------------------------------------------------------------

void TForm1::SelectStyle(int aIndex) {
  if (aIndex < 0 || aIndex >= kStyleCount) return;
  StyleCombo.ItemIndex = aIndex;
  ColourComboChange();
}

void TForm1::ColourComboChange() {
  if (fView->GetLayersCount() < 2) return;
  int index = StyleCombo.ItemIndex;
  if (index < 0 || index >= kStyleCount) return;
  const TStylePreset& style = kStyles[index];
  fView->SetLayersCurrent(kFirstLookLayer);
  SetLayerModeIndex(style.Layer2Operation);
  if (TLayer* l = fView->Layers(kFirstLookLayer))
    l->Operation = TRenderOperation(LayerModeCombo.ItemIndex);
  for (int i = 0; i < kLookLayerCount; ++i)
    if (TLayer* l = fView->Layers(kFirstLookLayer + i)) l->Visible = style.Visible[i];
  if (style.TransparencyLayer >= 0) {
    fView->SetLayersCurrent(style.TransparencyLayer);
    if (TLayer* l = fView->Layers(style.TransparencyLayer))
      l->Transparency = style.TransparencyValue;
    SetOpacityPosition(style.TransparencyValue);
    OpacityLabel.Visible = OpacityTrackBar.Visible = true;
  } else {
    OpacityLabel.Visible = OpacityTrackBar.Visible = false;
  }
  fView->Update();
  RefreshLayerList();
  fPlatform.StateChanged();
}

void TForm1::SetOpacityPosition(int aPosition) {
  aPosition = std::clamp(aPosition, OpacityTrackBar.Min, OpacityTrackBar.Max);
  if (aPosition == OpacityTrackBar.Position) return;
  OpacityTrackBar.Position = aPosition;
  OpacityTrackBarChange();
}

void TForm1::OpacityTrackBarChange() {
  if (fView->GetLayersCount() < 2) return;
  // Every switched layer above the outline, whichever of them is visible.
  for (int i = kFirstLookLayer + 1; i < kConvertedLayerCount; ++i) {
    fView->SetLayersCurrent(i);
    if (TLayer* l = fView->Layers(i)) l->Transparency = OpacityTrackBar.Position;
  }
  fView->Update();
  fPlatform.StateChanged();
}

// ---- layer panel ------------------------------------------------------------------------------

void TForm1::SetLayerModeIndex(int aIndex) {
  if (aIndex >= 0 && aIndex < int(LayerModeCombo.Items.size())) LayerModeCombo.ItemIndex = aIndex;
}

void TForm1::SetLayerControls() {
  const TLayer* l = fView->CurrentLayer();
  if (!l) return;
  LayerOpacityBar.Position = std::clamp(l->Transparency, 0, 255);
  LayerOpacityLabel.Caption = "Layer Opacity : " + std::to_string(LayerOpacityBar.Position);
  LayerVisibleCheck.Checked = l->Visible;
  // Operations past the offered 38 leave the list where it is.
  SetLayerModeIndex(l->Operation);
}

void TForm1::RefreshLayerList() {
  LayerList.clear();
  int current = fView->LayersCurrent();
  for (int i = 0; i < fView->GetLayersCount(); ++i)
    LayerList.push_back({"Layer " + std::to_string(i), i, i == current});
  SetLayerControls();
  fPlatform.StateChanged();
}

void TForm1::LayerSelect(int aIndex) {
  if (aIndex < 0 || aIndex >= fView->GetLayersCount()) return;
  fView->SetLayersCurrent(aIndex);
  for (auto& e : LayerList) e.Selected = e.Index == aIndex;
  SetLayerControls();
  fPlatform.StateChanged();
}

void TForm1::SetLayerSelection(const std::vector<int>& aIndices) {
  for (auto& e : LayerList)
    e.Selected = std::find(aIndices.begin(), aIndices.end(), e.Index) != aIndices.end();
  fPlatform.StateChanged();
}

void TForm1::LayerAddBlank() {
  Guarded("add a layer", [&] {
    fView->LayersAdd();
    fView->SetLayersCurrent(fView->GetLayersCount() - 1);
    TLayer* l = fView->CurrentLayer();
    l->Locked = false;
    l->Transparency = 255;
    const TRaster* base = fView->Layers(0)->Bitmap.get();
    if (l->Bitmap->Allocate(base->Width(), base->Height(), pf24RGB)) {
      l->Bitmap->Fill(kWhite);
      l->Bitmap->AlphaChannel()->Fill(0);
      l->Bitmap->AlphaChannel()->SetFull(false);
    }
    fView->Update();
    RefreshLayerList();
  });
}

void TForm1::LayerImport() {
  std::string path;
  if (!fPlatform.OpenDialog(kOpenFilter, path)) return;
  LayerImportFile(path);
}

void TForm1::LayerImportFile(const std::string& aFileName) {
  {
    TBusyCursor busy(fPlatform);
    fView->LayersAdd();
    fView->SetLayersCurrent(fView->GetLayersCount() - 1);
    TLayer* l = fView->CurrentLayer();
    l->Locked = false;
    l->Selectable = true;
    l->Cropped = true;
    LoadIntoView(aFileName);
    fView->Update();
    RefreshLayerList();
  }
  fPlatform.ViewChanged();
}

void TForm1::LayerCopy() {
  Guarded("copy the layer", [&] {
    fView->LayersCreateFromSelection();
    RefreshLayerList();
  });
}

void TForm1::LayerExport() {
  std::string path;
  if (fPlatform.SaveDialog(kSaveFilter, "jpg", path, fIO->Params)) {
    try {
      fIO->SaveToFile(path);
      if (fIO->Aborting())
        ReportError(!fIO->LastError().empty() ? fIO->LastError()
                                              : BaseName(path) + ": the file cannot be written");
    } catch (const EFCreateError& e) {
      ReportError(e.what());
    } catch (const EFOpenError& e) {
      ReportError(e.what());
    }
  }
  fPlatform.FocusView();
}

void TForm1::LayerDelete() {
  if (fView->LayersCurrent() > 0) fView->LayersRemove(fView->LayersCurrent());
  RefreshLayerList();
}

void TForm1::LayerMoveUp() {
  fView->LayersMove(fView->LayersCurrent(), fView->LayersCurrent() - 1);
  RefreshLayerList();
}

void TForm1::LayerMoveDown() {
  fView->LayersMove(fView->LayersCurrent(), fView->LayersCurrent() + 1);
  RefreshLayerList();
}

void TForm1::LayerMergeSelected() {
  Guarded("merge the layers", [&] {
    std::vector<int> selected;
    for (const auto& e : LayerList)
      if (e.Selected) selected.push_back(e.Index);
    if (selected.size() > 1) {
      std::sort(selected.begin(), selected.end());
      int a = selected.back();
      for (int i = int(selected.size()) - 2; i >= 0; --i) {
        fView->LayersMerge(selected[i], a, true);
        a = selected[i];
      }
    }
    RefreshLayerList();
  });
}

void TForm1::LayerFlatten() {
  Guarded("flatten the layers", [&] {
    fView->LayersMergeAll();
    RefreshLayerList();
  });
}

void TForm1::SetLayerVisible(bool aChecked) {
  LayerVisibleCheck.Checked = aChecked;
  if (TLayer* l = fView->CurrentLayer()) l->Visible = aChecked;
  fView->Update();
  fPlatform.StateChanged();
}

void TForm1::SetLayerOpacity(int aPosition) {
  aPosition = std::clamp(aPosition, LayerOpacityBar.Min, LayerOpacityBar.Max);
  if (aPosition == LayerOpacityBar.Position) return;
  LayerOpacityBar.Position = aPosition;
  LayerOpacityLabel.Caption = "Layer Opacity : " + std::to_string(aPosition);
  if (TLayer* l = fView->CurrentLayer()) l->Transparency = aPosition;
  fView->Update();
  fPlatform.StateChanged();
}

void TForm1::SetLayerMode(int aIndex) {
  if (aIndex < 0 || aIndex >= int(LayerModeCombo.Items.size())) return;
  LayerModeCombo.ItemIndex = aIndex;
  if (TLayer* l = fView->CurrentLayer()) l->Operation = TRenderOperation(aIndex);
  fView->Update();
  fPlatform.StateChanged();
}
