// TAboutBox: the about box's texts as plain state; the front end shows it
// modally through TWindowPlatform::ShowAboutBox.
#pragma once

#include <string>

class TWindowPlatform;

class TAboutBox {
 public:
  std::string Caption = "About";
  std::string ProductName = "Quenbrill";
  std::string Version = "Version 1.2b";
  std::string Comments = "Get more software from";
  std::string OKButtonCaption = "OK";
  int ShowCount = 0;  // times shown modally (ShowModal)

  // Hands the box to the platform's modal display.
  void ShowModal(TWindowPlatform& aPlatform);
};
