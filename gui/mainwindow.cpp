// The main window.
#include "gui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/imageconv.h"
#include "gui/imagewidget.h"

namespace {

constexpr int kSidePanelWidth = 218;
constexpr int kThumbnailSide = 64;

QString Q(const std::string& aText) { return QString::fromStdString(aText); }

void MirrorControl(QWidget* aWidget, const TControlState& aState) {
  aWidget->setEnabled(aState.Enabled);
  aWidget->setVisible(aState.Visible);
}

void SetCheckedQuietly(QCheckBox* aBox, bool aChecked) {
  const bool old = aBox->blockSignals(true);
  aBox->setChecked(aChecked);
  aBox->blockSignals(old);
}

}  // namespace

TMainWindow::TMainWindow(std::unique_ptr<TGuiDialogs> aDialogs, TFormOptions aOptions,
                         QWidget* aParent)
    : QMainWindow(aParent),
      fDialogs(aDialogs ? std::move(aDialogs) : std::make_unique<TQtDialogs>()) {
  setObjectName("Form1");
  createWidgets();
  // Design size of the client area; the minimum is the design window of
  // 658 x 500 less its frame of 16 x 38.
  resize(TForm1::kDesignClientWidth, TForm1::kDesignClientHeight);
  setMinimumSize(TForm1::kDesignClientWidth, TForm1::kDesignClientHeight);
  // The controller's creation may already place and maximise the window
  // (the settings file); its notifications before this point are skipped.
  fController = std::make_unique<TForm1>(*this, std::move(aOptions));
  fController->SetClientSize(width(), height());
  fView->SetModel(&fController->View());
  fView->OnClientResize = [this](int aWidth, int aHeight) {
    fPixelsKept = true;
    fController->View().SetClientSize(aWidth, aHeight);
    fPixelsKept = false;
  };
  const QSize room = fView->maximumViewportSize();
  fView->OnClientResize(room.width(), room.height());
  fView->OnWheelZoom = [this](double aZoom) {
    fPixelsKept = true;
    fController->WheelZoom(aZoom);
    fPixelsKept = false;
    updateActions();
  };
  createActions();
  updateActions();
}

TMainWindow::~TMainWindow() {
  // The widgets outlive the controller (they go with QWidget's destructor):
  // detach the view from the model first, and let notifications raised
  // while the controller is torn down find it gone.
  fView->SetModel(nullptr);
  fController.reset();
  while (fBusyDepth > 0) SetBusyCursor(false);
}

// ---- widgets --------------------------------------------------------------------

void TMainWindow::createWidgets() {
  auto* central = new QWidget(this);
  central->setObjectName("Client");
  setCentralWidget(central);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  // Top bar.
  auto* topBar = new QWidget(central);
  topBar->setObjectName("TopBar");
  auto* top = new QHBoxLayout(topBar);
  top->setContentsMargins(4, 4, 4, 2);
  top->setSpacing(2);
  struct TButtonDef {
    QToolButton** button;
    const char* name;
    QStyle::StandardPixmap icon;
  };
  const TButtonDef buttons[] = {
      {&fOpenButton, "OpenButton", QStyle::SP_DialogOpenButton},
      {&fSaveButton, "SaveButton", QStyle::SP_DialogSaveButton},
      {&fPrintButton, "PrintButton", QStyle::SP_FileDialogDetailedView},
      {&fCopyButton, "CopyButton", QStyle::SP_FileDialogContentsView},
      {&fZoomInButton, "ZoomInButton", QStyle::SP_ArrowUp},
      {&fZoomOutButton, "ZoomOutButton", QStyle::SP_ArrowDown},
      {&fZoom100Button, "Zoom100Button", QStyle::SP_DesktopIcon},
      {&fFitButton, "FitButton", QStyle::SP_TitleBarMaxButton},
      {&fRevertButton, "RevertButton", QStyle::SP_BrowserReload},
      {&fStartButton, "StartButton", QStyle::SP_MediaPlay},
  };
  for (const auto& b : buttons) {
    auto* button = new QToolButton(topBar);
    button->setObjectName(b.name);
    button->setIcon(style()->standardIcon(b.icon));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    top->addWidget(button);
    *b.button = button;
  }
  top->addStretch(1);
  root->addWidget(topBar);

  // Options bar.
  auto* optionsBar = new QWidget(central);
  optionsBar->setObjectName("OptionsBar");
  auto* options = new QHBoxLayout(optionsBar);
  options->setContentsMargins(6, 2, 6, 4);
  fAutoEnhanceCheck = new QCheckBox(optionsBar);
  fAutoEnhanceCheck->setObjectName("AutoEnhanceCheck");
  options->addWidget(fAutoEnhanceCheck);
  fStyleCombo = new QComboBox(optionsBar);
  fStyleCombo->setObjectName("StyleCombo");
  fStyleCombo->setMinimumWidth(200);
  options->addWidget(fStyleCombo);
  fOpacityLabel = new QLabel(optionsBar);
  fOpacityLabel->setObjectName("OpacityLabel");
  options->addWidget(fOpacityLabel);
  fOpacityTrackBar = new QSlider(Qt::Horizontal, optionsBar);
  fOpacityTrackBar->setObjectName("OpacityTrackBar");
  fOpacityTrackBar->setMinimumWidth(160);
  fOpacityTrackBar->setPageStep(16);
  options->addWidget(fOpacityTrackBar);
  options->addStretch(1);
  root->addWidget(optionsBar);

  // The view, and beside it the side panel.
  auto* middle = new QHBoxLayout;
  middle->setSpacing(0);
  fView = new TImageWidget(central);
  fView->setObjectName("ImageView");
  middle->addWidget(fView, 1);

  fSidePanel = new QWidget(central);
  fSidePanel->setObjectName("SidePanel");
  fSidePanel->setFixedWidth(kSidePanelWidth);
  auto* side = new QVBoxLayout(fSidePanel);
  fLayerList = new QListWidget(fSidePanel);
  fLayerList->setObjectName("LayerList");
  fLayerList->setViewMode(QListView::IconMode);
  fLayerList->setIconSize(QSize(kThumbnailSide, kThumbnailSide));
  fLayerList->setResizeMode(QListView::Adjust);
  fLayerList->setMovement(QListView::Static);
  fLayerList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  fLayerList->setStyleSheet("QListWidget { background: #404040; }");
  side->addWidget(fLayerList, 1);
  auto* layerButtons = new QHBoxLayout;
  struct TLayerButton {
    const char* name;
    const char* text;
    void (TForm1::*command)();
  };
  const TLayerButton layerDefs[] = {
      {"LayerAddButton", "+", &TForm1::LayerAddBlank},
      {"LayerImportButton", "Imp", &TForm1::LayerImport},
      {"LayerCopyButton", "Cpy", &TForm1::LayerCopy},
      {"LayerExportButton", "Exp", &TForm1::LayerExport},
      {"LayerDeleteButton", "-", &TForm1::LayerDelete},
      {"LayerUpButton", "Up", &TForm1::LayerMoveUp},
      {"LayerDownButton", "Dn", &TForm1::LayerMoveDown},
      {"LayerMergeButton", "Mrg", &TForm1::LayerMergeSelected},
      {"LayerFlattenButton", "Flt", &TForm1::LayerFlatten},
  };
  for (const auto& d : layerDefs) {
    auto* b = new QToolButton(fSidePanel);
    b->setObjectName(d.name);
    b->setText(d.text);
    connect(b, &QToolButton::clicked, this, [this, c = d.command] { (fController.get()->*c)(); });
    layerButtons->addWidget(b);
  }
  side->addLayout(layerButtons);
  fLayerVisibleCheck = new QCheckBox(fSidePanel);
  fLayerVisibleCheck->setObjectName("LayerVisibleCheck");
  side->addWidget(fLayerVisibleCheck);
  fLayerOpacityLabel = new QLabel(fSidePanel);
  fLayerOpacityLabel->setObjectName("LayerOpacityLabel");
  side->addWidget(fLayerOpacityLabel);
  fLayerOpacityBar = new QScrollBar(Qt::Horizontal, fSidePanel);
  fLayerOpacityBar->setObjectName("LayerOpacityBar");
  side->addWidget(fLayerOpacityBar);
  fLayerModeCombo = new QComboBox(fSidePanel);
  fLayerModeCombo->setObjectName("LayerModeCombo");
  side->addWidget(fLayerModeCombo);
  auto* outline = new QHBoxLayout;
  fOutlineTrackBar = new QSlider(Qt::Horizontal, fSidePanel);
  fOutlineTrackBar->setObjectName("OutlineTrackBar");
  outline->addWidget(fOutlineTrackBar, 1);
  fOutlineEdit = new QSpinBox(fSidePanel);
  fOutlineEdit->setObjectName("OutlineEdit");
  outline->addWidget(fOutlineEdit);
  side->addLayout(outline);
  fSidePanel->hide();
  middle->addWidget(fSidePanel);
  root->addLayout(middle, 1);

  // Status panel.
  fStatusPanel = new QLabel(central);
  fStatusPanel->setObjectName("StatusPanel");
  fStatusPanel->setStyleSheet("QLabel { background: #808080; color: #ffffff; padding: 3px 6px; }");
  fStatusPanel->setTextInteractionFlags(Qt::NoTextInteraction);
  root->addWidget(fStatusPanel);

  // Progress panel, over the view at the place the controller gives it.
  fProgressPanel = new QFrame(central);
  fProgressPanel->setObjectName("ProgressPanel");
  fProgressPanel->setFrameShape(QFrame::Panel);
  fProgressPanel->setFrameShadow(QFrame::Raised);
  fProgressPanel->setAutoFillBackground(true);
  fProgressPanel->setAttribute(Qt::WA_OpaquePaintEvent);  // its repaints leave the view alone
  fProgressPanel->resize(TForm1::kProgressPanelWidth, TForm1::kProgressPanelHeight);
  auto* progress = new QVBoxLayout(fProgressPanel);
  progress->setContentsMargins(16, 12, 16, 12);
  fProgressLabel = new QLabel(fProgressPanel);
  fProgressLabel->setObjectName("ProgressLabel");
  fProgressLabel->setAlignment(Qt::AlignCenter);
  progress->addWidget(fProgressLabel);
  fProgressBar = new QProgressBar(fProgressPanel);
  fProgressBar->setObjectName("ProgressBar");
  fProgressBar->setTextVisible(false);
  progress->addWidget(fProgressBar);
  fProgressPanel->hide();
}

// ---- actions ------------------------------------------------------------------------

// A zoom changes no pixel: the view keeps its composite.
void TMainWindow::zoomCommand(void (TForm1::*aCommand)()) {
  fPixelsKept = true;
  (fController.get()->*aCommand)();
  fPixelsKept = false;
  updateActions();
}

void TMainWindow::createActions() {
  TForm1* c = fController.get();
  struct TClick {
    QToolButton* button;
    void (TForm1::*command)();
  };
  const TClick clicks[] = {
      {fOpenButton, &TForm1::Open},       {fSaveButton, &TForm1::Save},
      {fPrintButton, &TForm1::Print},     {fCopyButton, &TForm1::Copy},
      {fZoomInButton, &TForm1::ZoomIn},   {fZoomOutButton, &TForm1::ZoomOut},
      {fZoom100Button, &TForm1::Zoom100}, {fFitButton, &TForm1::ZoomFit},
      {fRevertButton, &TForm1::Revert},   {fStartButton, &TForm1::StartConversion},
  };
  for (const auto& k : clicks) {
    const bool zoom = k.command == &TForm1::ZoomIn || k.command == &TForm1::ZoomOut ||
                      k.command == &TForm1::Zoom100 || k.command == &TForm1::ZoomFit;
    connect(k.button, &QToolButton::clicked, this, [this, c, zoom, cmd = k.command] {
      if (zoom)
        zoomCommand(cmd);
      else
        (c->*cmd)();
    });
  }

  connect(fAutoEnhanceCheck, &QCheckBox::toggled, this, [c](bool aOn) { c->SetAutoEnhance(aOn); });
  connect(fStyleCombo, &QComboBox::currentIndexChanged, this, [c](int i) { c->SelectStyle(i); });
  connect(fOpacityTrackBar, &QSlider::valueChanged, this, [c](int v) { c->SetOpacityPosition(v); });
  connect(fLayerVisibleCheck, &QCheckBox::toggled, this,
          [c](bool aOn) { c->SetLayerVisible(aOn); });
  connect(fLayerOpacityBar, &QScrollBar::valueChanged, this, [c](int v) { c->SetLayerOpacity(v); });
  connect(fLayerModeCombo, &QComboBox::currentIndexChanged, this,
          [c](int i) { c->SetLayerMode(i); });
  connect(fOutlineTrackBar, &QSlider::valueChanged, this, [this, c](int v) {
    c->SetOutlineWindow(v);
    updateActions();
  });
  connect(fOutlineEdit, &QSpinBox::valueChanged, this, [this, c](int v) {
    c->SetOutlineWindow(v);
    updateActions();
  });
  connect(fLayerList, &QListWidget::itemSelectionChanged, this, [this, c] {
    std::vector<int> picked;
    for (QListWidgetItem* item : fLayerList->selectedItems())
      picked.push_back(item->data(Qt::UserRole).toInt());
    if (picked.size() == 1)
      c->LayerSelect(picked.front());
    else if (picked.size() > 1)
      c->SetLayerSelection(picked);
  });

  // The view's context menu, in the controller's order ("" = separator).
  struct TMenuCommand {
    const char* caption;
    void (TForm1::*command)();
  };
  static const TMenuCommand kContextCommands[] = {
      {"Rotate 90 CW", &TForm1::Rotate90CW},    {"Rotate 90 CCW", &TForm1::Rotate90CCW},
      {"Rotate 180", &TForm1::Rotate180},       {"Flip Horizontal", &TForm1::FlipHorizontal},
      {"Flip Vertical", &TForm1::FlipVertical}, {"About Quenbrill", &TForm1::About},
  };
  fContextMenu = new QMenu(this);
  fContextMenu->setObjectName("ContextMenu");
  for (const std::string& caption : c->ContextMenu) {
    if (caption.empty()) {
      fContextMenu->addSeparator();
      continue;
    }
    QAction* a = fContextMenu->addAction(Q(caption));
    for (const auto& m : kContextCommands)
      if (caption == m.caption)
        connect(a, &QAction::triggered, this, [c, cmd = m.command] { (c->*cmd)(); });
  }
  fView->SetContextMenu(fContextMenu);

  // The menu tree: defined with the window but attached to nothing, so no
  // menu bar shows and its shortcuts stay inactive (an action's shortcut
  // only works through a visible widget that holds it).
  struct TItem {
    const char* caption;
    const char* shortcut;
    void (TForm1::*command)();
  };
  struct TMenuDef {
    const char* name;
    const char* title;
    std::vector<TItem> items;
  };
  const TMenuDef menus[] = {
      {"FileMenu",
       "&File",
       {{"&New", "Ctrl+N", &TForm1::New},
        {"&Open...", "Ctrl+O", &TForm1::Open},
        {"&Close", "Ctrl+W", nullptr},
        {nullptr, nullptr, nullptr},
        {"&Save", "Ctrl+S", nullptr},
        {"Save &As...", "Ctrl+Shift+S", &TForm1::Save},
        {"&Revert", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
        {"Printer Set&up...", nullptr, &TForm1::PrinterSetup},
        {"Print Pre&view", nullptr, &TForm1::Print},
        {"&Print...", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
        {"E&xit", "Ctrl+Q", nullptr}}},
      {"EditMenu",
       "&Edit",
       {{"&Undo", "Ctrl+Z", &TForm1::Undo},
        {"&Redo", "Ctrl+R", &TForm1::Redo},
        {nullptr, nullptr, nullptr},
        {"Cu&t", "Ctrl+X", &TForm1::Cut},
        {"&Copy", "Ctrl+C", &TForm1::Copy},
        {"&Paste", "Ctrl+V", &TForm1::Paste},
        {"Cle&ar", nullptr, nullptr}}},
      {"ImageMenu", "&Image", {}},
      {"SelectMenu", "&Select", {}},
      {"FilterMenu", "F&ilter", {}},
      {"ViewMenu", "&View", {}},
      {"LayerMenu",
       "&Layer",
       {{"&New Layer", nullptr, &TForm1::LayerAddBlank},
        {"&Import Layer...", nullptr, &TForm1::LayerImport},
        {"&Copy Layer", nullptr, &TForm1::LayerCopy},
        {"&Export Layer...", nullptr, &TForm1::LayerExport},
        {"&Delete Layer", nullptr, &TForm1::LayerDelete},
        {nullptr, nullptr, nullptr},
        {"Move &Up", nullptr, &TForm1::LayerMoveUp},
        {"Move Do&wn", nullptr, &TForm1::LayerMoveDown},
        {nullptr, nullptr, nullptr},
        {"&Merge Selected", nullptr, &TForm1::LayerMergeSelected},
        {"&Flatten", nullptr, &TForm1::LayerFlatten}}},
      {"WindowMenu", "&Window", {}},
      {"HelpMenu", "&Help", {{"&About...", nullptr, &TForm1::About}}},
  };
  fMainMenu = new QMenu(this);
  fMainMenu->setObjectName("MainMenu");
  for (const auto& m : menus) {
    QMenu* menu = fMainMenu->addMenu(m.title);
    menu->setObjectName(m.name);
    for (const auto& item : m.items) {
      if (!item.caption) {
        menu->addSeparator();
        continue;
      }
      QAction* a = menu->addAction(item.caption);
      if (item.shortcut) a->setShortcut(QKeySequence(item.shortcut));
      if (item.command)
        connect(a, &QAction::triggered, this, [c, cmd = item.command] { (c->*cmd)(); });
    }
  }
}

// ---- mirroring the controller ----------------------------------------------------------

void TMainWindow::updateActions() {
  if (!fController || fUpdating) return;
  fUpdating = true;
  TForm1& c = *fController;

  const std::pair<QToolButton*, const TControlState*> buttons[] = {
      {fOpenButton, &c.OpenButton},       {fSaveButton, &c.SaveButton},
      {fPrintButton, &c.PrintButton},     {fCopyButton, &c.CopyButton},
      {fZoomInButton, &c.ZoomInButton},   {fZoomOutButton, &c.ZoomOutButton},
      {fZoom100Button, &c.Zoom100Button}, {fFitButton, &c.FitButton},
      {fRevertButton, &c.RevertButton},   {fStartButton, &c.StartButton},
  };
  for (const auto& [button, state] : buttons) {
    button->setText(Q(state->Caption));
    button->setToolTip(Q(state->Hint));
    MirrorControl(button, *state);
  }

  fAutoEnhanceCheck->setText(Q(c.AutoEnhanceCheck.Caption));
  SetCheckedQuietly(fAutoEnhanceCheck, c.AutoEnhanceCheck.Checked);
  MirrorControl(fAutoEnhanceCheck, c.AutoEnhanceCheck);

  auto mirrorCombo = [](QComboBox* aCombo, const TComboState& aState) {
    const bool old = aCombo->blockSignals(true);
    bool same = aCombo->count() == int(aState.Items.size());
    for (int i = 0; same && i < aCombo->count(); ++i)
      same = aCombo->itemText(i) == Q(aState.Items[i]);
    if (!same) {
      aCombo->clear();
      for (const auto& item : aState.Items) aCombo->addItem(Q(item));
    }
    aCombo->setCurrentIndex(aState.ItemIndex);
    aCombo->blockSignals(old);
    MirrorControl(aCombo, aState);
  };
  mirrorCombo(fStyleCombo, c.StyleCombo);

  fOpacityLabel->setText(Q(c.OpacityLabel.Caption));
  MirrorControl(fOpacityLabel, c.OpacityLabel);
  auto mirrorRange = [](auto* aBar, const TTrackBarState& aState) {
    const bool old = aBar->blockSignals(true);
    aBar->setRange(aState.Min, aState.Max);
    aBar->setValue(aState.Position);
    aBar->blockSignals(old);
  };
  mirrorRange(fOpacityTrackBar, c.OpacityTrackBar);
  MirrorControl(fOpacityTrackBar, c.OpacityTrackBar);

  fStatusPanel->setText(Q(c.StatusText));

  // Progress panel: placed where the controller put it, over the view.
  fProgressLabel->setText(Q(c.ProgressPanel.Caption));
  fProgressPanel->setGeometry(c.ProgressPanel.Left, c.ProgressPanel.Top, c.ProgressPanel.Width,
                              c.ProgressPanel.Height);
  fProgressBar->setRange(c.ProgressBar.Min, c.ProgressBar.Max);
  fProgressBar->setValue(c.ProgressBar.Position);
  fProgressBar->setVisible(c.ProgressBar.Visible);
  if (c.ProgressPanel.Visible) fProgressPanel->raise();
  fProgressPanel->setVisible(c.ProgressPanel.Visible);

  // Side panel (never shown, kept in step all the same).
  fLayerVisibleCheck->setText(Q(c.LayerVisibleCheck.Caption));
  SetCheckedQuietly(fLayerVisibleCheck, c.LayerVisibleCheck.Checked);
  fLayerOpacityLabel->setText(Q(c.LayerOpacityLabel.Caption));
  mirrorRange(fLayerOpacityBar, c.LayerOpacityBar);
  mirrorCombo(fLayerModeCombo, c.LayerModeCombo);
  mirrorRange(fOutlineTrackBar, c.OutlineTrackBar);
  {
    const bool old = fOutlineEdit->blockSignals(true);
    fOutlineEdit->setRange(c.OutlineTrackBar.Min, c.OutlineTrackBar.Max);
    fOutlineEdit->setValue(c.OutlineTrackBar.Position);
    fOutlineEdit->blockSignals(old);
  }

  // The view: a stack that changed without a repaint request (a layer
  // removed, moved or made invisible) still gets a fresh composite.
  std::vector<TLayerKey> key;
  TImageView& v = c.View();
  for (int i = 0; i < v.GetLayersCount(); ++i) {
    const TLayer* l = v.Layers(i);
    const TRaster* b = l->Bitmap.get();
    key.push_back({b, b->IsEmpty() ? nullptr : b->ScanLine(0), b->Width(), b->Height(),
                   int(b->PixelFormat()), l->Visible, l->Transparency, int(l->Operation), l->PosX,
                   l->PosY});
  }
  if (key != fStackKey) {
    fStackKey = std::move(key);
    fView->InvalidateComposite();
    fThumbnailsStale = true;
  }
  fView->SetFrozen(c.State() == fsConverting);
  fView->SyncWithModel();
  updateLayerList();
  fLastProgress = -1;

  // The message loop is not pumped while converting: paint what changed.
  if (c.State() == fsConverting) {
    fStartButton->repaint();
    if (fProgressPanel->isVisible()) fProgressPanel->repaint();
  }
  fUpdating = false;
}

void TMainWindow::updateLayerList() {
  const auto& entries = fController->LayerList;
  bool same = !fThumbnailsStale && entries.size() == fShownLayerList.size();
  for (size_t i = 0; same && i < entries.size(); ++i)
    same = entries[i].Caption == fShownLayerList[i].Caption &&
           entries[i].Index == fShownLayerList[i].Index;
  const bool old = fLayerList->blockSignals(true);
  if (!same) {
    fLayerList->clear();
    TImageView& v = fController->View();
    for (const auto& e : entries) {
      auto* item = new QListWidgetItem(Q(e.Caption), fLayerList);
      item->setData(Qt::UserRole, e.Index);
      item->setForeground(QColor(192, 192, 192));
      if (const TLayer* l = v.Layers(e.Index))
        item->setIcon(QIcon(QPixmap::fromImage(RasterThumbnail(*l->Bitmap, kThumbnailSide))));
    }
    fShownLayerList = entries;
    fThumbnailsStale = false;
  }
  for (int i = 0; i < fLayerList->count() && i < int(entries.size()); ++i)
    fLayerList->item(i)->setSelected(entries[i].Selected);
  fLayerList->blockSignals(old);
}

// ---- TWindowPlatform ---------------------------------------------------------------------

bool TMainWindow::OpenDialog(const std::string& aFilter, std::string& aPath) {
  QString path;
  if (!fDialogs->OpenFile(this, aFilter, path)) return false;
  aPath = QFile::encodeName(path).toStdString();
  return true;
}

bool TMainWindow::SaveDialog(const std::string& aFilter, const std::string& aDefaultExt,
                             std::string& aPath) {
  QString path;
  if (!fDialogs->SaveFile(this, aFilter, Q(aDefaultExt), path)) return false;
  aPath = QFile::encodeName(path).toStdString();
  return true;
}

void TMainWindow::PrintPreview(const TRaster& aImage, const std::string& aJobName,
                               const std::string& aCaption) {
  fDialogs->PrintPreview(this, RasterToQImage(aImage), Q(aJobName), Q(aCaption));
}

void TMainWindow::PrinterSetup() { fDialogs->PrinterSetup(this); }

void TMainWindow::ShowAboutBox(TAboutBox& aBox) { fDialogs->About(this, aBox); }

void TMainWindow::ShowError(const std::string& aMessage) {
  // An error box must not wait under an hourglass.
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  fDialogs->Error(this, QString::fromLocal8Bit(aMessage.c_str()));
  QApplication::restoreOverrideCursor();
}

void TMainWindow::ClipboardSetImage(const TRaster& aImage) {
  QApplication::clipboard()->setImage(RasterToQImage(aImage));
}

void TMainWindow::SetBusyCursor(bool aBusy) {
  if (aBusy) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ++fBusyDepth;
  } else if (fBusyDepth > 0) {
    QApplication::restoreOverrideCursor();
    --fBusyDepth;
  }
}

void TMainWindow::SetApplicationTitle(const std::string& aTitle) {
  QApplication::setApplicationDisplayName(Q(aTitle));
  setWindowTitle(Q(aTitle));
}

TWindowPlacement TMainWindow::GetWindowPlacement() {
  QRect r = normalGeometry();
  if (!r.isValid()) r = geometry();
  TWindowPlacement p;
  p.Normal = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  p.Maximized = isMaximized();
  return p;
}

void TMainWindow::SetWindowBounds(int aLeft, int aTop, int aWidth, int aHeight) {
  setGeometry(aLeft, aTop, aWidth, aHeight);
}

void TMainWindow::MaximizeWindow() { setWindowState(windowState() | Qt::WindowMaximized); }

void TMainWindow::FocusView() { fView->setFocus(); }

void TMainWindow::StateChanged() { updateActions(); }

void TMainWindow::ViewChanged() {
  // The composite's own repaint request (LayersDrawTo asks for one), the
  // zoom commands' and a resize's leave the pixels as they are.
  if (!fController || fView->Compositing()) return;
  if (!fPixelsKept) {
    fView->InvalidateComposite();
    fThumbnailsStale = true;
  }
  updateActions();
}

void TMainWindow::ProgressChanged(int aPercent) {
  if (!fController || aPercent == fLastProgress) return;
  fLastProgress = aPercent;
  fProgressBar->setValue(aPercent);
  if (fProgressBar->isVisible()) fProgressBar->repaint();
}

// ---- window events ---------------------------------------------------------------------------

void TMainWindow::closeEvent(QCloseEvent* aEvent) {
  fController->FormClose();
  QMainWindow::closeEvent(aEvent);
}

void TMainWindow::resizeEvent(QResizeEvent* aEvent) {
  QMainWindow::resizeEvent(aEvent);
  if (fController) fController->SetClientSize(width(), height());
}
