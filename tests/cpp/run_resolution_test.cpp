// The run resolution on its own: which rows of a run's files stay, by tag
// plugin and by EventAccumulator's purge rules (a step that goes back purges
// its own tags below file_version 2; from version 2 on, a second SessionLog
// START purges every tag), on small hand-made files.
#include "core/run_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plotwick {
namespace {

// A file built event by event, recording what the parser records.
struct FileBuilder {
  FileRows f;
  uint32_t tag(const std::string& name, const char* plugin = "scalars") {
    for (uint32_t i = 0; i < f.tags.size(); ++i) {
      if (f.tags[i].name == name) return i;
    }
    f.tags.push_back(LocalTag{name, plugin != nullptr, plugin != nullptr ? plugin : ""});
    return static_cast<uint32_t>(f.tags.size() - 1);
  }
  // A summary event of one value (tag, step) that makes one row.
  FileBuilder& summary(const std::string& name, int64_t step, const char* plugin = "scalars") {
    const uint32_t t = tag(name, plugin);
    if (!f.any_summary || step < f.last_summary_step) {
      const auto at = static_cast<uint32_t>(f.ctrl_tags.size());
      f.ctrl_tags.push_back(t);
      f.ctrl.push_back(Ctrl{Ctrl::Summary, !f.any_summary, f.rows(), step, 0, at, at + 1});
    }
    f.any_summary = true;
    f.last_summary_step = step;
    f.tag.push_back(t);
    f.step.push_back(step);
    f.wall_time.push_back(0);
    return *this;
  }
  FileBuilder& version(double v) {
    f.ctrl.push_back(Ctrl{Ctrl::FileVersion, false, f.rows(), 0, v, 0, 0});
    return *this;
  }
  FileBuilder& start(int64_t step) {
    f.ctrl.push_back(Ctrl{Ctrl::Start, false, f.rows(), step, 0, 0, 0});
    return *this;
  }
};

struct Kept {
  std::vector<std::string> tags;
  std::vector<int64_t> steps;
  bool operator==(const Kept&) const = default;
};

// The (tag, step) of every kept row, file after file.
Kept resolve(std::vector<FileRows> files, ReadOptions options = {}, uint32_t run = 0) {
  std::vector<size_t> ids;
  for (size_t i = 0; i < files.size(); ++i) ids.push_back(i);
  std::vector<std::vector<uint32_t>> local_to_run(files.size());
  std::vector<RunTag> run_tags;
  resolve_run(run, ids, files, options, local_to_run, run_tags);
  Kept out;
  for (const FileRows& f : files) {
    EXPECT_EQ(f.keep.size(), f.rows());
    for (size_t i = 0; i < f.rows(); ++i) {
      if (!f.keep[i]) continue;
      out.tags.push_back(f.tags[f.tag[i]].name);
      out.steps.push_back(f.step[i]);
    }
  }
  return out;
}

TEST(RunResolution, KeepsTheTagsOfTheKindsPluginOnly) {
  FileBuilder b;
  b.summary("loss", 1).summary("img", 1, "images").summary("bare", 1, nullptr).summary("loss", 2);
  EXPECT_EQ(resolve({b.f}), (Kept{{"loss", "loss"}, {1, 2}}));
  ReadOptions every;
  every.kind = ColumnKind::Tensors;  // no plugin of its own: every tag
  EXPECT_EQ(resolve({b.f}, every), (Kept{{"loss", "img", "bare", "loss"}, {1, 1, 1, 2}}));
}

TEST(RunResolution, FirstPluginOfTheRunDecidesAcrossFilesAndKnownComesFirst) {
  FileBuilder first, second;
  first.summary("x", 1, nullptr);
  second.summary("x", 2, "images").summary("y", 2, "scalars");
  second.f.tags[0].has_plugin = true;  // "x": images in the second file
  FileBuilder scalar_x;
  scalar_x.summary("x", 3, "scalars");
  // The run's first metadata for x names images: none of x is a scalar.
  EXPECT_EQ(resolve({first.f, second.f, scalar_x.f}), (Kept{{"y"}, {2}}));
  // What an earlier read learned comes before everything these files say.
  std::vector<KnownPlugin> known{{0, "x", "scalars"}, {7, "y", "images"}};
  ReadOptions o;
  o.known = &known;
  EXPECT_EQ(resolve({first.f, second.f, scalar_x.f}, o), (Kept{{"x", "x", "y", "x"}, {1, 2, 2, 3}}));
}

TEST(RunResolution, StepGoingBackPurgesItsOwnTagsBelowVersion2) {
  FileBuilder b;
  b.version(1).summary("a", 1).summary("b", 1).summary("a", 2).summary("b", 2).summary("a", 3).summary("a", 2);
  // The last event (a at 2) goes back from 3: a's rows at step 2 or more
  // before it go; b's stay.
  EXPECT_EQ(resolve({b.f}), (Kept{{"a", "b", "b", "a"}, {1, 1, 2, 2}}));
  ReadOptions keep_all;
  keep_all.purge = false;
  EXPECT_EQ(resolve({b.f}, keep_all).steps.size(), 6u);
}

TEST(RunResolution, FirstSummaryOfALaterFileComparesWithTheFileBefore) {
  FileBuilder one, two;
  one.summary("a", 5).summary("a", 6);
  two.summary("a", 6).summary("a", 7);
  // 6 after 6 does not go back: nothing purged.
  EXPECT_EQ(resolve({one.f, two.f}), (Kept{{"a", "a", "a", "a"}, {5, 6, 6, 7}}));
  FileBuilder back;
  back.summary("a", 4).summary("a", 8);
  EXPECT_EQ(resolve({one.f, back.f}), (Kept{{"a", "a"}, {4, 8}}));
}

TEST(RunResolution, SecondStartPurgesEveryTagFromVersion2) {
  FileBuilder b;
  b.version(2).start(0).summary("a", 1).summary("b", 2).summary("a", 3).start(2).summary("a", 2).summary("b", 3);
  // The second START at step 2 purges every row at step 2 or more before it;
  // steps that go back purge nothing from version 2 on.
  EXPECT_EQ(resolve({b.f}), (Kept{{"a", "a", "b"}, {1, 2, 3}}));
  FileBuilder once;
  once.version(2).start(0).summary("a", 5).summary("a", 1);
  EXPECT_EQ(resolve({once.f}), (Kept{{"a", "a"}, {5, 1}}));
  FileBuilder old;
  old.version(1).summary("a", 1).summary("a", 3).start(2).start(2).summary("a", 4);
  // Below version 2 a START purges nothing.
  EXPECT_EQ(resolve({old.f}), (Kept{{"a", "a", "a"}, {1, 3, 4}}));
}

TEST(RunResolution, LegacyRulePurgesAtTheFirstStartToo) {
  // A job restarted from a checkpoint: steps 1-5 logged, then the file's
  // first START at step 3.
  FileBuilder b;
  b.version(2).summary("a", 1).summary("a", 3).summary("b", 5).start(3).summary("a", 3).summary("b", 4);
  ReadOptions legacy;
  legacy.purge_at_first_start = true;
  EXPECT_EQ(resolve({b.f}, legacy), (Kept{{"a", "a", "b"}, {1, 3, 4}}));
  EXPECT_EQ(resolve({b.f}).steps.size(), 5u);  // the current rule takes it for the session's start
  FileBuilder old;
  old.version(1).summary("a", 1).summary("a", 3).start(2).summary("a", 4);
  EXPECT_EQ(resolve({old.f}, legacy), (Kept{{"a", "a", "a"}, {1, 3, 4}}));  // below version 2, as before
}

}  // namespace
}  // namespace plotwick
