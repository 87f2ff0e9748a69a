// quenbrill-gui: the desktop window. A FILE on the command line (or --open
// FILE) is opened at start. With --screenshot it also converts and picks a
// style when asked, saves a picture of the window (or of the save options
// dialog) and quits (used by scripts/screenshot.sh).
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "app/styles.h"
#include "core/version.h"
#include "gui/mainwindow.h"
#include "gui/saveoptions.h"
#include "io/imageio.h"

namespace {

// While taking a picture nobody is there to answer an error box: errors go
// to standard error instead.
class TUnattendedDialogs : public TQtDialogs {
 public:
  void Error(QWidget*, const QString& aMessage) override {
    std::fprintf(stderr, "quenbrill-gui: %s\n", aMessage.toLocal8Bit().constData());
  }
  void Warning(QWidget* aParent, const QString& aMessage) override { Error(aParent, aMessage); }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationVersion(QUENBRILL_VERSION);
  QCommandLineParser parser;
  parser.setApplicationDescription("Quenbrill: turns a photo into comic and poster looks.");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument("FILE", "Photo to open at start.", "[FILE]");
  const QCommandLineOption openOpt("open", "Open FILE at start.", "FILE");
  const QCommandLineOption convertOpt("convert", "Run Start Conversion after opening.");
  const QCommandLineOption styleOpt(
      "look",
      QString::fromStdString("Choose style INDEX (" + StyleIndexRange() +
                             ") of the style combo after --convert."),
      "INDEX");
  const QCommandLineOption panelOpt("layer-panel", "Show the layer panel (as F7 does).");
  const QCommandLineOption layerOpt("layer", "Select layer INDEX in the layer panel.", "INDEX");
  const QCommandLineOption sizeOpt("size", "Resize the window to WIDTHxHEIGHT.", "WIDTHxHEIGHT");
  const QCommandLineOption shotOpt("screenshot", "Save a picture of the window to PATH and quit.",
                                   "PATH");
  const QCommandLineOption optionsOpt(
      "save-options", "With --screenshot: picture the save options dialog of format EXT instead.",
      "EXT");
  parser.addOptions(
      {openOpt, convertOpt, styleOpt, panelOpt, layerOpt, sizeOpt, shotOpt, optionsOpt});
  parser.process(app);

  const bool shooting = parser.isSet(shotOpt);
  TMainWindow window(shooting ? std::make_unique<TUnattendedDialogs>() : nullptr);
  if (parser.isSet(sizeOpt)) {
    const QStringList wh = parser.value(sizeOpt).split('x');
    if (wh.size() == 2) window.resize(wh[0].toInt(), wh[1].toInt());
  }
  window.show();
  if (parser.isSet(panelOpt)) window.Controller().SetSidePanelVisible(true);
  QString open = parser.value(openOpt);
  if (open.isEmpty() && !parser.positionalArguments().isEmpty())
    open = parser.positionalArguments().first();
  if (!open.isEmpty()) {
    const std::string file = QFile::encodeName(open).toStdString();
    // A file that cannot be read has shown its error; the window stays,
    // unless it was only to take a picture.
    if (!window.Controller().OpenFile(file) && shooting) return 1;
    if (parser.isSet(convertOpt) && window.Controller().State() == fsImageLoaded) {
      window.Controller().StartConversion();
      if (parser.isSet(styleOpt)) window.Controller().SelectStyle(parser.value(styleOpt).toInt());
      if (parser.isSet(layerOpt)) window.Controller().LayerSelect(parser.value(layerOpt).toInt());
    }
  }
  if (shooting) {
    const QString path = parser.value(shotOpt);
    int status = 0;
    std::unique_ptr<TSaveOptionsDialog> options;
    if (parser.isSet(optionsOpt)) {
      const TFileFormatInfo* format = FindFileFormat(parser.value(optionsOpt).toStdString());
      if (!format || !TSaveOptionsDialog::HasOptions(*format)) {
        std::fprintf(stderr, "quenbrill-gui: no save options for %s\n",
                     qPrintable(parser.value(optionsOpt)));
        return 2;
      }
      options = std::make_unique<TSaveOptionsDialog>(
          *format, window.Controller().ScratchIO().Params, &window);
      options->show();
    }
    QTimer::singleShot(300, &window, [&] {
      QWidget* target = options ? static_cast<QWidget*>(options.get()) : &window;
      if (!target->grab().save(path, "PNG")) {
        std::fprintf(stderr, "quenbrill-gui: cannot write %s\n",
                     QFile::encodeName(path).constData());
        status = 1;
      }
      app.exit(status);
    });
    return app.exec();
  }
  return app.exec();
}
