#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "calm_nest/i_connection_hub.h"
#include "calm_nest/object.h"
#include "calm_nest/object_ids.h"
#include "gui_settings.h"
#include "hub_snapshot.h"

namespace calm_nest::console_view {

inline constexpr std::string_view kConsoleViewId = object_ids::kConsoleView;

// Clears the terminal and puts the cursor home before every frame.
inline constexpr std::string_view kAnsiClearScreen = "\x1b[H\x1b[2J";

// The console dashboard. On its own timer it clears the console and redraws, from copies the hub
// hands out: the hub's connection journal, two lines per known device, and three small tables of
// totals and times. It only reads; it takes no keyboard input.
//
// Ownership: the core owns the view and gives it the hub, which the view holds until Stop. The
// refresh timer's task holds the view weakly, so a pending tick never keeps it alive, and Stop and
// the destructor kill the timer. The core's KillTimer does not wait for a tick already running;
// such a tick finishes on its own strong reference and may be the one that destroys the view.
//
// The dashboard is drawn only when standard output is a terminal, unless the settings ask for it
// anyway: under a service manager or with redirected output the screens would only fill the
// journal. The view prints nothing at all while it does not draw, its opening lines included.
//
// Threads: SetConnectionHub, Start and Stop come from the core's main thread; Refresh runs on the
// timer pool, one tick at a time. m_mutex guards m_hub and m_timer_id. The drawing state (the
// counts, the device numbers, the client times and m_history) belongs to RenderScreen, which only
// Refresh calls while a timer runs. No lock is held while calling the hub or the core.
class Gui : public BaseObject, public IGui, public std::enable_shared_from_this<Gui> {
 public:
  Gui();
  // `output_is_terminal` answers whether standard output is a terminal; asked by Start.
  explicit Gui(std::function<bool()> output_is_terminal);
  ~Gui() override;

  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // The settings its factory read at the start; before Start, on the core's main thread.
  void Configure(GuiSettingsResult settings) { m_settings = std::move(settings); }
  void SetConnectionHub(std::shared_ptr<IObject> hub) override;
  // Takes the refresh period and starts the timer; always true.
  bool Start() override;
  // Kills the refresh timer and lets the hub go.
  void Stop() override;
  std::string TimeToString(std::tm time) override;
  // True from a Start that started the refresh timer until Stop.
  bool IsDrawing() override;

  // One frame as text, everything after the clear-screen. Updates the totals that carry over from
  // one frame to the next (the three device numbers and the two client times). Devices are listed
  // by their number, the order in which the hub first admitted them.
  std::string RenderScreen(const HubSnapshot& snapshot);

  // "%d/%m/%y %H:%M:%S" of a local calendar time; "-" for a time that is not set (a day of the
  // month outside 1..31, the start of the epoch) or cannot be converted.
  static std::string FormatTime(const std::tm& time);

 private:
  void Refresh();
  void KillRefreshTimer();
  static std::string DeviceLines(const DeviceId& device_id, const DeviceRecord& record,
                                 const HubSnapshot& snapshot);
  void CountTotals(const HubSnapshot& snapshot, std::time_t& earliest_first_connect,
                   std::time_t& latest_connect, std::time_t& latest_lost);

  std::function<bool()> m_output_is_terminal;
  GuiSettingsResult m_settings;  // written by Configure before Start
  uint32_t m_update_period = 0;  // seconds; touched by Start only
  int32_t m_devices_count = 0;
  int32_t m_clients_count = 0;
  std::time_t m_last_client_connect = 0;
  std::time_t m_last_client_lost = 0;
  int32_t m_first_device_number = -1;
  int32_t m_last_connected_device_number = -1;
  int32_t m_last_lost_device_number = -1;
  std::shared_ptr<IConnectionHub> m_hub;  // guarded by m_mutex
  IConnectionHub::History m_history;      // as fetched by the last refresh
  std::mutex m_mutex;
  uint64_t m_timer_id = 0;    // guarded by m_mutex; 0 while no timer runs
  bool m_introduced = false;  // the console lines that open the dashboard were printed; Start only
};

}  // namespace calm_nest::console_view
