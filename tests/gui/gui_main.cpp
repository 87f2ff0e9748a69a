// main() of the window tests: a QApplication on the offscreen platform
// (unless the caller chose another), then GoogleTest.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QB_HAS_ASAN 1
#endif

#ifdef QB_HAS_ASAN
// Leaks inside Qt's and fontconfig's own start-up caches are not ours: the
// suppressions in tests/gui/lsan.supp name those libraries only.
extern "C" const char* __lsan_default_options() { return "suppressions=" QB_LSAN_SUPP; }
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
