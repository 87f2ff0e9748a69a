// Turns a photo into one look and saves it: consumer PHOTO OUTPUT [LOOK]
#include <iostream>

#include "app/Unit1.h"
#include "app/headless.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  THeadlessPlatform platform;                     // no window: dialogs and errors as data
  TForm1 form(platform, {.UseSettings = false});  // leave the user's settings alone
  if (form.OpenFile(argv[1])) {
    form.SelectStyle(FindStyle(argc > 3 ? argv[3] : "Cartoon Colours"));
    form.StartConversion();                // builds the seven layers, shown in the chosen look
    if (form.SaveFile(argv[2])) return 0;  // the format follows the extension
  }
  std::cerr << form.LastError() << "\n";
  return 1;
}
