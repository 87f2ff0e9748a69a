// The about box.
#include "app/About.h"

#include "app/window.h"

void TAboutBox::ShowModal(TWindowPlatform& aPlatform) {
  // Counted first, so the box handed to ShowAboutBox already includes this showing.
  ++ShowCount;
  aPlatform.ShowAboutBox(*this);
}
