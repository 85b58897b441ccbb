/*
 * Tests the builders of the REST API's answers: JSON documents for problems, registers, devices,
 * status, health and the cluster, and the metrics text. Most tests fill a plain input struct, call
 * one builder and check the result, so no server or hub runs. JSON is compared as parsed values,
 * so spacing and member order do not matter; metrics are searched for whole lines, newline
 * included, so that a value of 3 cannot pass for 30. The time tests change the time zone of the
 * whole process through a guard that puts it back at the end of its block.
 */
#include "rest_documents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace calm_nest::rest_api {
namespace {

// Runs the test in a fixed time zone and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string because the setenv below may invalidate the text that getenv points to.
    if (const char* old = std::getenv("TZ")) m_previous = old;
    setenv("TZ", zone, 1);
    // The C library keeps its own copy of the zone rules; tzset makes it read TZ again.
    // localtime_r is not required to do so by itself.
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_previous.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", m_previous.c_str(), 1);
    }
    // Without this the C library could go on using the test's zone after TZ itself is restored.
    tzset();
  }

 private:
  std::string m_previous;
};

// Builds a broken-down time from calendar numbers: tm_year counts from 1900 and tm_mon from 0, so
// December 2026 becomes 126 and 11. No offset is filled in, unlike in a time made by localtime_r.
std::tm Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  // A negative value means "not known": whether summer time applies has to be worked out from the
  // date and the zone.
  time.tm_isdst = -1;
  return time;
}

TEST(Documents, TimesCarryTheirOffsetAndNeverIsNull) {
  {
    ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(Rfc3339(Local(2026, 12, 14, 4, 5, 6)), "2026-12-14T04:05:06+01:00");
    // The same zone in summer: the offset must follow the date, +02:00 in July against +01:00 in
    // December.
    EXPECT_EQ(Rfc3339(Local(2026, 7, 1, 23, 0, 0)), "2026-07-01T23:00:00+02:00");
  }
  {
    ScopedTimeZone zone("America/St_Johns");
    // A negative offset that is not a whole hour: the sign stands once, in front, and the minutes
    // are 30.
    EXPECT_EQ(Rfc3339(Local(2026, 12, 14, 4, 5, 6)), "2026-12-14T04:05:06-03:30");
  }
  // A zeroed time stands for something that never happened and must become null, not a date around
  // 1900.
  EXPECT_TRUE(Rfc3339(std::tm{}).is_null());
  {
    // Times made by localtime_r, as the hub's are, carry their own offset.
    ScopedTimeZone zone("Asia/Kolkata");
    const std::time_t when = 1797221106;  // 2026-12-14T04:05:06Z
    std::tm local{};
    localtime_r(&when, &local);
    // 04:05:06 UTC plus 5:30 is 09:35:06.
    EXPECT_EQ(Rfc3339(local), "2026-12-14T09:35:06+05:30");
  }
}

TEST(Documents, ProblemDocumentHasTheFourMembers) {
  // The caller gives just the status and the detail; the title follows from the status.
  const auto problem = nlohmann::json::parse(ProblemJson(404, "no device 00 was ever admitted"));
  EXPECT_EQ(problem["type"], "about:blank");
  EXPECT_EQ(problem["title"], "Not Found");
  EXPECT_EQ(problem["status"], 404);
  EXPECT_EQ(problem["detail"], "no device 00 was ever admitted");
}

// A register read never shows a value it does not have: without partial a missing register makes
// the answer 504 naming it, with partial it is null and listed.
TEST(Documents, RegisterReadShowsOnlyValuesItHas) {
  using F = RegisterFreshness;
  struct Case {
    const char* name;
    std::vector<RegisterReading> readings;
    bool partial;
    uint32_t status;
    const char* json;  // the whole answer, or for problems only the "missing" member
  };
  // A reading is the register number, its value and how it was obtained. The missing ones carry
  // the value 0, which must not show up in an answer as if it had been read. "missing" is sorted
  // (9 and 5 become [5, 9]), and register 9, asked twice in the last case, is listed once.
  const std::vector<Case> cases{
      {"all there",
       {{7, 70, F::Fresh}, {3, 30, F::Cached}},
       false,
       200,
       R"({"registers": {"7": 70, "3": 30}})"},
      {"all there, partial asked", {{7, 70, F::Fresh}}, true, 200, R"({"registers": {"7": 70}})"},
      {"missing ones",
       {{9, 0, F::TimedOut}, {7, 70, F::Fresh}, {5, 0, F::NotDelivered}},
       false,
       504,
       "[5, 9]"},
      {"missing ones, partial",
       {{9, 0, F::TimedOut}, {7, 70, F::Cached}, {5, 0, F::NotDelivered}, {9, 0, F::TimedOut}},
       true,
       200,
       R"({"registers": {"9": null, "7": 70, "5": null}, "missing": [5, 9]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegisterReadAnswer answer = RegisterReadDocument(c.readings, c.partial);
    EXPECT_EQ(answer.status, c.status);
    // The flag tells the caller that the body is a problem document, so it has to agree with the
    // status.
    EXPECT_EQ(answer.problem, c.status != 200);
    const auto document = nlohmann::json::parse(answer.body);
    if (answer.problem) {
      EXPECT_EQ(document["status"], c.status);
      EXPECT_EQ(document["title"], "Gateway Timeout");
      // The problem's detail text is left unchecked; the register numbers are what a client can
      // act on.
      EXPECT_EQ(document["missing"], nlohmann::json::parse(c.json));
    } else {
      EXPECT_EQ(document, nlohmann::json::parse(c.json));
    }
  }
}

// The HTTP session answers 501 for a transfer coding it does not know, through the same formatter.
TEST(Documents, EveryStatusTheServerSendsHasItsOwnTitle) {
  // A status that the server starts to send belongs in this list as well, or the general title
  // "Error" would go unnoticed.
  for (const uint32_t status :
       {400u, 401u, 403u, 404u, 405u, 409u, 413u, 415u, 431u, 500u, 501u, 503u, 504u}) {
    EXPECT_NE(nlohmann::json::parse(ProblemJson(status, "x"))["title"], "Error") << status;
  }
}

TEST(Documents, RequestRatesTextOfTheDispatchers) {
  // Starts at -1, which is no rate, so a 0 found later must have been written by the parser.
  double requests = -1;
  double registers = -1;
  ParseRequestRates("1.50;20.25", requests, registers);
  EXPECT_DOUBLE_EQ(requests, 1.5);
  EXPECT_DOUBLE_EQ(registers, 20.25);
  ParseRequestRates("", requests, registers);
  EXPECT_DOUBLE_EQ(requests, 0);
  // A first half that is not a number spoils the whole text: the register rate becomes 0 although
  // "1" could be read, and the 20.25 of the first call does not linger.
  ParseRequestRates("x;1", requests, registers);
  EXPECT_DOUBLE_EQ(registers, 0);
}

TEST(Documents, DeviceObjectCarriesTheIssueFields) {
  DeviceRecord record;
  // The id starts with a zero byte and has bytes above 0x9F, so the hex text must keep leading
  // zeros and use lower-case letters.
  record.device_id.bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  record.short_high = 12;
  record.short_low = 34;
  record.ip = "127.0.0.1";
  record.peer_info = "127.0.0.1:50412";
  LiveDevice live;
  live.protocol = "calmnest_protocol";
  live.connected = true;
  live.clients = 2;
  live.requests_per_sec = 1.5;
  live.mqtt_registers = 22;
  const nlohmann::json device = DeviceJson(record, live);
  EXPECT_EQ(device["id"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(device["short_high"], 12);
  EXPECT_EQ(device["short_low"], 34);
  EXPECT_EQ(device["protocol"], "calmnest_protocol");
  EXPECT_EQ(device["connected"], true);
  EXPECT_EQ(device["ip"], "127.0.0.1");
  EXPECT_EQ(device["peer"], "127.0.0.1:50412");
  // The record was given no times, and a time never set is null.
  EXPECT_TRUE(device["last_lost"].is_null());
  EXPECT_EQ(device["clients"], 2);
  EXPECT_EQ(device["requests_per_sec"], 1.5);
  EXPECT_EQ(device["mqtt_registers"], 22);

  // The list's text writer gives the same document, also for odd text and a missing protocol.
  record.ip = "a\"b\\c\n\xC3\xA9";
  record.peer_info = "<script>alert(1)</script>";
  // Gives the record one time that is set: 14 January 2026, as the month stays 0 and the year
  // counts from 1900.
  record.first_connect.tm_mday = 14;
  record.first_connect.tm_year = 126;
  live.protocol.reset();
  live.registers_per_sec = 20.25;
  std::string text;
  AppendDeviceJson(text, record, live);
  // The third argument turns exceptions off: text that is not JSON gives a discarded value, and
  // the assertion below can then print it.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  nlohmann::json expected = DeviceJson(record, live);
  expected["ip"] = "a\"b\\c\n\u00C3\u00A9";
  EXPECT_EQ(parsed, expected) << text;
}

TEST(Documents, StatusShowsMqttStateTimesAndTheHttpRate) {
  StatusInput input;
  // The values are the connects, the losses and the Unix times of the last of each. Three connects
  // against two losses leave one connection standing, and a time of 0 is shown as null.
  input.mqtt = {3, 2, 0, 0};
  // The rate is handed over in tenths of a request per second, so 15 becomes 1.5.
  input.http_rate_tenths = 15;
  input.devices_connected = 1;
  input.clients_connected = 2;
  input.key_may_write = true;
  nlohmann::json status = StatusJson(input);
  EXPECT_EQ(status["mqtt"]["connected"], true);
  EXPECT_TRUE(status["mqtt"]["last_connect"].is_null());
  EXPECT_TRUE(status["mqtt"]["last_lost"].is_null());
  EXPECT_EQ(status["http_requests_per_sec"], 1.5);
  EXPECT_EQ(status["devices_connected"], 1);
  EXPECT_EQ(status["clients_connected"], 2);
  EXPECT_EQ(status["key_scope"], "write");

  // As many losses as connects: disconnected.
  input.mqtt = {2, 2, 1, 1800000000};
  input.key_may_write = false;
  status = StatusJson(input);
  EXPECT_EQ(status["mqtt"]["connected"], false);
  EXPECT_TRUE(status["mqtt"]["last_connect"].is_string());
  // 1800000000 is 2027-01-15T08:00:00Z; local time with its offset, whatever the zone.
  const std::string lost = status["mqtt"]["last_lost"];
  // 19 characters of date and time plus 6 for the offset, as in "+01:00".
  EXPECT_EQ(lost.size(), 25u) << lost;
  // rfind from position 0 tests for a prefix. The prefix stops before the last digit of the day
  // because it is still the 14th in zones far enough west of UTC.
  EXPECT_EQ(lost.rfind("2027-01-1", 0), 0u) << lost;
  EXPECT_EQ(status["key_scope"], "read");
  // No node name has been set so far; the name alone decides whether the status speaks of a
  // cluster.
  EXPECT_EQ(status["cluster"], false);
  EXPECT_TRUE(status["node"].is_null());
  input.node = "node-a";
  status = StatusJson(input);
  EXPECT_EQ(status["cluster"], true);
  EXPECT_EQ(status["node"], "node-a");
}

TEST(Documents, MetricsAreCountersEndingInTotalWithoutDeviceLabels) {
  MetricsInput input;
  input.devices_connected = 3;
  input.clients_connected = 5;
  // Relayed requests are shown per protocol, while cache hits and abandoned requests appear below
  // without a protocol label.
  input.by_protocol["calmnest_protocol"].requests_relayed = 7;
  input.by_protocol["calmnest_protocol"].cache_hits = 4;
  input.by_protocol["calmnest_protocol"].abandoned = 3;
  input.by_protocol["modbus_tcp"].requests_relayed = 2;
  input.hub_failures.wrong_password = 1;
  // The refusals are an array indexed by the enum. They share one metric with the hub's failures,
  // told apart by the "api_key_" prefix of the reason.
  input.key_refusals[static_cast<size_t>(KeyRefusal::Unknown)] = 6;
  input.http_by_status = {{200, 9}, {401, 6}};
  input.mqtt.connected = true;
  input.mqtt.dropped = 8;
  const std::string text = MetricsText(input);
  for (const char* line : {
           "calmnest_devices_connected 3\n",
           "calmnest_clients_connected 5\n",
           "calmnest_requests_relayed_total{protocol=\"calmnest_protocol\"} 7\n",
           "calmnest_requests_relayed_total{protocol=\"modbus_tcp\"} 2\n",
           "calmnest_cache_hits_total 4\n",
           "calmnest_abandoned_requests_total 3\n",
           "calmnest_auth_failures_total{reason=\"wrong_password\"} 1\n",
           "calmnest_auth_failures_total{reason=\"api_key_unknown\"} 6\n",
           "calmnest_http_requests_total{code=\"200\"} 9\n",
           "calmnest_http_requests_total{code=\"401\"} 6\n",
           "calmnest_mqtt_connected 1\n",
           "calmnest_mqtt_messages_dropped_total 8\n",
           "# TYPE calmnest_paced_requests_total counter\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // A device label would add a new time series for each device ever seen, and the metrics store
  // would grow with them.
  EXPECT_EQ(text.find("device="), std::string::npos);
}

// The latency histogram per protocol: cumulative buckets from 100 us to 10 s, +Inf, sum, count.
TEST(Documents, RequestLatencyIsAHistogramPerProtocol) {
  MetricsInput input;
  LatencySnapshot& latency = input.by_protocol["modbus_tcp"].latency;
  // The input holds the requests of each bucket by itself, while the text adds them up: 2 up to
  // 0.0001 s, still 2 up to 0.00025, 3 up to 0.001 and up to 10, and 4 at +Inf, where the last
  // bucket comes in.
  latency.buckets[0] = 2;
  latency.buckets[3] = 1;
  latency.buckets[kLatencyBuckets - 1] = 1;
  // The count is a field of its own and is not derived here from the buckets; 2 + 1 + 1 keeps it
  // equal to the +Inf line.
  latency.count = 4;
  // Nanoseconds in, seconds out: 12,500,000,000 ns is 12.5.
  latency.sum_ns = 12'500'000'000;
  const std::string text = MetricsText(input);
  for (const char* line : {
           "# TYPE calmnest_request_duration_seconds histogram\n",
           "calmnest_request_duration_seconds_bucket{protocol=\"modbus_tcp\",le=\"0.0001\"} 2\n",
           "calmnest_request_duration_seconds_bucket{protocol=\"modbus_tcp\",le=\"0.00025\"} 2\n",
           "calmnest_request_duration_seconds_bucket{protocol=\"modbus_tcp\",le=\"0.001\"} 3\n",
           "calmnest_request_duration_seconds_bucket{protocol=\"modbus_tcp\",le=\"10\"} 3\n",
           "calmnest_request_duration_seconds_bucket{protocol=\"modbus_tcp\",le=\"+Inf\"} 4\n",
           "calmnest_request_duration_seconds_sum{protocol=\"modbus_tcp\"} 12.5\n",
           "calmnest_request_duration_seconds_count{protocol=\"modbus_tcp\"} 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Counts the bucket lines of the whole text. With one protocol there must be exactly one for
  // each bucket, +Inf included.
  size_t buckets = 0;
  for (size_t at = text.find("_bucket{"); at != std::string::npos;
       at = text.find("_bucket{", at + 1))
    ++buckets;
  EXPECT_EQ(buckets, kLatencyBuckets);
}

TEST(Documents, ConnectionCountersBuildAndProcess) {
  MetricsInput input;
  input.connections.device_connects = 4;
  input.connections.client_losses = 2;
  // One reason of each kind is set. The others must still appear with 0, as "wrong_password" and
  // "held_by_another_node" do below, so that a series exists before its first refusal.
  input.connections
      .client_refusals[static_cast<size_t>(operation_log::ClientRefusal::kAddressNotAllowed)] = 3;
  input.connections
      .device_refusals[static_cast<size_t>(operation_log::DeviceRefusal::kTooManyNewDevices)] = 5;
  input.version = "1.2";
  input.process.resident_bytes = 4096;
  input.process.open_fds = 12;
  input.process.cpu_seconds = 1.25;
  const std::string text = MetricsText(input);
  // The build line is checked up to the compiler's opening quote, because the rest depends on the
  // compiler that builds the test.
  for (const char* line : {
           "calmnest_device_connects_total 4\n",
           "calmnest_client_losses_total 2\n",
           "calmnest_client_refusals_total{reason=\"address_not_allowed\"} 3\n",
           "calmnest_client_refusals_total{reason=\"wrong_password\"} 0\n",
           "calmnest_device_refusals_total{reason=\"too_many_new_devices\"} 5\n",
           "calmnest_device_refusals_total{reason=\"held_by_another_node\"} 0\n",
           "calmnest_build_info{version=\"1.2\",compiler=\"",
           "process_resident_memory_bytes 4096\n",
           "process_open_fds 12\n",
           "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 1.25\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // A figure /proc did not give is left out, not shown as 0.
  EXPECT_EQ(text.find("process_start_time_seconds"), std::string::npos) << text;
}

// One row of inputs and the whole document expected for it. `bus` without a value means that the
// state of the cluster's bus is not known.
struct HealthCase {
  bool mqtt_configured;
  bool mqtt_connected;
  bool database_kept;
  bool database_writable;
  bool cluster;
  std::optional<bool> bus;
  const char* document;
};

TEST(Documents, HealthNamesWhatIsDown) {
  // What is not in use is "off" whatever its other flag says: the first and the last row differ in
  // database_writable, yet both show "off" because no database is kept. "down" lists its names in
  // alphabetical order, and an "unknown" cluster does not make the whole unhealthy.
  const HealthCase cases[] = {
      {false, false, false, true, false, std::nullopt,
       R"({"status":"ok","down":[],"checks":{"mqtt":"off","database":"off","cluster":"off"}})"},
      {true, true, true, true, true, true,
       R"({"status":"ok","down":[],"checks":{"mqtt":"ok","database":"ok","cluster":"ok"}})"},
      {true, false, true, true, false, std::nullopt,
       R"({"status":"down","down":["mqtt"],"checks":{"mqtt":"down","database":"ok","cluster":"off"}})"},
      {false, false, true, false, true, false,
       R"({"status":"down","down":["cluster","database"],
           "checks":{"mqtt":"off","database":"down","cluster":"down"}})"},
      {false, false, false, false, true, std::nullopt,
       R"({"status":"ok","down":[],"checks":{"mqtt":"off","database":"off","cluster":"unknown"}})"},
  };
  for (const HealthCase& c : cases) {
    HealthInput input;
    input.mqtt_configured = c.mqtt_configured;
    input.mqtt_connected = c.mqtt_connected;
    input.hub.database_kept = c.database_kept;
    input.hub.database_writable = c.database_writable;
    input.hub.cluster = c.cluster;
    input.hub.bus_connected = c.bus;
    // Starts false, so the healthy rows prove that HealthJson sets it.
    bool healthy = false;
    const nlohmann::json document = HealthJson(input, healthy);
    const nlohmann::json expected = nlohmann::json::parse(c.document);
    EXPECT_EQ(document, expected) << document.dump();
    EXPECT_EQ(healthy, expected["status"] == "ok");
  }
}

TEST(Documents, ListenerCountersShowOpenConnectionsBudgetsAndRefusalsByReason) {
  MetricsInput input;
  input.node = "node-a";
  ListenerCounters rest;
  rest.role = ListenerRole::kRest;
  // A listener with its budget used up: 8 of 8 connections open, while the refused ones are
  // counted apart by reason.
  rest.budget = 8;
  rest.open = 8;
  rest.refused[static_cast<size_t>(ConnectionRefusal::kBudget)] = 40;
  rest.refused[static_cast<size_t>(ConnectionRefusal::kPerSource)] = 3;
  // Its open connections and the other reasons keep their defaults.
  ListenerCounters device;
  device.role = ListenerRole::kDeviceTls;
  device.budget = 4;
  device.refused[static_cast<size_t>(ConnectionRefusal::kOverall)] = 2;
  input.listeners = {rest, device};
  const std::string text = MetricsText(input);
  for (const char* line : {
           "# TYPE calmnest_listener_connections gauge\n",
           "calmnest_listener_connections{node=\"node-a\",listener=\"rest\"} 8\n",
           "calmnest_listener_connection_budget{node=\"node-a\",listener=\"device_tls\"} 4\n",
           "# TYPE calmnest_connections_refused_total counter\n",
           "calmnest_connections_refused_total{node=\"node-a\",listener=\"rest\",reason=\"budget\"}"
           " "
           "40\n",
           "calmnest_connections_refused_total{node=\"node-a\",listener=\"rest\",reason=\"per_"
           "source\"} 3\n",
           "calmnest_connections_refused_total{node=\"node-a\",listener=\"device_tls\",reason="
           "\"overall\"} 2\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The node name stays set, so this shows that the listener series go away with the counters and
  // not with the node label.
  input.listeners.clear();
  EXPECT_EQ(MetricsText(input).find("listener="), std::string::npos) << "none without counters";
}

TEST(Documents, ANodeOfAClusterLabelsEverySampleWithItsName) {
  MetricsInput input;
  input.node = "node-a";
  input.devices_connected = 2;
  input.by_protocol["calmnest_protocol"].requests_relayed = 7;
  input.http_by_status = {{200, 9}};
  input.journal.enabled = true;
  input.journal.published = 5;
  input.journal.dropped = 1;
  // After the flag that switches the series on, the counts are given by position: mac 3, replay 1,
  // stale 0, text 2, claim 4. All five differ, so a swapped pair would be noticed.
  input.rejections = {true, 3, 1, 0, 2, 4};
  input.by_protocol["calmnest_protocol"].latency.count = 1;
  // Process figures are left out when absent; these two are set so that their lines are part of
  // the sweep below.
  input.process.open_fds = 9;
  input.process.start_time_seconds = 1.5;
  const std::string text = MetricsText(input);
  for (const char* line : {
           "calmnest_devices_connected{node=\"node-a\"} 2\n",
           "calmnest_requests_relayed_total{node=\"node-a\",protocol=\"calmnest_protocol\"} 7\n",
           "calmnest_cache_hits_total{node=\"node-a\"} 0\n",
           "calmnest_http_requests_total{node=\"node-a\",code=\"200\"} 9\n",
           "calmnest_mqtt_connected{node=\"node-a\"} 0\n",
           "calmnest_cluster_journal_published_total{node=\"node-a\"} 5\n",
           "calmnest_cluster_journal_dropped_total{node=\"node-a\"} 1\n",
           "# TYPE calmnest_cluster_journal_queued gauge\n",
           "# TYPE calmnest_cluster_rejected_messages_total counter\n",
           "calmnest_cluster_rejected_messages_total{node=\"node-a\",reason=\"mac\"} 3\n",
           "calmnest_cluster_rejected_messages_total{node=\"node-a\",reason=\"replay\"} 1\n",
           "calmnest_cluster_rejected_messages_total{node=\"node-a\",reason=\"stale\"} 0\n",
           "calmnest_cluster_rejected_messages_total{node=\"node-a\",reason=\"text\"} 2\n",
           "calmnest_cluster_rejected_messages_total{node=\"node-a\",reason=\"claim\"} 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Every sample line (not a comment) carries the node.
  size_t start = 0;
  // The walk goes from newline to newline and counts on the last line ending in one too.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line[0] != '#') {
      // The brace is part of the searched text, so the node has to be the first label of each
      // sample.
      EXPECT_NE(line.find("{node=\"node-a\""), std::string::npos) << line;
    }
    start = end + 1;
  }
  // Alone, no node label and no journal stream or rejection series.
  input.node.clear();
  // Resetting the two structs also clears their `enabled` flags, and with them the series of the
  // journal and the rejections.
  input.journal = {};
  input.rejections = {};
  const std::string alone = MetricsText(input);
  EXPECT_EQ(alone.find("node="), std::string::npos) << alone;
  EXPECT_EQ(alone.find("calmnest_cluster_"), std::string::npos) << alone;
}

TEST(Documents, ClusterViewListsDevicesInIdOrderWithTheirOwners) {
  ClusterView view;
  view.enabled = true;
  view.node = "node-b";
  DeviceId first;
  first.bytes[0] = 0x01;
  DeviceId second;
  second.bytes[0] = 0xAB;
  // Put in against the id order, so that the order in the document must come from ClusterJson. The
  // values are the id, the owning node, the protocol and the epoch.
  view.devices.push_back({second, "node-b", "modbus_tcp", 4});
  view.devices.push_back({first, "node-a", "calmnest_protocol", 1});
  view.journal.enabled = true;
  view.journal.queued = 3;
  const nlohmann::json document = ClusterJson(view);
  EXPECT_EQ(document["cluster"], true);
  EXPECT_EQ(document["node"], "node-b");
  ASSERT_EQ(document["devices"].size(), 2u);
  EXPECT_EQ(document["devices"][0]["id"], "01000000000000000000000000000000");
  EXPECT_EQ(document["devices"][0]["node"], "node-a");
  EXPECT_EQ(document["devices"][0]["protocol"], "calmnest_protocol");
  EXPECT_EQ(document["devices"][0]["epoch"], 1);
  // "here" compares the owner with the view's own node: node-a owns this device and the view is
  // node-b's.
  EXPECT_EQ(document["devices"][0]["here"], false);
  EXPECT_EQ(document["devices"][1]["id"], "ab000000000000000000000000000000");
  EXPECT_EQ(document["devices"][1]["here"], true);
  EXPECT_EQ(document["journal"]["queued"], 3);

  // Outside a cluster the devices are an empty array and not null, so a reader can loop over them
  // without a check.
  const nlohmann::json alone = ClusterJson(ClusterView{});
  EXPECT_EQ(alone["cluster"], false);
  EXPECT_TRUE(alone["node"].is_null());
  EXPECT_TRUE(alone["devices"].empty());
  EXPECT_TRUE(alone["journal"].is_null());
}

// Pages of the cluster view follow the id order of the whole list; the last says there is no next.
TEST(Documents, ClusterViewComesInPagesOnRequest) {
  ClusterView view;
  view.enabled = true;
  view.node = "node-a";
  // Five ids in mixed order; sorted, their first bytes are 10, 20, 30, 40, 50.
  for (const uint8_t first_byte : {0x30, 0x10, 0x50, 0x20, 0x40}) {
    DeviceId id;
    id.bytes[0] = first_byte;
    view.devices.push_back({id, "node-a", "calmnest_protocol", 1});
  }
  const auto ids = [](const nlohmann::json& document) {
    std::vector<std::string> out;
    for (const auto& device : document["devices"]) out.push_back(device["id"].get<std::string>());
    return out;
  };
  // Without a page query the document has no paging members such as "total".
  EXPECT_FALSE(ClusterJson(view).contains("total"));
  // The query's values are the paging by offset, the offset, the limit and the cursor. Offset 0
  // with limit 2 gives ids 10 and 20, and 0 + 2 = 2 is where the next page starts.
  const nlohmann::json page1 = ClusterJson(view, {true, 0, 2, std::nullopt});
  EXPECT_EQ(ids(page1), (std::vector<std::string>{"10000000000000000000000000000000",
                                                  "20000000000000000000000000000000"}));
  EXPECT_EQ(page1["total"], 5);
  EXPECT_EQ(page1["next_offset"], 2);
  // Offset 4 leaves one of the five devices; the list ends there, so there is no next offset.
  const nlohmann::json page3 = ClusterJson(view, {true, 4, 2, std::nullopt});
  EXPECT_EQ(ids(page3), std::vector<std::string>{"50000000000000000000000000000000"});
  EXPECT_TRUE(page3["next_offset"].is_null());
  // An offset past the end is not an error: the page is empty and the total still tells the real
  // size.
  const nlohmann::json beyond = ClusterJson(view, {true, 9, 2, std::nullopt});
  EXPECT_TRUE(beyond["devices"].empty());
  EXPECT_EQ(beyond["total"], 5);
  EXPECT_TRUE(beyond["next_offset"].is_null());

  // Cursors: each page names its last id while more follow; one whose device left the view still
  // places the next page by id.
  PageQuery two;
  two.limit = 2;
  const nlohmann::json first = ClusterJson(view, two);
  EXPECT_EQ(first["next"], "20000000000000000000000000000000");
  EXPECT_FALSE(first.contains("total"));
  // The cursor is the last id already given, and the next page starts after it: 20 leads to 30 and
  // 40, with no id repeated.
  two.after = *ParseDeviceId(first["next"].get<std::string>()).value;
  const nlohmann::json second = ClusterJson(view, two);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"30000000000000000000000000000000",
                                                   "40000000000000000000000000000000"}));
  // No device has id 35. The page starts at the first greater id, 40, so a device that disappears
  // between two requests does not break the walk.
  two.after = *ParseDeviceId("35000000000000000000000000000000").value;
  const nlohmann::json last = ClusterJson(view, two);
  EXPECT_EQ(ids(last), (std::vector<std::string>{"40000000000000000000000000000000",
                                                 "50000000000000000000000000000000"}));
  // This page is full with two devices, yet nothing follows 50: the cursor depends on what remains
  // and not on how full the page is.
  EXPECT_TRUE(last["next"].is_null());
}

}  // namespace
}  // namespace calm_nest::rest_api
