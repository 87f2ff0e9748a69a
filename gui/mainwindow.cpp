// The main window.
#include "gui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/imageconv.h"
#include "gui/imagewidget.h"
#include "io/imageio.h"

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

// The one local file of a drop when it is a picture a reader takes (by its
// extension, as Open reads it); empty otherwise.
QString DroppedPicture(const QMimeData* aData) {
  if (!aData || !aData->hasUrls() || aData->urls().size() != 1) return {};
  const QUrl url = aData->urls().first();
  if (!url.isLocalFile()) return {};
  const QString path = url.toLocalFile();
  const TFileFormatInfo* f = FindFileFormat(ExtractFileExt(QFile::encodeName(path).toStdString()));
  return f && f->CanRead && f->Codec ? path : QString();
}

}  // namespace

TMainWindow::TMainWindow(std::unique_ptr<TGuiDialogs> aDialogs, TFormOptions aOptions,
                         QWidget* aParent)
    : QMainWindow(aParent),
      fDialogs(aDialogs ? std::move(aDialogs) : std::make_unique<TQtDialogs>()) {
  setObjectName("Form1");
  setAcceptDrops(true);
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
  fOpacityValue = new QLabel(optionsBar);
  fOpacityValue->setObjectName("OpacityValue");
  fOpacityValue->setMinimumWidth(fOpacityValue->fontMetrics().horizontalAdvance("0000"));
  fOpacityValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  options->addWidget(fOpacityValue);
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
  auto* layerButtons = new QGridLayout;
  layerButtons->setSpacing(2);
  struct TLayerButton {
    const char* name;
    const char* text;
    const char* hint;
    void (TForm1::*command)();
  };
  const TLayerButton layerDefs[] = {
      {"LayerAddButton", "Add", "Add a blank layer", &TForm1::LayerAddBlank},
      {"LayerImportButton", "Import...", "Load a picture as a new layer", &TForm1::LayerImport},
      {"LayerExportButton", "Export...", "Save the current layer", &TForm1::LayerExport},
      {"LayerCopyButton", "Copy", "Copy the current layer", &TForm1::LayerCopy},
      {"LayerDeleteButton", "Delete", "Delete the current layer", &TForm1::LayerDelete},
      {"LayerMergeButton", "Merge", "Merge the selected layers", &TForm1::LayerMergeSelected},
      {"LayerUpButton", "Up", "Move the current layer up the list (toward Layer 0)",
       &TForm1::LayerMoveUp},
      {"LayerDownButton", "Down", "Move the current layer down the list", &TForm1::LayerMoveDown},
      {"LayerFlattenButton", "Flatten", "Merge all layers into one", &TForm1::LayerFlatten},
  };
  for (int i = 0; i < int(std::size(layerDefs)); ++i) {
    const TLayerButton& d = layerDefs[i];
    auto* b = new QToolButton(fSidePanel);
    b->setObjectName(d.name);
    b->setText(d.text);
    b->setToolTip(d.hint);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(b, &QToolButton::clicked, this, [this, c = d.command] { (fController.get()->*c)(); });
    layerButtons->addWidget(b, i / 3, i % 3);
    fLayerButtons.push_back(b);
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
  auto* outlineLabel = new QLabel("Outline :", fSidePanel);
  outlineLabel->setToolTip("Window size of the ink outline (used by Start Conversion)");
  outline->addWidget(outlineLabel);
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
  // White on a darker grey than the view's, with an edge above it.
  fStatusPanel->setStyleSheet(
      "QLabel { background: #4a4a4a; color: #ffffff; border-top: 1px solid #262626;"
      " padding: 3px 6px; }");
  fStatusPanel->setTextInteractionFlags(Qt::NoTextInteraction);
  root->addWidget(fStatusPanel);

  // Progress panel, over the view at the place the controller gives it.
  fProgressPanel = new QFrame(central);
  fProgressPanel->setObjectName("ProgressPanel");
  fProgressPanel->setFrameShape(QFrame::Panel);
  fProgressPanel->setFrameShadow(QFrame::Raised);
  // Its own background: an opaque fill also spares the view beneath from
  // repainting when the panel repaints.
  fProgressPanel->setAutoFillBackground(true);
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

  // The menu tree: defined with the window but shown nowhere (no menu
  // bar). Its items are the window's own actions as well, so their
  // shortcut keys work on the window; each is enabled when its command is.
  using TCommand = void (TForm1::*)();
  using TWhen = std::function<bool()>;
  const TWhen always = [] { return true; };
  const TWhen picture = [c] { return c->HasPicture(); };
  auto button = [](const TControlState& aState) { return [&aState] { return aState.Enabled; }; };
  struct TItem {
    const char* caption;
    std::vector<QKeySequence> keys;
    std::function<void()> run;  // null: the item starts no command
    TWhen enabled;
  };
  struct TMenuDef {
    const char* name;
    const char* title;
    std::vector<TItem> items;
  };
  auto command = [c](TCommand aCommand) { return [c, aCommand] { (c->*aCommand)(); }; };
  auto zoom = [this](TCommand aCommand) { return [this, aCommand] { zoomCommand(aCommand); }; };
  const TItem separator{nullptr, {}, nullptr, nullptr};
  const std::vector<TMenuDef> menus = {
      {"FileMenu",
       "&File",
       {{"&New", {QKeySequence("Ctrl+N")}, command(&TForm1::New), always},
        {"&Open...", {QKeySequence("Ctrl+O")}, command(&TForm1::Open), button(c->OpenButton)},
        {"&Close", {QKeySequence("Ctrl+W")}, nullptr, nullptr},
        separator,
        {"&Save", {QKeySequence("Ctrl+S")}, command(&TForm1::Save), button(c->SaveButton)},
        {"Save &As...",
         {QKeySequence("Ctrl+Shift+S")},
         command(&TForm1::Save),
         button(c->SaveButton)},
        {"&Revert", {}, nullptr, nullptr},
        separator,
        {"Printer Set&up...", {}, command(&TForm1::PrinterSetup), always},
        {"Print Pre&view", {}, command(&TForm1::Print), button(c->PrintButton)},
        {"&Print...", {}, nullptr, nullptr},
        separator,
        {"E&xit", {QKeySequence("Ctrl+Q")}, [this] { close(); }, always}}},
      {"EditMenu",
       "&Edit",
       {{"&Undo", {QKeySequence("Ctrl+Z")}, command(&TForm1::Undo), [c] { return c->CanUndo(); }},
        {"&Redo",
         {QKeySequence("Ctrl+R"), QKeySequence("Ctrl+Shift+Z"), QKeySequence("Ctrl+Y")},
         command(&TForm1::Redo),
         [c] { return c->CanRedo(); }},
        separator,
        {"Cu&t", {QKeySequence("Ctrl+X")}, command(&TForm1::Cut), picture},
        {"&Copy", {QKeySequence("Ctrl+C")}, command(&TForm1::Copy), button(c->CopyButton)},
        {"&Paste", {QKeySequence("Ctrl+V")}, command(&TForm1::Paste), picture},
        {"Cle&ar", {}, nullptr, nullptr}}},
      {"ImageMenu", "&Image", {}},
      {"SelectMenu", "&Select", {}},
      {"FilterMenu", "F&ilter", {}},
      {"ViewMenu",
       "&View",
       {{"Zoom &In",
         {QKeySequence("Ctrl++"), QKeySequence("Ctrl+=")},
         zoom(&TForm1::ZoomIn),
         button(c->ZoomInButton)},
        {"Zoom &Out", {QKeySequence("Ctrl+-")}, zoom(&TForm1::ZoomOut), button(c->ZoomOutButton)},
        {"Zoom &100%", {QKeySequence("Ctrl+0")}, zoom(&TForm1::Zoom100), button(c->Zoom100Button)},
        {"&Fit to Window", {}, zoom(&TForm1::ZoomFit), button(c->FitButton)}}},
      {"LayerMenu",
       "&Layer",
       {{"&New Layer", {}, command(&TForm1::LayerAddBlank), picture},
        {"&Import Layer...", {}, command(&TForm1::LayerImport), picture},
        {"&Copy Layer", {}, command(&TForm1::LayerCopy), picture},
        {"&Export Layer...", {}, command(&TForm1::LayerExport), picture},
        {"&Delete Layer", {}, command(&TForm1::LayerDelete), picture},
        separator,
        {"Move &Up", {}, command(&TForm1::LayerMoveUp), picture},
        {"Move Do&wn", {}, command(&TForm1::LayerMoveDown), picture},
        separator,
        {"&Merge Selected", {}, command(&TForm1::LayerMergeSelected), picture},
        {"&Flatten", {}, command(&TForm1::LayerFlatten), picture}}},
      {"WindowMenu", "&Window", {}},
      {"HelpMenu", "&Help", {{"&About...", {}, command(&TForm1::About), always}}},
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
      a->setShortcuts(QList<QKeySequence>(item.keys.begin(), item.keys.end()));
      if (!item.run) {
        a->setEnabled(false);
        continue;
      }
      connect(a, &QAction::triggered, this, item.run);
      addAction(a);
      fMenuCommands.emplace_back(a, item.enabled);
    }
  }
  // F7: the side panel with the layer panel, beside the view.
  QMenu* window = fMainMenu->findChild<QMenu*>("WindowMenu");
  fLayerPanelAction = window->addAction("&Layer Panel");
  fLayerPanelAction->setObjectName("LayerPanelAction");
  fLayerPanelAction->setCheckable(true);
  fLayerPanelAction->setShortcut(QKeySequence(Qt::Key_F7));
  connect(fLayerPanelAction, &QAction::triggered, this,
          [c](bool aChecked) { c->SetSidePanelVisible(aChecked); });
  addAction(fLayerPanelAction);
}

QAction* TMainWindow::MenuAction(const QString& aCaption) const {
  for (QMenu* menu : fMainMenu->findChildren<QMenu*>())
    for (QAction* a : menu->actions())
      if (a->text() == aCaption) return a;
  return nullptr;
}

// ---- mirroring the controller ----------------------------------------------------------

void TMainWindow::updateActions() {
  if (!fController || fUpdating || !fLayerPanelAction) return;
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
  fOpacityValue->setText(QString::number(c.OpacityTrackBar.Position));
  MirrorControl(fOpacityValue, c.OpacityTrackBar);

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

  setWindowTitle(Q(c.Caption));
  for (const auto& [action, enabled] : fMenuCommands) action->setEnabled(enabled());
  for (QToolButton* b : fLayerButtons) b->setEnabled(c.HasPicture());

  // Side panel.
  fSidePanel->setVisible(c.SidePanel.Visible);
  fLayerPanelAction->setChecked(c.SidePanel.Visible);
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
                             std::string& aPath, TIOParams& aParams) {
  QString path;
  if (!fDialogs->SaveFile(this, aFilter, Q(aDefaultExt), path, aParams)) return false;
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

void TMainWindow::ShowWarning(const std::string& aMessage) {
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  fDialogs->Warning(this, QString::fromLocal8Bit(aMessage.c_str()));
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

// The title is the window's caption only: an application display name
// would be appended by the window system to the caption of every dialog.
void TMainWindow::SetApplicationTitle(const std::string& aTitle) { setWindowTitle(Q(aTitle)); }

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

void TMainWindow::dragEnterEvent(QDragEnterEvent* aEvent) {
  if (fController && fController->OpenButton.Enabled &&
      !DroppedPicture(aEvent->mimeData()).isEmpty())
    aEvent->acceptProposedAction();
}

void TMainWindow::dragMoveEvent(QDragMoveEvent* aEvent) {
  if (fController && fController->OpenButton.Enabled &&
      !DroppedPicture(aEvent->mimeData()).isEmpty())
    aEvent->acceptProposedAction();
}

void TMainWindow::dropEvent(QDropEvent* aEvent) {
  const QString path = DroppedPicture(aEvent->mimeData());
  if (!fController || !fController->OpenButton.Enabled || path.isEmpty()) return;
  aEvent->acceptProposedAction();
  // Opened once the drop is over: the drag's source is not kept waiting
  // behind an error box.
  QMetaObject::invokeMethod(
      this, [this, file = QFile::encodeName(path).toStdString()] { fController->OpenFile(file); },
      Qt::QueuedConnection);
}

void TMainWindow::resizeEvent(QResizeEvent* aEvent) {
  QMainWindow::resizeEvent(aEvent);
  if (fController) fController->SetClientSize(width(), height());
}
