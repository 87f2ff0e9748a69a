// TMainWindow: the Qt window over the controller TForm1. It builds the
// widgets, forwards every user action to a controller command, mirrors the
// controller's state in updateActions() and implements the controller's
// window platform (dialogs, cursor, clipboard, print, placement).
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "app/window.h"
#include "gui/dialogs.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QScrollBar;
class QSlider;
class QSpinBox;
class QToolButton;
class TImageWidget;

class TMainWindow : public QMainWindow, public TWindowPlatform {
  Q_OBJECT
 public:
  // aDialogs: the dialog layer (null: the real Qt dialogs).
  explicit TMainWindow(std::unique_ptr<TGuiDialogs> aDialogs = nullptr, TFormOptions aOptions = {},
                       QWidget* aParent = nullptr);
  ~TMainWindow() override;

  TForm1& Controller() { return *fController; }
  TImageWidget* ImageWidget() const { return fView; }
  QMenu* ContextMenu() const { return fContextMenu; }
  QMenu* MainMenu() const { return fMainMenu; }
  // The menu tree's item with this caption ("&Undo"), null when none.
  QAction* MenuAction(const QString& aCaption) const;
  TGuiDialogs& Dialogs() { return *fDialogs; }

  // ---- TWindowPlatform ------------------------------------------------------
  bool OpenDialog(const std::string& aFilter, std::string& aPath) override;
  bool SaveDialog(const std::string& aFilter, const std::string& aDefaultExt, std::string& aPath,
                  TIOParams& aParams) override;
  void PrintPreview(const TRaster& aImage, const std::string& aJobName,
                    const std::string& aCaption) override;
  void PrinterSetup() override;
  void ShowAboutBox(TAboutBox& aBox) override;
  void ShowError(const std::string& aMessage) override;
  void ShowWarning(const std::string& aMessage) override;
  void ClipboardSetImage(const TRaster& aImage) override;
  void SetBusyCursor(bool aBusy) override;
  void SetApplicationTitle(const std::string& aTitle) override;
  TWindowPlacement GetWindowPlacement() override;
  void SetWindowBounds(int aLeft, int aTop, int aWidth, int aHeight) override;
  void MaximizeWindow() override;
  void FocusView() override;
  void StateChanged() override;
  void ViewChanged() override;
  void ProgressChanged(int aPercent) override;

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;
  // A dropped image file opens as Open opens the file chosen in its dialog.
  void dragEnterEvent(QDragEnterEvent* aEvent) override;
  void dragMoveEvent(QDragMoveEvent* aEvent) override;
  void dropEvent(QDropEvent* aEvent) override;

 private:
  void createWidgets();
  void createActions();
  void updateActions();
  void updateLayerList();
  void zoomCommand(void (TForm1::*aCommand)());

  std::unique_ptr<TGuiDialogs> fDialogs;
  std::unique_ptr<TForm1> fController;
  int fBusyDepth = 0;
  int fLastProgress = -1;
  bool fUpdating = false;
  bool fPixelsKept = false;  // inside a zoom or a resize: the pixels stay as they are

  // Top bar.
  QToolButton *fOpenButton = nullptr, *fSaveButton = nullptr, *fPrintButton = nullptr,
              *fCopyButton = nullptr, *fZoomInButton = nullptr, *fZoomOutButton = nullptr,
              *fZoom100Button = nullptr, *fFitButton = nullptr, *fRevertButton = nullptr,
              *fStartButton = nullptr;
  // Options bar.
  QCheckBox* fAutoEnhanceCheck = nullptr;
  QComboBox* fStyleCombo = nullptr;
  QLabel* fOpacityLabel = nullptr;
  QSlider* fOpacityTrackBar = nullptr;
  QLabel* fOpacityValue = nullptr;  // the slider's number
  // View, status, progress.
  TImageWidget* fView = nullptr;
  QLabel* fStatusPanel = nullptr;
  QFrame* fProgressPanel = nullptr;
  QLabel* fProgressLabel = nullptr;
  QProgressBar* fProgressBar = nullptr;
  // Side panel (hidden until asked for).
  QWidget* fSidePanel = nullptr;
  std::vector<QToolButton*> fLayerButtons;
  QListWidget* fLayerList = nullptr;
  QCheckBox* fLayerVisibleCheck = nullptr;
  QScrollBar* fLayerOpacityBar = nullptr;
  QLabel* fLayerOpacityLabel = nullptr;
  QComboBox* fLayerModeCombo = nullptr;
  QSlider* fOutlineTrackBar = nullptr;
  QSpinBox* fOutlineEdit = nullptr;
  // Menus.
  QMenu* fContextMenu = nullptr;
  QMenu* fMainMenu = nullptr;
  // The menu tree's items that run a command, each with when it is enabled.
  std::vector<std::pair<QAction*, std::function<bool()>>> fMenuCommands;
  QAction* fLayerPanelAction = nullptr;

  // What the layer list and the composite were last built from.
  struct TLayerKey {
    const void* bitmap;
    const void* bits;
    int width, height, format, visible, transparency, operation, posX, posY;
    bool operator==(const TLayerKey&) const = default;
  };
  std::vector<TLayerKey> fStackKey;
  std::vector<TLayerListEntry> fShownLayerList;
  bool fThumbnailsStale = true;
};
