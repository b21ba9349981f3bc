#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The id of a process that has ended (a child reaped at once).
long dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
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
  EXPECT_EQ(refused.error(), "invalid capture spill bounds: `spill.directory` must not be blank");
}

TEST(SpillStore, ConstructionMakesTheDirectoryAndRemovesOnlyStaleFiles) {
  TempDir dir;
  const std::string spill = dir.file("a/b");
  std::filesystem::create_directories(spill);
  ::chmod(spill.c_str(), 0700);  // whatever the umask
  const std::string dead = "tes-capture-" + std::to_string(dead_pid()) + "-0123456789abcdef-3";
  // Files of a live store: another process sharing the directory, and
  // another collector of this one.
  const std::string other_process = "tes-capture-" + std::to_string(::getppid()) + "-aa-0";
  const std::string this_process = "tes-capture-" + std::to_string(::getpid()) + "-bb-0";
  for (const std::string& name :
       {dead, std::string("tes-capture-"), other_process, this_process, std::string("tes-captur"),
        std::string("other")}) {
    std::ofstream(spill + "/" + name) << "x";
  }
  std::ofstream(dir.file("target")) << "keep";
  ASSERT_EQ(::symlink(dir.file("target").c_str(), (spill + "/tes-capture-link").c_str()), 0);
  ::mkdir((spill + "/tes-capture-dir").c_str(), 0700);

  auto store = make_store(config(spill));
  ASSERT_TRUE(store);
  EXPECT_FALSE(exists(spill + "/" + dead));
  EXPECT_FALSE(exists(spill + "/tes-capture-"));
  EXPECT_TRUE(exists(spill + "/" + other_process));
  EXPECT_TRUE(exists(spill + "/" + this_process));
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

TEST(SpillStore, DirectoryAndFilesArePrivate) {
  TempDir dir;
  const std::string made = dir.file("made/spill");
  auto store = make_store(config(made));
  ASSERT_TRUE(store);
  EXPECT_EQ(mode_of(made), 0700u);
  auto part = store->write_in_background(1, [](BudgetWriter& w) { return w.write_all("[]"); });
  auto file = part->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(file->path()) & 077u, 0u);
  auto stream = store->start_stream();
  SpillFile spilled = stream->finish();
  ASSERT_TRUE(spilled.wait(5));
  EXPECT_EQ(mode_of(spilled.path()) & 077u, 0u);

  // A directory others may write to, or that another user owns, is refused.
  const std::string open_dir = dir.file("open");
  ::mkdir(open_dir.c_str(), 0700);
  ::chmod(open_dir.c_str(), 0777);
  auto refused = SpillStore::create(config(open_dir));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "capture spill directory is not private");
  if (::geteuid() == 0) {
    const std::string foreign = dir.file("foreign");
    ::mkdir(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(SpillStore::create(config(foreign)).has_value());
  }
}

TEST(SpillStore, StoresSharingADirectoryNeverMeet) {
  TempDir dir;
  auto first = make_store(config(dir.path()));
  auto second = make_store(config(dir.path()));
  auto [na, a] = first->new_file_numbered();
  auto [nb, b] = second->new_file_numbered();
  EXPECT_EQ(na, nb);
  EXPECT_NE(a.name(), b.name());
  const std::string pid_prefix = "tes-capture-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(a.name().substr(0, pid_prefix.size()), pid_prefix);

  auto write = [](const std::shared_ptr<SpillStore>& store, std::string text) {
    return store->write_in_background(
        1, [text](BudgetWriter& w) { return w.write_all(text); });
  };
  auto from_first = write(first, "first")->wait_until(std::chrono::steady_clock::now() + 5s);
  auto from_second = write(second, "second")->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(from_first && from_second);
  EXPECT_EQ(contents(from_first->path()), "first");
  EXPECT_EQ(contents(from_second->path()), "second");

  // A handle that never made its file leaves the file under that name alone.
  auto [n, never_made] = first->new_file_numbered();
  const std::string path = never_made.path();
  std::ofstream(path) << "someone else's";
  EXPECT_LT(never_made.create(), 0);
  never_made = SpillFile();
  EXPECT_EQ(contents(path), "someone else's");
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
