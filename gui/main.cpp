// quenbrill-gui: the desktop window. With --screenshot it opens a photo,
// optionally converts it and picks a style, saves a picture of the window
// and quits (used by scripts/screenshot.sh).
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "app/styles.h"
#include "core/version.h"
#include "gui/mainwindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationVersion(QUENBRILL_VERSION);
  QCommandLineParser parser;
  parser.setApplicationDescription("Quenbrill: turns a photo into comic and poster looks.");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption openOpt("open", "Open FILE at start.", "FILE");
  const QCommandLineOption convertOpt("convert", "Run Start Conversion after --open.");
  const QCommandLineOption styleOpt(
      "look",
      QString::fromStdString("Choose style INDEX (" + StyleIndexRange() +
                             ") of the style combo after --convert."),
      "INDEX");
  const QCommandLineOption shotOpt("screenshot", "Save a picture of the window to PATH and quit.",
                                   "PATH");
  parser.addOptions({openOpt, convertOpt, styleOpt, shotOpt});
  parser.process(app);

  TMainWindow window;
  window.show();
  if (parser.isSet(openOpt)) {
    const std::string file = QFile::encodeName(parser.value(openOpt)).toStdString();
    if (!window.Controller().OpenFile(file)) return 1;
    if (parser.isSet(convertOpt)) {
      window.Controller().StartConversion();
      if (parser.isSet(styleOpt)) window.Controller().SelectStyle(parser.value(styleOpt).toInt());
    }
  }
  if (parser.isSet(shotOpt)) {
    const QString path = parser.value(shotOpt);
    int status = 0;
    QTimer::singleShot(200, &window, [&] {
      if (!window.grab().save(path, "PNG")) {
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
