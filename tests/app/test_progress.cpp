// The progress figure: the weighted steps' arithmetic, and the window's bar
// through Start Conversion and Save rising once from 0 to 100.
#include <set>
#include <vector>

#include "app/progress.h"
#include "app_fixture.h"

namespace {

// One call on the figure: 'r' Report(n), 's' Seek(n), 'n' Next(), 'f' Finish().
struct TCall {
  char what;
  int arg = 0;
};

struct TStepCase {
  const char* name;
  std::vector<double> weights;
  std::vector<TCall> calls;
  std::vector<int> told;  // every figure reported, Begin's 0 first
};

const TStepCase kStepCases[] = {
    {"a step's percent moves through its share",
     {1, 3},
     {{'r', 50}, {'n'}, {'r', 50}, {'f'}},
     {0, 12, 25, 62, 100}},
    {"a lower report or an earlier step never takes the figure back",
     {1, 1, 1, 1},
     {{'s', 2}, {'r', 40}, {'r', 10}, {'s', 1}, {'r', 100}, {'n'}, {'f'}},
     {0, 50, 60, 75, 100}},
    {"weights of zero split the job evenly",
     {0, 0},
     {{'r', 50}, {'n'}, {'r', 100}},
     {0, 25, 50, 100}},
    {"thirds floor, and the last step's end is 100",
     {1, 1, 1},
     {{'n'}, {'s', 2}, {'r', 99}, {'r', 100}, {'f'}},
     {0, 33, 66, 99, 100}},
    {"seeking past the last step finishes the figure", {2, 2}, {{'s', 5}, {'r', 10}}, {0, 100}},
};

TEST(StepProgress, ReportsEachRiseOfTheWeightedFigure) {
  for (const TStepCase& c : kStepCases) {
    SCOPED_TRACE(c.name);
    std::vector<int> told;
    TStepProgress p;
    p.Begin(c.weights, [&](int aPercent) { told.push_back(aPercent); });
    for (const TCall& call : c.calls) {
      switch (call.what) {
        case 'r':
          p.Report(call.arg);
          break;
        case 's':
          p.Seek(size_t(call.arg));
          break;
        case 'n':
          p.Next();
          break;
        default:
          p.Finish();
      }
    }
    EXPECT_EQ(told, c.told);
  }
}

TEST(StepProgress, StopForgetsTheJobWithoutTellingMore) {
  std::vector<int> told;
  TStepProgress p;
  p.Begin({1, 1}, [&](int aPercent) { told.push_back(aPercent); });
  p.Report(50);
  p.Stop();
  EXPECT_FALSE(p.Active());
  p.Report(100);
  p.Finish();
  EXPECT_EQ(told, (std::vector<int>{0, 25}));
}

// Every figure the window's bar was given.
struct TProgressLog {
  std::vector<int> Values;
  ::testing::AssertionResult RisesFromZeroToHundred() const {
    if (Values.empty()) return ::testing::AssertionFailure() << "no progress";
    for (size_t i = 1; i < Values.size(); ++i)
      if (Values[i] < Values[i - 1])
        return ::testing::AssertionFailure()
               << "went back from " << Values[i - 1] << " to " << Values[i] << " at call " << i;
    if (Values.back() != 100) return ::testing::AssertionFailure() << "ended at " << Values.back();
    return ::testing::AssertionSuccess();
  }
  size_t Distinct() const { return std::set<int>(Values.begin(), Values.end()).size(); }
};

TEST_F(AppTest, ConversionProgressRisesOnceOverEveryOperation) {
  for (const bool autoEnhance : {false, true}) {
    SCOPED_TRACE(autoEnhance ? "with Auto Enhance" : "without Auto Enhance");
    OpenPhoto(Photo(160, 120));
    Form().SetAutoEnhance(autoEnhance);
    TProgressLog log;
    fWin.OnProgressStep = [&](int aPercent) { log.Values.push_back(aPercent); };
    Form().StartConversion();
    fWin.OnProgressStep = nullptr;
    ASSERT_EQ(Form().State(), fsConverted);
    EXPECT_TRUE(log.RisesFromZeroToHundred());
    EXPECT_EQ(log.Values.front(), 0);
    // The operations' rows move it through most of the percents, rather
    // than each operation filling the bar on its own.
    EXPECT_GT(log.Distinct(), 60u);
    EXPECT_EQ(Form().ProgressBar.Position, 0);
  }
}

TEST_F(AppTest, SaveShowsTheWritersProgress) {
  OpenPhoto(Photo(160, 120));
  Form().StartConversion();
  for (const char* name : {"out.png", "out.jpg", "out.bmp"}) {
    SCOPED_TRACE(name);
    TProgressLog log;
    bool shown = true;
    fWin.OnProgressStep = [&](int aPercent) {
      log.Values.push_back(aPercent);
      shown = shown && Form().ProgressBar.Visible;
    };
    ASSERT_TRUE(Form().SaveFile(fDir.File(name)));
    fWin.OnProgressStep = nullptr;
    EXPECT_TRUE(log.RisesFromZeroToHundred());
    EXPECT_TRUE(shown);
    // Beyond the drawing's share and the end: the writer's rows were told.
    EXPECT_GT(log.Distinct(), 10u);
    EXPECT_FALSE(Form().ProgressBar.Visible);
    EXPECT_EQ(Form().ProgressBar.Position, 0);
  }
}

}  // namespace
