#include "gui.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "calm_nest/console_output.h"
#include "calm_nest/escaped_text.h"
#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "gui_settings.h"
#include "text_table.h"

namespace calm_nest::console_view {

namespace {

constexpr uint64_t kMillisecondsPerSecond = 1000;
constexpr const char* kTimeFormat = "%d/%m/%y %H:%M:%S";
constexpr size_t kTimeTextSize = 30;  // the format's longest text is 29 bytes
constexpr const char* kNotSet = "-";
constexpr const char* kVersionTag = "v0.6";
constexpr const char* kBuildTag = "_w";
constexpr double kTenthsPerUnit = 10.0;  // the HTTP request rate comes in tenths per second

// A failed conversion gives an all-zero time. Its day of the month is 0, which FormatTime shows as
// "-". The two platform functions take their arguments in opposite order.
std::tm LocalTime(std::time_t value) {
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &value) != 0) return std::tm{};
#else
  if (localtime_r(&value, &local) == nullptr) return std::tm{};
#endif
  return local;
}

// The calendar time of a record's local time; converts a copy, as mktime normalises its argument.
std::time_t CalendarTime(const std::tm& local) {
  std::tm copy = local;
  return std::mktime(&copy);
}

// A table value that begins with "-" stands for "not set" and is shown as just that.
std::string ShownValue(std::string text) {
  // An unset time joined to a device number reads "- N-1", and this cuts it down to "-".
  if (!text.empty() && text.front() == '-') return kNotSet;
  return text;
}

void ClearConsole() {
#ifdef _WIN32
  std::system("cls");
#else
  PrintToStandardOutput(kAnsiClearScreen);
#endif
}

// History records in the order of their numbers, so that the list keeps its order from one frame
// to the next whatever the hash table does.
using Entry = IConnectionHub::History::value_type;
// The pointers refer into `history`, which must outlive the result and stay unchanged while it is
// used.
std::vector<const Entry*> ByNumber(const IConnectionHub::History& history) {
  std::vector<const Entry*> entries;
  entries.reserve(history.size());
  for (const auto& entry : history) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
    // std::sort does not keep equal elements in place, so records with the same number are ordered
    // by their id bytes.
    if (a->second.number != b->second.number) return a->second.number < b->second.number;
    return a->first.bytes < b->first.bytes;
  });
  return entries;
}

// The input is in tenths, so 15 becomes "1.50". The largest 64-bit value needs 19 digits before
// the point and fits the buffer easily.
std::string RequestRateText(uint64_t tenths_per_second) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.2f",
                static_cast<double>(tenths_per_second) / kTenthsPerUnit);
  return text;
}

}  // namespace

// The check is only stored here and runs when Start calls it. isatty returns 1 for a terminal and
// 0 otherwise.
Gui::Gui() : Gui([] { return ::isatty(STDOUT_FILENO) == 1; }) {}

Gui::Gui(std::function<bool()> output_is_terminal)
    : m_output_is_terminal(std::move(output_is_terminal)) {}

// KillRefreshTimer catches standard exceptions itself, which matters because one leaving a
// destructor would end the program.
Gui::~Gui() { KillRefreshTimer(); }

void Gui::SetConnectionHub(std::shared_ptr<IObject> hub) {
  // An object of another type casts to null, which leaves the view without a hub.
  std::shared_ptr<IConnectionHub> connection_hub = std::dynamic_pointer_cast<IConnectionHub>(hub);
  std::lock_guard lock(m_mutex);
  // The old hub moves into the local pointer, which is destroyed after the lock, so a hub released
  // here is not destroyed under the mutex.
  m_hub.swap(connection_hub);
}

bool Gui::Start() {
  m_update_period = kDefaultUpdatePeriodSec;
  const GuiSettingsResult& settings = m_settings;
  if (settings.error) CALM_LOG(kLogError, *settings.error);
  m_update_period = settings.update_period_sec;

  bool has_hub = false;
  {
    std::lock_guard lock(m_mutex);
    has_hub = m_hub != nullptr;
  }
  if (!has_hub) {
    CALM_LOG(kLogError, "Не задан объект ConnectionHub: панель не выводится, пока его нет");
  }

  KillRefreshTimer();
  if (m_update_period == 0) return true;
  if (!settings.without_terminal && !m_output_is_terminal()) {
    CALM_LOG(kLogInfo,
             "Стандартный вывод не является терминалом: панель не выводится "
             "(General.GUI_WITHOUT_TERMINAL = 1 включает её)");
    return true;
  }
  // 64-bit, so that a long period cannot wrap round to a short one.
  const uint64_t period_ms = uint64_t{m_update_period} * kMillisecondsPerSecond;
  if (!m_introduced) {
    m_introduced = true;
    PrintToStandardOutput(
        "gui_init\n"
        "^^^PUSH ANY KEY TO ADD SWITCH MODE AND DELETE UPPER LOGS^^^\n");
  }
  std::weak_ptr<Gui> weak = weak_from_this();
  try {
    const uint64_t timer_id = GlobalTimer::StartTimer(period_ms, [weak] {
      if (auto self = weak.lock()) self->Refresh();
    });
    std::lock_guard lock(m_mutex);
    m_timer_id = timer_id;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось запустить таймер gui: ") + error.what());
  }
  return true;
}

void Gui::Stop() {
  // The timer goes first so that no new ticks are scheduled. A tick already running may hold its
  // own copy of the hub and use it to the end.
  KillRefreshTimer();
  std::shared_ptr<IConnectionHub> hub;
  {
    std::lock_guard lock(m_mutex);
    hub.swap(m_hub);
  }
}

std::string Gui::TimeToString(std::tm time) { return FormatTime(time); }

bool Gui::IsDrawing() {
  std::lock_guard lock(m_mutex);
  return m_timer_id != 0;
}

std::string Gui::FormatTime(const std::tm& time) {
  if (time.tm_mday < 1 || time.tm_mday > 31) return kNotSet;
  const std::time_t value = CalendarTime(time);
  // mktime reports failure as -1, and 0 is the start of the epoch, which the totals use for
  // "nothing seen yet".
  if (value == 0 || value == static_cast<std::time_t>(-1)) return kNotSet;
  char text[kTimeTextSize];
  // Formats the fields as they were given, since only a copy was normalised above. A result of 0
  // means the text did not fit.
  const size_t size = std::strftime(text, sizeof(text), kTimeFormat, &time);
  if (size == 0) return kNotSet;
  return std::string(text, size);
}

void Gui::KillRefreshTimer() {
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(m_mutex);
    // Taking the id and leaving 0 is one step under the lock, so two callers cannot both kill the
    // same timer.
    std::swap(timer_id, m_timer_id);
  }
  if (timer_id == 0) return;
  try {
    GlobalTimer::KillTimer(timer_id);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось остановить таймер gui: ") + error.what());
  }
}

void Gui::Refresh() {
  try {
    std::shared_ptr<IConnectionHub> hub;
    {
      std::lock_guard lock(m_mutex);
      hub = m_hub;
    }
    if (!hub) return;
    HubSnapshot snapshot = TakeHubSnapshot(*hub, std::time(nullptr));
    const std::string screen = RenderScreen(snapshot);
    m_history = std::move(snapshot.history);
    ClearConsole();
    PrintToStandardOutput(screen);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось обновить панель: ") + error.what());
  }
}

std::string Gui::DeviceLines(const DeviceId& device_id, const DeviceRecord& record,
                             const HubSnapshot& snapshot) {
  // The address may have come from outside (a cluster peer's header): escaped, it can neither
  // break the line nor drive the operator's terminal.
  const std::string label = "ID: [" + std::to_string(record.short_high) + ", " +
                            std::to_string(record.short_low) + "], " + EscapedText(record.ip);
  const std::string number = "N" + std::to_string(record.number);
  std::string lines;
  if (record.connected) {
    int connected_clients = 0;
    for (const auto& [key, client] : record.clients) connected_clients += client.connected ? 1 : 0;
    DeviceFigures figures{0, std::string(kNoRates)};
    if (const auto it = snapshot.figures.find(device_id); it != snapshot.figures.end()) {
      figures = it->second;
    }
    lines = number + " - " + label + " - CNs:" + std::to_string(connected_clients) +
            " - MQTT_Regs:" + std::to_string(figures.mqtt_registers) +
            " - MB(reqs;regs)/s:" + EscapedText(figures.request_rates) + "\n";
  } else {
    lines = "! " + number + " " + label + "\n";
  }
  lines += "  1st con:" + FormatTime(record.first_connect) +
           " - last:" + FormatTime(record.last_connect) +
           " - lost:" + FormatTime(record.last_lost) + "\n";
  return lines;
}

void Gui::CountTotals(const HubSnapshot& snapshot, std::time_t& earliest_first_connect,
                      std::time_t& latest_connect, std::time_t& latest_lost) {
  // The two counts start afresh each frame. The device numbers and client times are not reset, so
  // they keep their last value when no record beats it.
  m_devices_count = 0;
  m_clients_count = 0;
  earliest_first_connect = snapshot.now;
  latest_connect = 0;
  latest_lost = 0;
  for (const auto* entry : ByNumber(snapshot.history)) {
    const DeviceRecord* record = &entry->second;
    const auto number = static_cast<int32_t>(record->number);
    // The comparisons are strict and the records come in ascending number, so of several devices
    // with the same time the lowest number is kept.
    if (const std::time_t first = CalendarTime(record->first_connect);
        first < earliest_first_connect) {
      earliest_first_connect = first;
      m_first_device_number = number;
    }
    if (const std::time_t last = CalendarTime(record->last_connect); last > latest_connect) {
      latest_connect = last;
      m_last_connected_device_number = number;
    }
    if (const std::time_t lost = CalendarTime(record->last_lost); lost > latest_lost) {
      latest_lost = lost;
      m_last_lost_device_number = number;
    }
    if (record->connected) ++m_devices_count;
    for (const auto& [key, client] : record->clients) {
      // Compared with the value kept from earlier frames, so a client that has left the history
      // still counts towards the latest time.
      if (const std::time_t at = CalendarTime(client.connected_at); at > m_last_client_connect) {
        m_last_client_connect = at;
      }
      if (const std::time_t lost = CalendarTime(client.last_lost); lost > m_last_client_lost) {
        m_last_client_lost = lost;
      }
      // Clients of a lost device are left out even if still marked connected: two such clients add
      // 0.
      if (client.connected && record->connected) ++m_clients_count;
    }
  }
}

std::string Gui::RenderScreen(const HubSnapshot& snapshot) {
  // The journal comes escaped from its writer, line ends and all; escaping it here again would
  // change nothing but its line structure.
  std::string screen = snapshot.journal + "\n\n";
  for (const auto* entry : ByNumber(snapshot.history)) {
    screen += DeviceLines(entry->first, entry->second, snapshot);
  }

  std::time_t earliest_first_connect = 0;
  std::time_t latest_connect = 0;
  std::time_t latest_lost = 0;
  // Must come before the tables, which read the members it updates.
  CountTotals(snapshot, earliest_first_connect, latest_connect, latest_lost);

  const TextTable clients({
      {"devices count", std::to_string(m_devices_count)},
      {"clients count", std::to_string(m_clients_count)},
      {"last client connect", ShownValue(FormatTime(LocalTime(m_last_client_connect)))},
      {"last client lost", ShownValue(FormatTime(LocalTime(m_last_client_lost)))},
  });
  // Only the first table prints an opening separator. The next ones begin under the closing line
  // of the table above.
  screen += clients.Separator() + clients.TitleRow() + clients.ValueRow() + clients.Separator();

  // A time of 0 formats as "-", so a frame without any connection shows "-" and not a made-up
  // device number.
  const auto device_value = [](std::time_t when, int32_t number) {
    return ShownValue(FormatTime(LocalTime(when)) + " N" + std::to_string(number));
  };
  // With no devices the earliest time is still the snapshot's own time, which would look like a
  // real connection, hence the explicit "-".
  const TextTable devices({
      {"first device connect", snapshot.history.empty()
                                   ? std::string(kNotSet)
                                   : device_value(earliest_first_connect, m_first_device_number)},
      {"last device connect", device_value(latest_connect, m_last_connected_device_number)},
      {"last device lost", device_value(latest_lost, m_last_lost_device_number)},
  });
  screen += devices.TitleRow() + devices.ValueRow() + devices.Separator();

  // The status is derived from the two counters: 3 connects and 2 losses mean connected, 3 and 3
  // mean disconnected.
  const MqttStatus& mqtt = snapshot.mqtt_status;
  const TextTable outside({
      {"last MQTT connect", FormatTime(LocalTime(static_cast<std::time_t>(mqtt.last_connect)))},
      {"last MQTT lost", FormatTime(LocalTime(static_cast<std::time_t>(mqtt.last_loss)))},
      {"MQTT Status", mqtt.connects > mqtt.losses ? "connected" : "disconnected"},
      {"HTTP reqs/s", RequestRateText(snapshot.http_request_rate)},
  });
  screen += outside.TitleRow() + outside.ValueRow() + outside.OpenSeparator() + kVersionTag +
            kBuildTag + "\n";
  return screen;
}

}  // namespace calm_nest::console_view
