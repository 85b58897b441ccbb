// The history kept in the database, with the real launcher: a clean stop and a start, a kill, a
// damaged or read-only database file, and hostile identifiers, all over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "child_process.h"
#include "e2e_server.h"
#include "sqlite_connection.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using tools::AuthStatus;
using tools::ReplyStatus;

// Runs the real launcher in a temporary directory, drives it with simulated devices and clients
// over loopback sockets, and checks what ends up in the SQLite file, the log and the printed
// dashboard. HistoryServer owns the directory and the process, so a test can stop or kill one run
// and launch the next over the same database. The server's database writes trail the socket events
// that cause them, so the tests poll with WaitFor before they read rows or end a run. Log() shows
// only the current run, which keeps a message from an earlier run from satisfying a later wait.
constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kFirstDevice[] = "A0112233445566778899AABBCCDDEE00";
// Relative to the launcher's working directory. The settings name it to the server and Query()
// opens the same file, so both must go on using this one constant.
constexpr char kDatabase[] = "database/app_db.db";
// Must match the server's wording exactly. The first test asserts that this text is absent, a
// check that would pass without meaning if the message were reworded only in the server.
constexpr char kHistoryError[] = "The history could not be written to the database";
constexpr char kDeviceAdmitted[] = "Подключено устройство: ";
constexpr uint32_t kQuickAuthTimeoutSec = 2;
// Long enough that no periodic check looks for lost peers while a test runs.
constexpr uint32_t kSlowAuthTimeoutSec = 3600;

// Gives two lower-case digits per byte, high half first, which is the form of the device_id
// column. kFirstDevice is written in upper case and SQLite compares text case-sensitively, so a
// query needs this form and not the constant.
std::string ToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    // For the byte 0xA1 the shift gives 10, which is 'a', and the mask below gives 1, which is
    // '1'.
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

// "YYYY-MM-DD HH:MM:SS" as the dashboard shows it, "DD/MM/YY HH:MM:SS"; "-" when unset.
std::string DashboardTime(const DbValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  // A NULL column holds no string, so get_if returns null. The length check keeps the fixed
  // positions below within the text.
  if (!text || text->size() != 19) return "-";
  // "2024-03-05 06:07:08" becomes "05/03/24 06:07:08": day, month, the last two digits of the
  // year, then everything from position 10, which brings its own leading space.
  return text->substr(8, 2) + "/" + text->substr(5, 2) + "/" + text->substr(2, 2) +
         text->substr(10);
}

// NULL and an empty text both come out empty, so the tests read an empty last_lost as "never
// lost".
std::string Str(const DbValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

// A value that is not an integer gives -1, which cannot be mistaken for a count of 0 or for a
// connected flag.
int64_t Int(const DbValue& value) {
  const auto* number = std::get_if<int64_t>(&value);
  return number ? *number : -1;
}

// The launcher started and restarted in one working directory that outlives each run, with the
// dashboard redrawn every second and lost peers noticed within a second or two.
class HistoryServer {
 public:
  // `general` adds "KEY=VALUE\n" lines to the [General] section; `auth_timeout_sec` also sets
  // how often lost peers are looked for (every half of it).
  explicit HistoryServer(const std::string& general = "",
                         uint32_t auth_timeout_sec = kQuickAuthTimeoutSec)
      : m_device_port(FreeLoopbackPort()),
        m_client_port(FreeLoopbackPort()),
        m_device_tls_port(FreeLoopbackPort()),
        m_client_tls_port(FreeLoopbackPort()) {
    // Written once, so every later Launch() uses the same ports and database, and endpoints taken
    // before a restart stay valid. The text of `general` stands before the next section header, so
    // its lines belong to [General]; without a final newline its last line would run into that
    // header.
    m_dir.Write("settings.ini",
                "[General]\nDEVICE_PORT=" + std::to_string(m_device_port) +
                    "\nCLIENT_PORT=" + std::to_string(m_client_port) +
                    "\nDEVICE_SSL_PORT=" + std::to_string(m_device_tls_port) +
                    "\nCLIENT_SSL_PORT=" + std::to_string(m_client_tls_port) +
                    "\nAUTH_TIMEOUT_SEC=" + std::to_string(auth_timeout_sec) +
                    "\nGUI_UPDATE_PERIOD=1\nGUI_WITHOUT_TERMINAL=1\n" + general +
                    "[CalmnestProtocol]\nKEEP_ALIVE_SEC=120\nCASH_LIFE_TIME_MS=500\n"
                    "PERIODICAL_REQUEST_INTERVAL_MS=600000\nTIMER_CASH_WAITING=200\n"
                    "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
                    "MAX_REGS_FOR_REQ=700\n"
                    "[SelfCheck]\nHTTP_PORT=" +
                    std::to_string(FreeLoopbackPort()) +
                    "\n[Logger]\nMIN_LOG_LEVEL=TRACE\nMAX_LOG_SIZE_MB=10\n"
                    "[Network]\nBIND_ADDRESS=127.0.0.1\n"
                    "[RestApi]\nPORT=0\n"
                    "[Database]\nTYPE=SqLite\nNAME=" +
                    kDatabase + "\nPOOL_SIZE=2\nJOURNAL_KEEP_DAYS=90\n");
    fs::create_directory_symlink(CALMNEST_MODULES_DIR, m_dir.Path() / "modules");
    // Only the schema script is put here, not a database. The directory has to exist before the
    // copy, and the corrupt-file test also writes its garbage into it before the first launch.
    fs::create_directories(m_dir.Path() / "database");
    fs::copy_file(fs::path(CALMNEST_SOURCE_DIR) / "database" / "create_db.sql",
                  m_dir.Path() / "database" / "create_db.sql");
  }

  // Covers a test that left early through a failed ASSERT. The exit status is dropped here, so a
  // test that cares about it calls Stop() itself.
  ~HistoryServer() {
    if (m_launcher && m_launcher->Running()) Stop();
  }

  // Starts a run and waits until every gate listens; the log of earlier runs is kept apart.
  bool Launch() {
    // Taken before the process starts, so no line of the new run is cut off. If earlier runs left
    // 5000 bytes, Log() begins at byte 5000; before the first run there is no file and the offset
    // is 0.
    m_log_offset = FullLog().size();
    // The previous run must have ended by now, through Stop() or Kill(), because both runs would
    // want the same ports and the same database file.
    m_launcher = std::make_unique<ChildProcess>(LAUNCHER_PATH, std::vector<std::string>{},
                                                m_dir.Path().string());
    // The line for the client TLS port stands for all the gates. The search goes through Log(),
    // since the same line from an earlier run would otherwise end the wait at once.
    return WaitForLog("Запущен сервер на порту " + std::to_string(m_client_tls_port));
  }

  // SIGINT, and the exit status.
  int Stop() {
    m_launcher->Signal(SIGINT);
    const auto status = m_launcher->Wait(kE2eStopTimeout);
    // A launcher that does not end in time yields -1, so a comparison with 0 fails for a hang as
    // well as for a bad exit.
    return status.value_or(-1);
  }

  // SIGKILL cannot be caught, so the server gets no chance to flush or to mark anyone lost. The
  // wait makes sure the process is gone before the next Launch() takes over its ports and file.
  void Kill() {
    m_launcher->Signal(SIGKILL);
    m_launcher->Wait(kE2eStopTimeout);
  }

  std::string FullLog() const {
    return fs::exists(m_dir.Path() / "logs/log.txt") ? m_dir.Read("logs/log.txt") : "";
  }
  // The log of the current run.
  std::string Log() const {
    const std::string all = FullLog();
    // An offset beyond the end would make substr throw. A log that has become shorter than the
    // offset no longer starts with the earlier runs, so it is returned whole.
    return m_log_offset <= all.size() ? all.substr(m_log_offset) : all;
  }
  bool WaitForLog(const std::string& fragment) const {
    return WaitFor([&] { return Log().find(fragment) != std::string::npos; });
  }
  std::string Stdout() const { return m_launcher ? m_launcher->Stdout() : ""; }
  // What the launcher printed, for a failed exit status (a sanitizer report goes to stderr).
  std::string Report() const {
    return m_launcher ? "--- launcher stdout:\n" + m_launcher->Stdout() + "--- launcher stderr:\n" +
                            m_launcher->Stderr()
                      : "";
  }
  // Waits until this run has admitted `count` devices (a client asking earlier would be refused).
  bool WaitForAdmittedDevices(size_t count) const {
    // Counts admission lines, not distinct devices: one device admitted twice in a run counts as
    // two.
    return WaitFor([&] {
      const std::string log = Log();
      size_t admitted = 0;
      for (size_t at = log.find(kDeviceAdmitted); at != std::string::npos;
           at = log.find(kDeviceAdmitted, at + 1)) {
        ++admitted;
      }
      return admitted >= count;
    });
  }

  template <typename Condition>
  static bool WaitFor(Condition condition, std::chrono::milliseconds timeout = kWait) {
    // The condition is tried at once and then every 50 ms. The timeout is checked only between
    // tries, so a slow condition can run past it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last try after the deadline catches a change that came during the final sleep, and with
    // a zero timeout it is the only try.
    return condition();
  }

  // A query on the database file through a connection of our own, as another reader would.
  DbQueryResult Query(const std::string& sql, const std::vector<DbValue>& parameters = {}) const {
    // The connection is local to the call, so each query sees what is committed at that moment and
    // the test holds no connection across a stop, a kill or a restart.
    sqlite::SqLiteConnection connection;
    DbSettings settings;
    settings.name = (m_dir.Path() / kDatabase).string();
    // A failed open is returned as an error result without rows. Count() turns that into -1, so a
    // polling test simply tries again.
    if (!connection.Connect(settings)) {
      DbQueryResult failed;
      failed.code = 1;
      failed.error = connection.GetLastError();
      return failed;
    }
    return connection.QueryWithParameters(sql, parameters);
  }
  int64_t Count(const std::string& sql) const {
    // Reads the first column of the first row, so it also serves for "SELECT number" and "SELECT
    // max(id)". A failed query, an empty result and a NULL all give -1, which no test expects as a
    // value.
    const DbQueryResult result = Query(sql);
    return result.code == 0 && !result.rows.empty() ? Int(result.rows[0][0]) : -1;
  }

  // The raw bytes of the main file, for an exact comparison. Side files that SQLite may keep next
  // to it are not included.
  std::string DatabaseBytes() const { return m_dir.Read(kDatabase); }
  fs::path DatabasePath() const { return m_dir.Path() / kDatabase; }

  // Both endpoints are the plain ones. The TLS ports serve only the settings and the line that
  // Launch() waits for.
  tools::Endpoint DeviceEndpoint() const {
    return {"127.0.0.1", static_cast<uint16_t>(m_device_port), false, ""};
  }
  tools::Endpoint ClientEndpoint() const {
    return {"127.0.0.1", static_cast<uint16_t>(m_client_port), false, ""};
  }

 private:
  // Members are destroyed in reverse order, so the launcher object goes before the directory it
  // works in. Keep m_dir declared ahead of m_launcher.
  TempDir m_dir;
  uint32_t m_device_port;
  uint32_t m_client_port;
  uint32_t m_device_tls_port;
  uint32_t m_client_tls_port;
  size_t m_log_offset = 0;
  std::unique_ptr<ChildProcess> m_launcher;
};

// The tests address the devices as DeviceIdAt(first, 0) up to DeviceIdAt(first, count - 1). The
// call does not wait for a connection; callers follow it with WaitUntilConnected.
std::unique_ptr<tools::DeviceSimulator> StartDevices(const tools::Endpoint& endpoint,
                                                     const DeviceId& first, size_t count) {
  tools::DeviceSimulatorSettings settings;
  settings.endpoint = endpoint;
  settings.first_id = first;
  settings.devices = count;
  settings.password = *tools::MakePasswordField(kPassword);
  // With reconnecting on, devices cut off by a kill could come back to the next run and disturb
  // the rows a test expects to find disconnected.
  settings.reconnect = false;
  auto devices = std::make_unique<tools::DeviceSimulator>(settings);
  devices->Start();
  return devices;
}

// The device must already be admitted, with this same password. A refusal is reported by EXPECT,
// since ASSERT needs a function returning void, so the caller gets the client object even then.
std::unique_ptr<tools::CalmnestClient> ConnectClient(const tools::Endpoint& endpoint,
                                                     const DeviceId& device,
                                                     const tools::ClientKey& key) {
  tools::ClientSettings settings;
  settings.endpoint = endpoint;
  settings.device = device;
  settings.password = *tools::MakePasswordField(kPassword);
  settings.client_key = key;
  auto client = std::make_unique<tools::CalmnestClient>(settings);
  EXPECT_EQ(client->Connect(kWait).status, AuthStatus::Accepted);
  return client;
}

// The dashboard block of a device that is not connected, built from its database row.
std::string DashboardBlock(const std::vector<DbValue>& row) {
  return "! N" + std::to_string(Int(row[0])) + " ID: [" + std::to_string(Int(row[1])) + ", " +
         std::to_string(Int(row[2])) + "], " + Str(row[3]) +
         "\n  1st con:" + DashboardTime(row[4]) + " - last:" + DashboardTime(row[5]) +
         " - lost:" + DashboardTime(row[6]) + "\n";
}

// The tests pick columns by position, 0 for number up to 7 for connected, so a new column belongs
// at the end. Sorting by number lets row i be compared with number i.
constexpr char kDeviceRows[] =
    "SELECT number, short_high, short_low, ip, first_connect, last_connect, last_lost, "
    "connected, device_id FROM devices ORDER BY number";

TEST(HistoryEndToEnd, AStopAndAStartKeepDevicesClientsAndJournalOnTheDashboardAndInTheDatabase) {
  HistoryServer server;
  ASSERT_TRUE(server.Launch()) << server.Log();
  const DeviceId first = *tools::ParseDeviceId(kFirstDevice);
  auto devices = StartDevices(server.DeviceEndpoint(), first, 3);
  ASSERT_TRUE(devices->WaitUntilConnected(3, kWait)) << server.Log();
  ASSERT_TRUE(server.WaitForAdmittedDevices(3)) << server.Log();
  const tools::ClientKey key_a = tools::RandomClientKey();
  const tools::ClientKey key_b = tools::RandomClientKey();
  auto client_a = ConnectClient(server.ClientEndpoint(), first, key_a);
  auto client_b = ConnectClient(server.ClientEndpoint(), tools::DeviceIdAt(first, 2), key_b);
  ASSERT_EQ(client_a->Read({{100, 2}}, kWait).reply.status, ReplyStatus::Answered);
  // The answers on the sockets do not show that the rows are written yet. Without this wait the
  // journal count taken next could miss events still on their way.
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    return server.Count("SELECT count(*) FROM devices WHERE connected = 1") == 3 &&
           server.Count("SELECT count(*) FROM clients WHERE connected = 1") == 2;
  })) << server.Log();
  const int64_t journal_before = server.Count("SELECT count(*) FROM journal_events");
  // Three device and two client connections plus three and two admissions make 10. It is a lower
  // bound because the journal may hold other kinds of events too.
  EXPECT_GE(journal_before, 3 + 2 + 3 + 2);  // accepted connections and admissions at least
  EXPECT_EQ(server.Count("SELECT count(*) FROM journal_events WHERE kind = 'device_admitted' AND "
                         "device_id = '" +
                         ToHex(first.bytes.data(), first.bytes.size()) + "'"),
            1);
  client_a.reset();
  client_b.reset();
  devices->Stop();
  ASSERT_TRUE(devices->WaitUntilFinished(kWait));
  ASSERT_EQ(server.Stop(), 0) << server.Report();
  // Read between the runs, when no server can change the rows, so it is a fixed base for the
  // comparison after the restart.
  const DbQueryResult before = server.Query(kDeviceRows);
  ASSERT_EQ(before.rows.size(), 3u);

  ASSERT_TRUE(server.Launch()) << server.Log();
  EXPECT_TRUE(server.WaitForLog("History read from the database: 3 devices, 2 clients"))
      << server.Log();
  const DbQueryResult after = server.Query(kDeviceRows);
  ASSERT_EQ(after.rows.size(), 3u);
  for (size_t i = 0; i < after.rows.size(); ++i) {
    const auto& row = after.rows[i];
    EXPECT_EQ(Int(row[0]), static_cast<int64_t>(i));
    EXPECT_EQ(Int(row[7]), 0) << "every device starts as not connected";
    EXPECT_EQ(Str(row[4]), Str(before.rows[i][4])) << "first connect kept";
    EXPECT_FALSE(Str(row[6]).empty()) << "found lost";
    // The hub's copy of the record, as the dashboard draws it, is the database row.
    const std::string block = DashboardBlock(row);
    // The dashboard is redrawn once a second, so the block may appear only after the next redraw.
    EXPECT_TRUE(HistoryServer::WaitFor([&] {
      return server.Stdout().find(block) != std::string::npos;
    })) << block
        << "\n----\n"
        << server.Stdout().substr(server.Stdout().size() > 4000 ? server.Stdout().size() - 4000
                                                                : 0);
  }
  // ConnectClient returns after the server's answer, so client_a was admitted before client_b and
  // ordering by id gives their keys in that order.
  const DbQueryResult keys = server.Query("SELECT client_key FROM clients ORDER BY id");
  ASSERT_EQ(keys.rows.size(), 2u);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(keys.rows[0][0]),
            std::vector<uint8_t>(key_a.begin(), key_a.end()));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(keys.rows[1][0]),
            std::vector<uint8_t>(key_b.begin(), key_b.end()));
  // Not an equality, because the second run may add events of its own.
  EXPECT_GE(server.Count("SELECT count(*) FROM journal_events"), journal_before);

  // A device that returns keeps its number and its first connect, and is connected again.
  const DeviceId back = tools::DeviceIdAt(first, 1);
  const std::string back_hex = ToHex(back.bytes.data(), back.bytes.size());
  const std::string back_row =
      "SELECT number, first_connect, connected FROM devices WHERE device_id = ?1";
  const DbQueryResult back_before = server.Query(back_row, {back_hex});
  ASSERT_EQ(back_before.rows.size(), 1u);
  auto returned = StartDevices(server.DeviceEndpoint(), back, 1);
  ASSERT_TRUE(returned->WaitUntilConnected(1, kWait));
  // The row exists already from the first run, so the wait is for its connected flag to turn 1 and
  // not for the row to appear.
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    const DbQueryResult now = server.Query(back_row, {back_hex});
    return now.rows.size() == 1 && Int(now.rows[0][2]) == 1;
  })) << server.Log();
  const DbQueryResult back_after = server.Query(back_row, {back_hex});
  EXPECT_EQ(Int(back_after.rows[0][0]), Int(back_before.rows[0][0]));
  EXPECT_EQ(Str(back_after.rows[0][1]), Str(back_before.rows[0][1]));
  // Still three rows: the returning device was matched to its old record and not added as a
  // fourth.
  EXPECT_EQ(server.Count("SELECT count(*) FROM devices"), 3);
  // A connected device is drawn as "N1 - ID: [", a disconnected one as "! N1 ID: [", so blocks
  // drawn while it was away cannot match.
  const std::string shown = "N" + std::to_string(Int(back_after.rows[0][0])) + " - ID: [";
  EXPECT_TRUE(
      HistoryServer::WaitFor([&] { return server.Stdout().find(shown) != std::string::npos; }));
  returned->Stop();
  ASSERT_TRUE(returned->WaitUntilFinished(kWait));
  EXPECT_EQ(server.Stop(), 0) << server.Report();
  // The full log is searched here, so the check covers both runs.
  EXPECT_EQ(server.FullLog().find(kHistoryError), std::string::npos) << server.FullLog();
}

TEST(HistoryEndToEnd, AForgottenDeviceLeavesTheDatabaseAndARestartDoesNotBringItBack) {
  HistoryServer server("FORGET_DEVICE_DAYS=1\n");
  ASSERT_TRUE(server.Launch()) << server.Log();
  const DeviceId first = *tools::ParseDeviceId(kFirstDevice);
  const std::string old_hex = ToHex(first.bytes.data(), first.bytes.size());
  // The second device is the control: it must survive the forgetting, and its number is the
  // reference for the one given out later.
  auto devices = StartDevices(server.DeviceEndpoint(), first, 2);
  ASSERT_TRUE(devices->WaitUntilConnected(2, kWait)) << server.Log();
  ASSERT_TRUE(server.WaitForAdmittedDevices(2)) << server.Log();
  auto client = ConnectClient(server.ClientEndpoint(), first, tools::RandomClientKey());
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    return server.Count("SELECT count(*) FROM devices") == 2 &&
           server.Count("SELECT count(*) FROM clients") == 1;
  })) << server.Log();
  client.reset();
  devices->Stop();
  ASSERT_TRUE(devices->WaitUntilFinished(kWait));
  // The history is read when a run starts, so the rows are aged between two runs, where the next
  // start will see them.
  ASSERT_EQ(server.Stop(), 0) << server.Report();

  // The first device was last seen two years ago.
  ASSERT_EQ(server
                .Query("UPDATE devices SET first_connect = '2024-01-01 00:00:00', "
                       "last_connect = '2024-01-01 00:00:00', last_lost = '2024-01-01 00:00:01', "
                       "connected = 0 WHERE device_id = ?1",
                       {old_hex})
                .code,
            0);
  ASSERT_TRUE(server.Launch()) << server.Log();
  // Both devices are still counted here, so the old one is dropped by the running server after the
  // read and not skipped while reading. That is why the next step polls.
  ASSERT_TRUE(server.WaitForLog("History read from the database: 2 devices, 1 clients"))
      << server.Log();
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    return server.Count("SELECT count(*) FROM devices") == 1;
  })) << server.Log();
  EXPECT_EQ(server.Count("SELECT count(*) FROM devices WHERE device_id = '" + old_hex + "'"), 0);
  // The client row belonged to the forgotten device and goes with it.
  EXPECT_EQ(server.Count("SELECT count(*) FROM clients"), 0);
  // What happened to it stays in the journal.
  EXPECT_GE(server.Count("SELECT count(*) FROM journal_events WHERE device_id = '" + old_hex + "'"),
            1);
  ASSERT_EQ(server.Stop(), 0) << server.Report();

  // A third run shows that the removal reached the file and not just the memory of the second run.
  ASSERT_TRUE(server.Launch()) << server.Log();
  EXPECT_TRUE(server.WaitForLog("History read from the database: 1 devices, 0 clients"))
      << server.Log();
  // Back after being forgotten: a new record, with a number not used before.
  auto back = StartDevices(server.DeviceEndpoint(), first, 1);
  ASSERT_TRUE(back->WaitUntilConnected(1, kWait)) << server.Log();
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    return server.Count("SELECT count(*) FROM devices WHERE connected = 1") == 1;
  })) << server.Log();
  const int64_t other =
      server.Count("SELECT number FROM devices WHERE device_id <> '" + old_hex + "'");
  // With the remaining device at number 1, the returning one must get 2; the 0 freed by forgetting
  // is not handed out again.
  EXPECT_EQ(server.Count("SELECT number FROM devices WHERE device_id = '" + old_hex + "'"),
            other + 1);
  // The date written by the UPDATE above serves as a marker: seeing it here would mean the old
  // record had been revived.
  EXPECT_NE(Str(server.Query("SELECT first_connect FROM devices WHERE device_id = ?1", {old_hex})
                    .rows.at(0)
                    .at(0)),
            "2024-01-01 00:00:00");
  back->Stop();
  ASSERT_TRUE(back->WaitUntilFinished(kWait));
  EXPECT_EQ(server.Stop(), 0) << server.Report();
}

TEST(HistoryEndToEnd, AKillLosesNothingThatWasCommitted) {
  HistoryServer server;
  ASSERT_TRUE(server.Launch()) << server.Log();
  const DeviceId first = *tools::ParseDeviceId(kFirstDevice);
  auto devices = StartDevices(server.DeviceEndpoint(), first, 4);
  ASSERT_TRUE(devices->WaitUntilConnected(4, kWait));
  ASSERT_TRUE(server.WaitForAdmittedDevices(4)) << server.Log();
  auto client = ConnectClient(server.ClientEndpoint(), first, tools::RandomClientKey());
  // A separate connection sees only committed rows, so whatever this wait finds has to survive the
  // kill.
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    return server.Count("SELECT count(*) FROM devices WHERE connected = 1") == 4 &&
           server.Count("SELECT count(*) FROM clients") == 1;
  })) << server.Log();
  const int64_t last_id = server.Count("SELECT max(id) FROM journal_events");
  // The upper bound on id leaves out events written between this point and the kill, and those of
  // the next run. With last_id 12, rows from 13 on do not count.
  const std::string committed =
      "SELECT count(*) FROM journal_events WHERE id <= " + std::to_string(last_id);
  const int64_t committed_before = server.Count(committed);
  // The kill comes before the devices and the client go away, so this run cannot record their
  // loss.
  server.Kill();
  client.reset();
  devices->Stop();
  ASSERT_TRUE(devices->WaitUntilFinished(kWait));

  ASSERT_TRUE(server.Launch()) << server.Log();
  EXPECT_TRUE(server.WaitForLog("History read from the database: 4 devices, 1 clients"))
      << server.Log();
  EXPECT_EQ(server.Count(committed), committed_before);
  // The killed run left these rows with connected = 1, so the cleared flag and the loss time must
  // come from the new run.
  EXPECT_EQ(server.Count("SELECT count(*) FROM devices WHERE connected = 0 AND last_lost IS NOT "
                         "NULL"),
            4);
  EXPECT_EQ(server.Stop(), 0) << server.Report();
}

// The relay works on without the database, and the file is left exactly as it was.
void ExpectRelayWithoutHistory(HistoryServer& server, const std::string& before) {
  // A failed ASSERT returns only from this helper. Both callers have it as their last step, so
  // nothing runs on after such a failure.
  ASSERT_TRUE(server.Launch()) << server.Log();
  const DeviceId first = *tools::ParseDeviceId(kFirstDevice);
  auto devices = StartDevices(server.DeviceEndpoint(), first, 1);
  ASSERT_TRUE(devices->WaitUntilConnected(1, kWait)) << server.Log();
  ASSERT_TRUE(server.WaitForAdmittedDevices(1)) << server.Log();
  auto client = ConnectClient(server.ClientEndpoint(), first, tools::RandomClientKey());
  const tools::ReadReply read = client->Read({{100, 2}}, kWait);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered) << server.Log();
  EXPECT_TRUE(server.WaitForLog(kHistoryError)) << server.Log();
  // One line however often the writer has tried again meanwhile (at most one a minute).
  const std::string log = server.Log();
  size_t lines = 0;
  for (size_t at = log.find(kHistoryError); at != std::string::npos;
       at = log.find(kHistoryError, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  client.reset();
  devices->Stop();
  ASSERT_TRUE(devices->WaitUntilFinished(kWait));
  EXPECT_EQ(server.Stop(), 0) << server.Report();
  // Compared after the stop, so anything the server tried to write while shutting down is covered
  // as well.
  EXPECT_EQ(server.DatabaseBytes(), before) << "the database file was changed";
}

TEST(HistoryEndToEnd, ACorruptDatabaseFileLeavesTheRelayWorkingWithErrorLines) {
  HistoryServer server;
  // An SQLite file starts with a fixed header string, which this text lacks, so SQLite refuses it
  // as not a database. The file is written and closed before the launch, so the server finds it
  // where it would keep its own.
  std::string garbage;
  for (int i = 0; i < 200; ++i)
    garbage += "this is not an SQLite database, line " + std::to_string(i) + "\n";
  { std::ofstream(server.DatabasePath().string(), std::ios::binary) << garbage; }
  ExpectRelayWithoutHistory(server, garbage);
}

// Sets or clears the immutable flag; as root a permission bit would not stop the server.
bool SetImmutable(const fs::path& path, bool on) {
  // Opening for reading is enough for both ioctls, and it is the only way that works when clearing
  // the flag, since an immutable file cannot be opened for writing.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes the one bit in the flags just read, so the file's other attributes stay as they
    // were.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // False when the file cannot be opened, the file system has no such flags or the process may not
  // change them. The caller skips its test then.
  return ok;
}

TEST(HistoryEndToEnd, AReadOnlyDatabaseFileLeavesTheRelayWorkingWithErrorLines) {
  HistoryServer server;
  {
    // A database with one device from an earlier run.
    ASSERT_TRUE(server.Launch()) << server.Log();
    auto devices = StartDevices(server.DeviceEndpoint(), *tools::ParseDeviceId(kFirstDevice), 1);
    ASSERT_TRUE(devices->WaitUntilConnected(1, kWait));
    ASSERT_TRUE(server.WaitForAdmittedDevices(1)) << server.Log();
    ASSERT_TRUE(
        HistoryServer::WaitFor([&] { return server.Count("SELECT count(*) FROM devices") == 1; }));
    devices->Stop();
    ASSERT_TRUE(devices->WaitUntilFinished(kWait));
    ASSERT_EQ(server.Stop(), 0) << server.Report();
  }
  const fs::path file = server.DatabasePath();
  const bool root = ::geteuid() == 0;
  if (root) {
    // The skip leaves the test before `restore` exists, which is fine because the flag was not
    // set.
    if (!SetImmutable(file, true)) GTEST_SKIP() << "no immutable flag on this file system";
  } else {
    fs::permissions(file, fs::owner_read | fs::group_read | fs::others_read);
  }
  // Puts the file back on every way out of the test. It is declared after `server` and so
  // destroyed before it, while the directory still exists; an immutable file could not be deleted
  // with that directory.
  struct Restore {
    fs::path file;
    bool root;
    ~Restore() {
      // The flag goes first, because the permissions of an immutable file cannot be changed.
      if (root) SetImmutable(file, false);
      fs::permissions(file, fs::owner_read | fs::owner_write);
    }
  } restore{file, root};
  ExpectRelayWithoutHistory(server, server.DatabaseBytes());
}

TEST(HistoryEndToEnd, HostileIdentifiersAndKeysGoThroughBoundParametersUnchanged) {
  HistoryServer server;
  ASSERT_TRUE(server.Launch()) << server.Log();
  // Fills the device id exactly. Pasted into a statement, it would close the quoted text and start
  // a statement of its own.
  const std::string id_text = "';DROP TABLE x--";  // 16 bytes
  DeviceId device;
  std::copy(id_text.begin(), id_text.end(), device.bytes.begin());
  tools::ClientKey key{};
  // The explicit length of 13 is needed because the text holds a zero byte after its sixth
  // character, where a plain C string would end. The final "?1" looks like a parameter
  // placeholder, and key{} leaves the bytes after the text zero.
  const std::string key_text = std::string("\"');--\0\x01\xff%_?1", 13);
  std::copy(key_text.begin(), key_text.end(), key.begin());
  auto devices = StartDevices(server.DeviceEndpoint(), device, 1);
  ASSERT_TRUE(devices->WaitUntilConnected(1, kWait)) << server.Log();
  ASSERT_TRUE(server.WaitForAdmittedDevices(1)) << server.Log();
  auto client = ConnectClient(server.ClientEndpoint(), device, key);
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    return server.Count("SELECT count(*) FROM clients") == 1;
  })) << server.Log();
  // The join finds a row only if both tables stored the same device_id. The id is kept as hex text
  // and the key as raw bytes, so the two are compared differently below.
  const DbQueryResult rows = server.Query(
      "SELECT d.device_id, c.client_key FROM devices d JOIN clients c USING (device_id)");
  ASSERT_EQ(rows.rows.size(), 1u) << rows.error;
  EXPECT_EQ(Str(rows.rows[0][0]), ToHex(device.bytes.data(), device.bytes.size()));
  EXPECT_EQ(std::get<std::vector<uint8_t>>(rows.rows[0][1]),
            std::vector<uint8_t>(key.begin(), key.end()));
  // All four tables are still there, so no part of the id or the key was run as SQL.
  EXPECT_EQ(server.Count("SELECT count(*) FROM sqlite_master WHERE name IN ('devices', "
                         "'clients', 'journal_events', 'schema_version')"),
            4);
  client.reset();
  devices->Stop();
  ASSERT_TRUE(devices->WaitUntilFinished(kWait));
  EXPECT_EQ(server.Stop(), 0) << server.Report();
}

// A device that comes back on a new connection before any check noticed the old one gone: its
// row shows the new connection, and the journal the loss of the old one.
TEST(HistoryEndToEnd, ADeviceBackBeforeTheCheckIsRecordedAsLostAndConnectedAgain) {
  // Half of 3600 seconds is far longer than the test, so only the second connection can make the
  // server notice that the first is gone.
  HistoryServer server("", kSlowAuthTimeoutSec);
  ASSERT_TRUE(server.Launch()) << server.Log();
  const DeviceId device = *tools::ParseDeviceId(kFirstDevice);
  const std::string hex = ToHex(device.bytes.data(), device.bytes.size());
  const std::string row_sql =
      "SELECT peer_info, last_connect, last_lost, connected FROM devices WHERE device_id = ?1";
  auto first = StartDevices(server.DeviceEndpoint(), device, 1);
  ASSERT_TRUE(first->WaitUntilConnected(1, kWait)) << server.Log();
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    const DbQueryResult row = server.Query(row_sql, {hex});
    return row.rows.size() == 1 && Int(row.rows[0][3]) == 1;
  })) << server.Log();
  const DbQueryResult before = server.Query(row_sql, {hex});
  const std::string first_peer = Str(before.rows.at(0).at(0));
  const std::string first_connect = Str(before.rows.at(0).at(1));
  ASSERT_FALSE(first_peer.empty());
  EXPECT_TRUE(Str(before.rows.at(0).at(2)).empty());
  first->Stop();
  ASSERT_TRUE(first->WaitUntilFinished(kWait));

  auto again = StartDevices(server.DeviceEndpoint(), device, 1);
  ASSERT_TRUE(again->WaitUntilConnected(1, kWait)) << server.Log();
  // Waits for the peer to change and not for connected = 1, which the row of the old connection
  // already shows.
  EXPECT_TRUE(HistoryServer::WaitFor([&] {
    const DbQueryResult row = server.Query(row_sql, {hex});
    return row.rows.size() == 1 && Str(row.rows[0][0]) != first_peer;
  })) << "the row keeps the old connection\n"
      << server.Log();
  const DbQueryResult row = server.Query(row_sql, {hex});
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(Int(row.rows[0][3]), 1);
  // The old connection was lost when the new one came ("YYYY-MM-DD HH:MM:SS" sorts as text).
  const std::string last_connect = Str(row.rows[0][1]);
  const std::string last_lost = Str(row.rows[0][2]);
  EXPECT_FALSE(last_lost.empty());
  // The times have a resolution of one second, so a loss and a connect within the same second are
  // equal; hence "less or equal" here and in the next check.
  EXPECT_LE(first_connect, last_lost);
  EXPECT_LE(last_lost, last_connect);
  // Exactly one loss and two admissions: the replaced connection is journaled once, and the new
  // one is not taken for a continuation of it.
  EXPECT_EQ(server.Count("SELECT count(*) FROM journal_events WHERE kind = 'device_lost' AND "
                         "device_id = '" +
                         hex + "'"),
            1);
  EXPECT_EQ(server.Count("SELECT count(*) FROM journal_events WHERE kind = 'device_admitted' AND "
                         "device_id = '" +
                         hex + "'"),
            2);
  again->Stop();
  ASSERT_TRUE(again->WaitUntilFinished(kWait));
  EXPECT_EQ(server.Stop(), 0) << server.Report();
}

// A clean stop with a device and a client still connected leaves no row marked connected: both
// are lost at the stop.
TEST(HistoryEndToEnd, ACleanStopMarksEveryConnectedRecordLost) {
  // No periodic check comes due during the test, so the losses found below can only come from the
  // stop itself.
  HistoryServer server("", kSlowAuthTimeoutSec);
  ASSERT_TRUE(server.Launch()) << server.Log();
  const DeviceId device = *tools::ParseDeviceId(kFirstDevice);
  auto devices = StartDevices(server.DeviceEndpoint(), device, 1);
  ASSERT_TRUE(devices->WaitUntilConnected(1, kWait)) << server.Log();
  ASSERT_TRUE(server.WaitForAdmittedDevices(1)) << server.Log();
  auto client = ConnectClient(server.ClientEndpoint(), device, tools::RandomClientKey());
  ASSERT_TRUE(HistoryServer::WaitFor([&] {
    return server.Count("SELECT count(*) FROM devices WHERE connected = 1") == 1 &&
           server.Count("SELECT count(*) FROM clients WHERE connected = 1") == 1;
  })) << server.Log();

  // The client and the device are still connected at this point. Ending them first would remove
  // the very case under test, so they are closed after the checks.
  ASSERT_EQ(server.Stop(), 0) << server.Report();
  EXPECT_EQ(server.Count("SELECT count(*) FROM devices WHERE connected = 1"), 0);
  EXPECT_EQ(server.Count("SELECT count(*) FROM clients WHERE connected = 1"), 0);
  EXPECT_EQ(server.Count("SELECT count(*) FROM devices WHERE last_lost IS NOT NULL"), 1);
  EXPECT_EQ(server.Count("SELECT count(*) FROM clients WHERE last_lost IS NOT NULL"), 1);
  // One device was connected, so one loss is expected; a second line would mean the stop recorded
  // it twice.
  EXPECT_EQ(server.Count("SELECT count(*) FROM journal_events WHERE kind = 'device_lost'"), 1);
  client.reset();
  devices->Stop();
  ASSERT_TRUE(devices->WaitUntilFinished(kWait));
}

}  // namespace
}  // namespace calm_nest::test
