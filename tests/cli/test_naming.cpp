// Looks by index, name or slug, and the refusals that name the real problem
// (an output folder named like a picture, --format against the extension, a
// pattern that matched nothing, a missing input).
#include "app/styles.h"
#include "cli_fixture.h"

using namespace clitest;

namespace {

class NamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fPhoto = fTmp.File("photo.png");
    TRaster r;
    MakePhoto(r, 48, 36);
    ASSERT_TRUE(Save(r, fPhoto));
  }
  TRun Run(const std::vector<std::string>& aArgs) { return RunCli(aArgs, fTmp.Path()); }
  qbtest::TTempDir fTmp;
  std::string fPhoto;
};

TEST_F(NamingTest, ALookIsFoundByIndexNameOrTheSlugOfItsFileNames) {
  // The slugs are the ones --all-styles writes.
  TRun all = Run({"convert", fPhoto, "-o", fTmp.File("all"), "--all-styles", "-q"});
  ASSERT_EQ(all.Status, 0) << all.Err;
  for (const int look : {3, 9, 12}) {
    SCOPED_TRACE(look);
    std::string file;
    for (const auto& e : fs::directory_iterator(fTmp.File("all"))) {
      const std::string name = e.path().filename().string();
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "photo-%02d-", look);
      if (name.rfind(prefix, 0) == 0) file = name;
    }
    ASSERT_FALSE(file.empty());
    const std::string slug = file.substr(9, file.size() - 9 - 4);
    const std::string want = ReadFile(fTmp.File("all/" + file));
    std::string upper = kStyles[look].Name;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& style : {std::to_string(look), upper, slug}) {
      SCOPED_TRACE(style);
      TRun r = Run({"convert", fPhoto, "-o", fTmp.File("one.png"), "--style", style, "-q"});
      ASSERT_EQ(r.Status, 0) << r.Err;
      EXPECT_TRUE(ReadFile(fTmp.File("one.png")) == want);
    }
  }
  // An unknown look lists every look with its index, name and slug.
  TRun bad = Run({"convert", fPhoto, "-o", fTmp.File("never.png"), "--style", "cartoon-colour"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("cartoon-colour'"), std::string::npos) << bad.Err;
  EXPECT_NE(bad.Err.find("3 Cartoon Colours (cartoon-colours)"), std::string::npos) << bad.Err;
  EXPECT_NE(bad.Err.find("12 " + std::string(kStyles[12].Name)), std::string::npos) << bad.Err;
  EXPECT_FALSE(fs::exists(fTmp.File("never.png")));
}

TEST_F(NamingTest, RefusalsNameTheRealProblem) {
  fs::create_directories(fTmp.File("photos"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"convert", fPhoto, "-o", fTmp.File("all.png"), "--all-styles"},
       "all.png: --all-styles writes a folder"},
      {{"convert", fPhoto, fPhoto, "-o", fTmp.File("both.jpg")}, "both.jpg: several photos write"},
      {{"convert", fPhoto, "-o", fTmp.File("x.png"), "-f", "jpg"}, "disagrees with the extension"},
      {{"apply", fPhoto, fTmp.File("x.png"), "--format", "bmp"}, "disagrees with the extension"},
      {{"convert", fTmp.File("photos/*.jpg"), "-o", fTmp.File("out")},
       fTmp.File("photos/*.jpg") + ": no such file"},
      {{"apply", fTmp.File("photos/IMG_[0-9].jpg"), fTmp.File("out")},
       "IMG_[0-9].jpg: no such file"},
      {{"info", fTmp.File("photos/?.png")}, "?.png: no such file"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(named);
    TRun r = Run(args);
    EXPECT_EQ(r.Status, 2) << r.Err;
    EXPECT_NE(r.Err.find(named), std::string::npos) << r.Err;
  }
  for (const char* made : {"all.png", "both.jpg", "x.png", "out"})
    EXPECT_FALSE(fs::exists(fTmp.File(made))) << made;

  // What is still allowed: the same extension spelt otherwise, a folder
  // named like a picture asked for with a trailing slash.
  EXPECT_EQ(Run({"convert", fPhoto, "-o", fTmp.File("x.jpeg"), "-f", "jpg", "-q"}).Status, 0);
  TRun slash = Run({"convert", fPhoto, "-o", fTmp.File("looks.png/"), "--all-styles", "-q"});
  EXPECT_EQ(slash.Status, 0) << slash.Err;
  EXPECT_TRUE(fs::is_directory(fTmp.File("looks.png")));
}

TEST_F(NamingTest, AMissingInputIsNamedBeforeTheOutputIsJudged) {
  // Nothing to read: the input is named, not the output's lack of an extension.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", fTmp.File("gone.jpg"), "-o", fTmp.File("out")},
        std::vector<std::string>{"apply", fTmp.File("gone.jpg"), fTmp.File("out")},
        std::vector<std::string>{"info", fTmp.File("gone.jpg")}}) {
    SCOPED_TRACE(args[0]);
    TRun r = Run(args);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_EQ(r.Err, "quenbrill: " + fTmp.File("gone.jpg") + ": no such file\n");
  }
  // Beside inputs that are there, the missing one fails alone, named the same way.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", fPhoto, fTmp.File("gone.jpg"), "-o", fTmp.File("out"),
                                 "-q"},
        std::vector<std::string>{"compose", fPhoto, fTmp.File("gone.jpg"), fTmp.File("c.png")},
        std::vector<std::string>{"info", fPhoto, fTmp.File("gone.jpg")}}) {
    SCOPED_TRACE(args[0]);
    TRun r = Run(args);
    EXPECT_EQ(r.Status, 1) << r.Err;
    EXPECT_EQ(r.Err, "quenbrill: " + fTmp.File("gone.jpg") + ": no such file\n");
  }
  EXPECT_TRUE(fs::exists(fTmp.File("out/photo.png")));
}

}  // namespace
