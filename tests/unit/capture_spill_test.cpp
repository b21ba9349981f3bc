#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/spill/store.h"
#include "support/temp_dir.h"

namespace {

using namespace capture::spill;
using testing_support::TempDir;
using namespace std::chrono_literals;

Configuration config(const std::string& directory, std::uint64_t maximum_bytes = 4'194'304) {
  return Configuration{directory, maximum_bytes, 1'048'576, 1'048'576, 4'096};
}

std::shared_ptr<SpillStore> make_store(const Configuration& c) {
  auto store = SpillStore::create(c);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
  return store ? *store : nullptr;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 4000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(SpillConfig, ReaderAndBounds) {
  struct ReadCase {
    const char* text;
    bool ok;
    bool present;
  } reads[] = {
      {"null", true, false},
      {R"({"directory":"/d","maximum_bytes":1,"maximum_queued_bytes":2,"maximum_inflight_bytes":3,"part_threshold_bytes":4})", true, true},
      {R"(["/d",1,2,3,4])", true, true},
      {R"({"directory":"/d","maximum_bytes":1,"maximum_queued_bytes":2,"maximum_inflight_bytes":3})", false, false},
      {R"({"directory":"/d","maximum_bytes":1,"maximum_queued_bytes":2,"maximum_inflight_bytes":3,"part_threshold_bytes":4,"x":0})", false, false},
      {R"({"directory":"/d","maximum_bytes":-1,"maximum_queued_bytes":2,"maximum_inflight_bytes":3,"part_threshold_bytes":4})", false, false},
      {R"({"directory":"/d","maximum_bytes":1.5,"maximum_queued_bytes":2,"maximum_inflight_bytes":3,"part_threshold_bytes":4})", false, false},
  };
  for (const ReadCase& c : reads) {
    auto r = parse_configuration(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->has_value(), c.present) << c.text;
    }
  }

  auto with = [](auto change) {
    Configuration c = config("/tmp/x");
    change(c);
    return bounds_valid(c);
  };
  EXPECT_TRUE(with([](Configuration&) {}));
  EXPECT_FALSE(with([](Configuration& c) { c.maximum_bytes = 1'048'575; }));
  EXPECT_FALSE(with([](Configuration& c) { c.maximum_queued_bytes = 65'535; }));
  EXPECT_TRUE(with([](Configuration& c) { c.maximum_queued_bytes = 65'536; }));
  EXPECT_FALSE(with([](Configuration& c) { c.maximum_queued_bytes = 1'073'741'825; }));
  EXPECT_FALSE(with([](Configuration& c) { c.maximum_inflight_bytes = 1'073'741'825; }));
  EXPECT_TRUE(with([](Configuration& c) { c.maximum_inflight_bytes = 0; }));
  EXPECT_FALSE(with([](Configuration& c) { c.part_threshold_bytes = 4'095; }));
  EXPECT_TRUE(with([](Configuration& c) { c.part_threshold_bytes = 67'108'864; }));
  EXPECT_FALSE(with([](Configuration& c) { c.part_threshold_bytes = 67'108'865; }));
  EXPECT_FALSE(with([](Configuration& c) { c.directory = "   "; }));

  Configuration bad = config("   ");
  auto refused = SpillStore::create(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid capture spill bounds");
}

TEST(SpillStore, ConstructionMakesTheDirectoryAndRemovesOnlyItsOwnStaleFiles) {
  TempDir dir;
  const std::string spill = dir.file("a/b");
  std::filesystem::create_directories(spill);
  for (const char* name : {"tes-capture-7-3", "tes-capture-", "tes-captur", "other"}) {
    std::ofstream(spill + "/" + name) << "x";
  }
  std::ofstream(dir.file("target")) << "keep";
  ASSERT_EQ(::symlink(dir.file("target").c_str(), (spill + "/tes-capture-link").c_str()), 0);
  ::mkdir((spill + "/tes-capture-dir").c_str(), 0700);

  auto store = make_store(config(spill));
  ASSERT_TRUE(store);
  EXPECT_FALSE(exists(spill + "/tes-capture-7-3"));
  EXPECT_FALSE(exists(spill + "/tes-capture-"));
  EXPECT_TRUE(exists(spill + "/tes-captur"));
  EXPECT_TRUE(exists(spill + "/other"));
  EXPECT_TRUE(exists(spill + "/tes-capture-dir"));
  EXPECT_EQ(contents(dir.file("target")), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(spill + "/tes-capture-link"));

  auto nested = make_store(config(dir.file("new/deeper/spill")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("new/deeper/spill")));

  std::ofstream(dir.file("plain")) << "x";
  auto blocked = SpillStore::create(config(dir.file("plain/sub")));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "cannot create capture spill directory");
}

TEST(SpillStore, FilesAreNumberedAndChargedAndRemovedWithTheirLastHandle) {
  TempDir dir;
  auto store = make_store(config(dir.path(), 1'048'576));
  auto [n0, f0] = store->new_file_numbered();
  auto [n1, f1] = store->new_file_numbered();
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(n0, 0u);
  EXPECT_EQ(f0.path(), dir.path() + "/tes-capture-" + pid + "-0");
  EXPECT_EQ(f1.name(), "tes-capture-" + pid + "-1");

  EXPECT_TRUE(reserve(f0, 1'048'000));
  EXPECT_TRUE(reserve(f1, 576));  // exactly the maximum
  EXPECT_FALSE(reserve(f1, 1));
  EXPECT_EQ(store->shared()->used_bytes.load(), 1'048'576u);

  int fd = f0.create();
  ASSERT_GE(fd, 0);
  EXPECT_LT(f0.create(), 0);  // must not exist
  ::close(fd);
  EXPECT_EQ(f0.wait(0), std::nullopt);
  f0.finish(State::Done);
  EXPECT_EQ(f0.wait(0), 1'048'000u);
  f0.lose();  // a finished file stays finished
  EXPECT_EQ(f0.state(), State::Done);

  const std::string path = f0.path();
  SpillFile copy = f0;
  f0 = SpillFile();
  EXPECT_TRUE(exists(path));
  copy = SpillFile();
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(store->shared()->used_bytes.load(), 576u);
}

TEST(SpillStore, BudgetWriterChargesEveryByte) {
  TempDir dir;
  auto store = make_store(config(dir.path(), 1'048'576));
  auto [n, file] = store->new_file_numbered();
  BudgetWriter writer(file.create(), file);
  EXPECT_TRUE(writer.write_all(std::string(1'000'000, 'a')));
  EXPECT_TRUE(writer.write_all(std::string(48'576, 'b')));
  EXPECT_FALSE(writer.write_all("c"));
  EXPECT_EQ(writer.error(), WriteError::budget);
  EXPECT_TRUE(writer.close());
  EXPECT_EQ(std::filesystem::file_size(file.path()), file.charged_bytes());
}

TEST(SpillStore, StreamsAResponseToDisk) {
  TempDir dir;
  auto store = make_store(config(dir.path()));
  auto stream = store->start_stream();
  ASSERT_TRUE(stream);
  stream->chunk(std::make_shared<const std::string>("data: 1\n\n"));
  stream->chunk(std::make_shared<const std::string>("data: 2\n\n"));
  SpillFile file = stream->finish();
  EXPECT_EQ(file.wait(5), 18u);
  EXPECT_FALSE(file.truncated());
  EXPECT_EQ(contents(file.path()), "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(store->shared()->queued_bytes.load(), 0u);
}

TEST(SpillStore, BudgetExhaustedMidStreamTruncates) {
  TempDir dir;
  auto store = make_store(config(dir.path(), 1'048'576));
  auto stream = store->start_stream();
  ASSERT_TRUE(stream);
  stream->chunk(std::make_shared<const std::string>(600'000, 'a'));
  stream->chunk(std::make_shared<const std::string>(600'000, 'b'));
  stream->chunk(std::make_shared<const std::string>(10, 'c'));
  SpillFile file = stream->finish();
  EXPECT_EQ(file.wait(5), 600'000u);
  EXPECT_TRUE(file.truncated());
  EXPECT_EQ(contents(file.path()), std::string(600'000, 'a'));
}

TEST(SpillStore, QueuedBytesBoundTruncatesTheProducer) {
  TempDir dir;
  Configuration c = config(dir.path());
  c.maximum_queued_bytes = 65'536;
  auto store = make_store(c);
  auto stream = store->start_stream();
  ASSERT_TRUE(stream);
  // More than the queue bound at once: the producer gives up at once.
  stream->chunk(std::make_shared<const std::string>(65'537, 'a'));
  EXPECT_TRUE(stream->truncated());
  SpillFile file = stream->finish();
  EXPECT_EQ(file.wait(5), 0u);
  EXPECT_TRUE(file.truncated());
}

TEST(SpillStore, ReleasedUnfinishedStreamIsLostAndClosed) {
  TempDir dir;
  auto store = make_store(config(dir.path()));
  auto dir_empty = [&] { return std::filesystem::is_empty(dir.path()); };
  {
    auto stream = store->start_stream();
    ASSERT_TRUE(stream);
    stream->chunk(std::make_shared<const std::string>("partial"));
    ASSERT_TRUE(eventually([&] { return !dir_empty(); }));
    ASSERT_TRUE(eventually([&] { return store->shared()->used_bytes.load() == 7; }));
  }
  // The writer keeps its handle until its next idle second, then lets go.
  EXPECT_FALSE(dir_empty());
  EXPECT_TRUE(eventually(dir_empty));
  EXPECT_EQ(store->shared()->used_bytes.load(), 0u);
}

TEST(SpillStore, BackgroundMessagesJobs) {
  TempDir dir;
  Configuration c = config(dir.path());
  c.maximum_inflight_bytes = 0;
  auto refusing = make_store(c);
  EXPECT_EQ(refusing->write_in_background(1, [](BudgetWriter&) { return true; }), nullptr);
  EXPECT_EQ(refusing->shared()->inflight_bytes.load(), 0u);

  auto store = make_store(config(dir.path()));
  auto part = store->write_in_background(
      100, [](BudgetWriter& w) { return w.write_all(R"([{"role":"user"}])"); });
  ASSERT_NE(part, nullptr);
  auto file = part->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->state(), State::Done);
  EXPECT_EQ(contents(file->path()), R"([{"role":"user"}])");
  EXPECT_TRUE(eventually([&] { return store->shared()->inflight_bytes.load() == 0; }));

  auto context = std::make_shared<const boost::json::value>(
      boost::json::object{{"request", boost::json::object{{"messages", boost::json::array{1}}}}});
  auto messages = store->write_in_background(7, messages_writer(context));
  auto none = store->write_in_background(7, messages_writer(std::make_shared<const boost::json::value>()));
  EXPECT_EQ(contents(messages->wait_until(std::chrono::steady_clock::now() + 5s)->path()), "[1]");
  EXPECT_EQ(contents(none->wait_until(std::chrono::steady_clock::now() + 5s)->path()), "null");

  auto failing = store->write_in_background(5, [](BudgetWriter&) { return false; });
  ASSERT_NE(failing, nullptr);
  EXPECT_FALSE(failing->wait_until(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(failing->status(), PendingPart::Status::failed);
}

}  // namespace
