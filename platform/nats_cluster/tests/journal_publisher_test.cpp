// The journal's way to the bus without NATS: subjects and payloads, the bounded queue, sending
// again what the bus did not store, and the settings.
#include "journal_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "journal_settings.h"
#include "temp_dir.h"

namespace calm_nest::nats_cluster {
namespace {

// An upper bound only: waits end as soon as their condition holds, so just a failing test takes
// this long.
constexpr auto kWait = std::chrono::seconds(20);

DeviceId Device() {
  DeviceId id;
  // Gives 01, 11, 21 and so on up to f1: every byte differs, so a swapped or lost byte shows in
  // the subject.
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(0x10 * i + 1);
  return id;
}

ClusterJournalLine Line(const std::string& text, std::optional<DeviceId> device = std::nullopt) {
  ClusterJournalLine line;
  line.time = 1800000000;  // 2027-01-15T08:00:00Z
  line.device = device;
  line.kind = "device_admitted";
  line.text = text;
  return line;
}

TEST(JournalMessages, SubjectNamesTheNodeAndTheDeviceOrNone) {
  EXPECT_EQ(JournalSubject("node-a", Device()),
            "calmnest.journal.node-a.01112131415161718191a1b1c1d1e1f1");
  EXPECT_EQ(JournalSubject("node-a", std::nullopt), "calmnest.journal.node-a.none");
}

TEST(JournalMessages, PayloadCarriesNodeUtcTimeDeviceKindAndTheTextAsItStands) {
  // Parsing with exceptions off turns a malformed payload into a discarded value, which fails the
  // object check below instead of throwing.
  const auto payload = nlohmann::json::parse(
      JournalPayload("node-a", Line("08:00:00 - \"quoted\"\n", Device())), nullptr, false);
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload["node"], "node-a");
  EXPECT_EQ(payload["time"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(payload["device"], "01112131415161718191a1b1c1d1e1f1");
  EXPECT_EQ(payload["kind"], "device_admitted");
  EXPECT_EQ(payload["text"], "08:00:00 - \"quoted\"\n");
  // A line without a device has a JSON null here, while its subject ends in "none".
  EXPECT_TRUE(nlohmann::json::parse(JournalPayload("n", Line("x")))["device"].is_null());
}

// A bus the test controls: it stores while `up`, refuses everything otherwise, and can hold a
// batch until the test lets it go.
class FakeSink : public IJournalSink {
 public:
  // Lives in the test, not in the sink, because the publisher owns the sink. It must be declared
  // before the publisher, so that it is destroyed after it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool up = true;
    bool hold = false;
    bool holding = false;
    std::vector<JournalMessage> stored;
    size_t attempts = 0;

    // The condition runs with `mutex` held: it may read the fields directly but must not lock
    // again, so Texts() cannot be called from it.
    bool WaitFor(const std::function<bool()>& condition) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, kWait, condition);
    }
    void Set(const std::function<void()>& change) {
      {
        std::lock_guard lock(mutex);
        change();
      }
      // Notified after the lock is released, so a woken waiter does not run straight into a held
      // mutex.
      changed.notify_all();
    }
  };

  explicit FakeSink(Shared& shared) : m_shared(shared) {}
  bool Prepare() override {
    std::lock_guard lock(m_shared.mutex);
    return m_shared.up;
  }
  // Runs on the publisher's own thread, as Push returns to the test while a batch is held here.
  // `stored` is written by index and so has to come with one entry for each message; entries of a
  // refused batch are left as they came.
  void Publish(const std::vector<JournalMessage>& batch, std::vector<bool>& stored) override {
    std::unique_lock lock(m_shared.mutex);
    ++m_shared.attempts;
    // Seen by the test only while a batch is really held: without `hold` the wait below returns at
    // once and the flag falls again under the same lock.
    m_shared.holding = true;
    m_shared.changed.notify_all();
    // The wait gives up the mutex, so the test can push lines and change the flags while the batch
    // is held.
    m_shared.changed.wait(lock, [&] { return !m_shared.hold; });
    m_shared.holding = false;
    // Read after the hold, so a bus taken down in the meantime refuses the held batch.
    if (m_shared.up) {
      for (size_t i = 0; i < batch.size(); ++i) {
        stored[i] = true;
        m_shared.stored.push_back(batch[i]);
      }
    }
    m_shared.changed.notify_all();
  }
  std::string LastError() override { return "the fake bus is down"; }

 private:
  Shared& m_shared;
};

// The counters move just after the bus stored a batch: wait for them as for the bus.
bool WaitCounters(JournalPublisher& publisher,
                  const std::function<bool(const ClusterJournalCounters&)>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Polled, because the counters have no condition variable that the test could wait on.
  while (!condition(publisher.Counters())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Retries start at 1 ms and stay within 5 ms, so a test that takes the bus down need not wait long
// once it is back.
JournalPublisher::Options FastOptions(size_t capacity, size_t batch = 256) {
  JournalPublisher::Options options;
  options.capacity = capacity;
  options.batch = batch;
  options.first_retry = std::chrono::milliseconds(1);
  options.max_retry = std::chrono::milliseconds(5);
  return options;
}

std::vector<std::string> Texts(FakeSink::Shared& bus) {
  std::lock_guard lock(bus.mutex);
  std::vector<std::string> texts;
  for (const auto& message : bus.stored) {
    texts.push_back(nlohmann::json::parse(message.payload)["text"]);
  }
  return texts;
}

TEST(JournalPublisher, SendsEveryLineInOrderUnderIdsOfItsOwn) {
  FakeSink::Shared bus;
  // With two lines to a batch, four lines need at least two batches, so the order is checked
  // across batches and not only within one.
  JournalPublisher publisher(FastOptions(100, 2), "node-a", std::make_unique<FakeSink>(bus));
  publisher.Start();
  publisher.Push({Line("one", Device()), Line("two"), Line("three")});
  publisher.Push({Line("four")});
  ASSERT_TRUE(bus.WaitFor([&] { return bus.stored.size() == 4; }));
  EXPECT_EQ(Texts(bus), (std::vector<std::string>{"one", "two", "three", "four"}));
  {
    std::lock_guard lock(bus.mutex);
    EXPECT_EQ(bus.stored[0].subject, "calmnest.journal.node-a.01112131415161718191a1b1c1d1e1f1");
    EXPECT_EQ(bus.stored[1].subject, "calmnest.journal.node-a.none");
    EXPECT_NE(bus.stored[0].id, bus.stored[1].id);
    // rfind from position 0 can match only at the start, so this checks that the id begins with
    // the node's name.
    EXPECT_EQ(bus.stored[0].id.rfind("node-a.", 0), 0u) << bus.stored[0].id;
  }
  ASSERT_TRUE(WaitCounters(publisher, [](const auto& c) { return c.published == 4; }));
  const ClusterJournalCounters counters = publisher.Counters();
  EXPECT_TRUE(counters.enabled);
  EXPECT_EQ(counters.dropped, 0u);
  EXPECT_EQ(counters.queued, 0u);
}

TEST(JournalPublisher, KeepsWhatTheBusRefusedAndSendsItAgainInOrderWhenItIsBack) {
  FakeSink::Shared bus;
  JournalPublisher publisher(FastOptions(100), "node-a", std::make_unique<FakeSink>(bus));
  // Down before Start, so the first lines cannot slip through. Whether a try is made before the
  // bus returns depends on timing; the outcome must be the same either way.
  bus.Set([&] { bus.up = false; });
  publisher.Start();
  publisher.Push({Line("one"), Line("two")});
  publisher.Push({Line("three")});
  // The same ids go again: the bus keeps one copy of a line sent twice.
  bus.Set([&] { bus.up = true; });
  ASSERT_TRUE(bus.WaitFor([&] { return bus.stored.size() == 3; }));
  EXPECT_EQ(Texts(bus), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(publisher.Counters().dropped, 0u);
}

TEST(JournalPublisher, AFullQueueDropsTheOldestLinesAndCountsThem) {
  FakeSink::Shared bus;
  // A batch of one keeps the other lines out of the send in progress, so the count of waiting
  // lines is exact.
  JournalPublisher publisher(FastOptions(3, 1), "node-a", std::make_unique<FakeSink>(bus));
  bus.Set([&] { bus.hold = true; });
  publisher.Start();
  publisher.Push({Line("first")});
  // "first" is on its way; four more fit three places: "second" goes.
  ASSERT_TRUE(bus.WaitFor([&] { return bus.holding; }));
  publisher.Push({Line("second"), Line("third"), Line("fourth"), Line("fifth")});
  // Read without waiting: the oldest line has to be dropped within Push itself, as the sending
  // thread is held in the sink.
  EXPECT_EQ(publisher.Counters().dropped, 1u);
  // The line being sent is not part of `queued`, which counts the three waiting ones.
  EXPECT_EQ(publisher.Counters().queued, 3u);
  bus.Set([&] { bus.hold = false; });
  ASSERT_TRUE(bus.WaitFor([&] { return bus.stored.size() == 4; }));
  EXPECT_EQ(Texts(bus), (std::vector<std::string>{"first", "third", "fourth", "fifth"}));
}

TEST(JournalPublisher, StopSendsWhatIsQueuedAndCountsWhatTheBusCouldNotTake) {
  FakeSink::Shared bus;
  {
    JournalPublisher publisher(FastOptions(100), "node-a", std::make_unique<FakeSink>(bus));
    publisher.Start();
    publisher.Push({Line("one")});
    ASSERT_TRUE(bus.WaitFor([&] { return bus.stored.size() == 1; }));
    bus.Set([&] { bus.up = false; });
    publisher.Push({Line("two"), Line("three")});
    // With the bus down, Stop must return and not retry forever. The counters are read right after
    // it, so they have to be final by then: of three lines, one is published and two are dropped.
    publisher.Stop();
    const ClusterJournalCounters counters = publisher.Counters();
    EXPECT_EQ(counters.published, 1u);
    EXPECT_EQ(counters.dropped, 2u);
    EXPECT_EQ(counters.queued, 0u);
  }
  FakeSink::Shared second;
  JournalPublisher publisher(FastOptions(100), "node-a", std::make_unique<FakeSink>(second));
  publisher.Start();
  // May follow Start because nothing has been pushed yet, so no batch can pass before the hold is
  // on.
  second.Set([&] { second.hold = true; });
  publisher.Push({Line("one")});
  ASSERT_TRUE(second.WaitFor([&] { return second.holding; }));
  publisher.Push({Line("two")});
  // Has to come before Stop: the held batch is waited for there, and no other thread would let it
  // go.
  second.Set([&] { second.hold = false; });
  publisher.Stop();
  // Read without waiting, so both the line in flight and the queued one must be stored by the time
  // Stop returns.
  EXPECT_EQ(Texts(second), (std::vector<std::string>{"one", "two"}));
}

TEST(JournalStreamSettings, DefaultsBadValuesAndTheOffSwitch) {
  struct Case {
    const char* section;
    std::string stream;
    uint32_t max_age_days;
    uint32_t max_mb;
    uint32_t queue;
    size_t errors;
  };
  // A missing JOURNAL_STREAM gives the default name, while an empty one switches the journal off
  // without an error. In the last case all four values are bad: each gives its own error and
  // leaves its default in place.
  const Case cases[] = {
      {"", "calmnest_journal", 7, 1024, 10000, 0},
      {"JOURNAL_STREAM = my-journal\nJOURNAL_MAX_AGE_DAYS = 30\nJOURNAL_MAX_MB = 64\n"
       "JOURNAL_QUEUE = 50\n",
       "my-journal", 30, 64, 50, 0},
      {"JOURNAL_STREAM =\n", "", 7, 1024, 10000, 0},
      {"JOURNAL_STREAM = a.b\nJOURNAL_MAX_AGE_DAYS = 0\nJOURNAL_MAX_MB = lots\n"
       "JOURNAL_QUEUE = 2000000\n",
       "calmnest_journal", 7, 1024, 10000, 4},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    dir.Write("settings.ini",
              std::string("[Cluster]\nNATS_URLS = nats://127.0.0.1:4222\n") + c.section);
    const auto loaded = LoadJournalStreamSettings((dir.Path() / "settings.ini").string());
    EXPECT_EQ(loaded.settings.stream, c.stream) << c.section;
    // The stream name alone decides this, so the case with four errors is still enabled under the
    // default name.
    EXPECT_EQ(loaded.settings.Enabled(), !c.stream.empty()) << c.section;
    EXPECT_EQ(loaded.settings.max_age_days, c.max_age_days) << c.section;
    EXPECT_EQ(loaded.settings.max_mb, c.max_mb) << c.section;
    EXPECT_EQ(loaded.settings.queue, c.queue) << c.section;
    EXPECT_EQ(loaded.errors.size(), c.errors) << c.section;
  }
}

}  // namespace
}  // namespace calm_nest::nats_cluster
