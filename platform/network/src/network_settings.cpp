/*
 * Reads the network section of the settings file and turns it into checked values, falling back to
 * a default for each key that cannot be used. ReadNetworkSettings does the parsing through
 * SectionReader, then PlanConnectionBudgets divides the connections the process has descriptors
 * for among the listener roles. The plan needs the overall maximum and all given budgets, so it
 * runs after the keys are read, and unreadable optional keys are reported only after it.
 * LoadNetworkSettings adds the real file and process limit and logs the outcome; LimitsFor later
 * picks one role's limits from the result.
 */
#include "network_settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <exception>
#include <optional>

#include "calm_nest/log.h"
#include "calm_nest/parse_number.h"

namespace calm_nest::network {

namespace {

// A positive decimal number no larger than `max`, or nothing.
template <typename T>
std::optional<T> ParsePositive(std::string_view text, T max) {
  const std::optional<T> value = ParseDecimal<T>(TrimSettingBlanks(text));
  // Zero is refused like a malformed number, which leaves 0 free to mean "not given" in the budget
  // plan.
  if (!value || *value == 0 || *value > max) return std::nullopt;
  return value;
}

// "10.0.0.0/8, 127.0.0.1": false when some entry is no network (the others are kept).
bool ParseNetworkList(std::string_view text, std::vector<AllowedNetwork>& out) {
  bool all = true;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = TrimSettingBlanks(text.substr(0, comma));
    if (!item.empty()) {
      if (const auto network = ParseNetwork(item)) {
        out.push_back(*network);
      } else {
        all = false;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return all;
}

// Reads keys of the one section into fields that already hold their defaults, so a failed read
// leaves the default standing. A null tree, used when the file could not be read, makes every key
// count as absent.
class SectionReader {
 public:
  SectionReader(const boost::property_tree::ptree* tree, LoadedNetworkSettings& out)
      : m_tree(tree), m_out(out) {}

  // Absent, malformed, zero and too large are treated alike: the field keeps its value, and that
  // value is reported as the default in force.
  template <typename T>
  void Number(const char* key, T& field, T max) {
    const std::optional<std::string> text = Raw(key);
    std::optional<T> value;
    if (text) value = ParsePositive<T>(*text, max);
    if (value) {
      field = *value;
    } else {
      m_out.defaults_in_force.push_back(std::string(key) + "=" + std::to_string(field));
    }
  }

  // A key whose absence is no fault: its value is chosen. Present and unreadable, it is named
  // among the defaults in force once the chosen value is known (see Unreadable).
  template <typename T>
  void Optional(const char* key, T& field, T max) {
    const std::optional<std::string> text = Raw(key);
    if (!text) return;
    const std::optional<T> value = ParsePositive<T>(*text, max);
    if (value) {
      field = *value;
    } else {
      // Only the key is noted, since a budget's final value does not exist until the plan is made.
      // A key present with an empty value also lands here.
      m_unreadable.push_back(key);
    }
  }

  bool Unreadable(const char* key) const {
    return std::find(m_unreadable.begin(), m_unreadable.end(), std::string(key)) !=
           m_unreadable.end();
  }

  // A list of networks, empty when absent; one unreadable entry names the key among the defaults
  // in force with what was kept, so that a balancer left out is seen at once.
  void Networks(const char* key, std::vector<AllowedNetwork>& field) {
    const std::optional<std::string> text = Raw(key);
    // ParseNetworkList appends the readable entries to the field even when it returns false, so
    // the count reported below is of those kept.
    if (!text || ParseNetworkList(*text, field)) return;
    m_out.defaults_in_force.push_back(std::string(key) + "=(" + std::to_string(field.size()) +
                                      " networks read; the unreadable left out)");
  }

  void Text(const char* key, std::string& field) {
    const std::optional<std::string> text = Raw(key);
    // A value of blanks only counts as missing, so it cannot replace the default with an empty
    // string.
    if (text && !TrimSettingBlanks(*text).empty()) {
      field = std::string(TrimSettingBlanks(*text));
    } else {
      m_out.defaults_in_force.push_back(std::string(key) + "=" + field);
    }
  }

 private:
  std::optional<std::string> Raw(const char* key) const {
    if (m_tree == nullptr) return std::nullopt;
    // The dot is the property tree's path separator, so this looks up the key inside the section.
    const std::string path = std::string(kSettingsSection) + "." + key;
    const auto value = m_tree->get_optional<std::string>(path);
    if (!value) return std::nullopt;
    return *value;
  }

  const boost::property_tree::ptree* m_tree;
  LoadedNetworkSettings& m_out;
  std::vector<std::string> m_unreadable;
};

// Indexed by the numeric value of ListenerRole, as are kBudgetShares and the plan's arrays, so the
// order here must follow the enum.
constexpr std::array<const char*, kBudgetedListenerRoles> kBudgetKeys = {
    "MAX_DEVICE_CONNECTIONS",     "MAX_CLIENT_CONNECTIONS", "MAX_DEVICE_TLS_CONNECTIONS",
    "MAX_CLIENT_TLS_CONNECTIONS", "MAX_MODBUS_CONNECTIONS", "MAX_REST_CONNECTIONS",
    "MAX_SELF_CHECK_CONNECTIONS"};
constexpr const char* kUnauthenticatedPerSourceKey = "MAX_UNAUTHENTICATED_PER_SOURCE";
constexpr const char* kHttpPerSourceKey = "MAX_HTTP_CONNECTIONS_PER_SOURCE";
constexpr const char* kProxyFromKey = "PROXY_PROTOCOL_FROM";
constexpr const char* kProxyTimeoutKey = "PROXY_HEADER_TIMEOUT_MS";


bool IsHttpRole(ListenerRole role) {
  return role == ListenerRole::kRest || role == ListenerRole::kSelfCheck;
}

// Builds the log line for the plan. Roles whose budget was computed, not given in the file, are
// listed again after "chosen:", or "none" stands there when every budget was given.
std::string PlanText(const LoadedNetworkSettings& loaded) {
  const ConnectionBudgetPlan& plan = loaded.plan;
  std::string text = "[" + std::string(kSettingsSection) + "] file limit " +
                     (loaded.file_limit == kNoFileLimit ? std::string("unlimited")
                                                        : std::to_string(loaded.file_limit)) +
                     ": at most " + std::to_string(plan.overall) + " connections; budgets";
  std::string chosen;
  for (size_t i = 0; i < kBudgetedListenerRoles; ++i) {
    const char* name = ListenerRoleName(static_cast<ListenerRole>(i));
    text += std::string(" ") + name + "=" + std::to_string(plan.budgets[i]);
    if (plan.chosen[i]) chosen += std::string(chosen.empty() ? "" : " ") + name;
  }
  text += " (chosen: " + (chosen.empty() ? std::string("none") : chosen) + ")";
  text += "; per source before authentication " +
          std::to_string(loaded.settings.max_unauthenticated_per_source) + ", HTTP per source " +
          std::to_string(loaded.settings.max_http_per_source);
  return text;
}

}  // namespace

// Roles outside this list, the HTTP ones among them, never get a proxy policy from
// Listener::Start, even when PROXY_PROTOCOL_FROM names networks.
bool TakesProxyHeaders(ListenerRole role) {
  switch (role) {
    case ListenerRole::kDevice:
    case ListenerRole::kClient:
    case ListenerRole::kDeviceTls:
    case ListenerRole::kClientTls:
    case ListenerRole::kModbus:
      return true;
    default:
      return false;
  }
}

// Null for a role without a budget of its own, so callers must check before using the text.
const char* ListenerBudgetKey(ListenerRole role) {
  const auto index = static_cast<size_t>(role);
  return index < kBudgetedListenerRoles ? kBudgetKeys[index] : nullptr;
}

ListenerLimits LimitsFor(const NetworkSettings& settings, ListenerRole role) {
  const auto index = static_cast<size_t>(role);
  // A role outside the budgeted ones is held only to the overall maximum and gets 0 as its
  // per-source limit.
  if (index >= kBudgetedListenerRoles) return {settings.max_connections, 0};
  const uint32_t budget = settings.listener_budgets[index];
  return {
      budget != 0 ? budget : settings.max_connections,
      IsHttpRole(role) ? settings.max_http_per_source : settings.max_unauthenticated_per_source};
}

uint64_t UsableDescriptors(uint64_t file_limit) {
  if (file_limit == kNoFileLimit) return kNoFileLimit;
  // The reserve is capped at half the limit, so the subtraction cannot wrap and a small limit
  // still leaves room for connections: with a limit of 100 and a reserve above 50, 50 remain.
  return file_limit - std::min(kReservedDescriptors, file_limit / 2);
}

// Given budgets are kept as they are, and the roles with 0 share what is left in proportion to
// kBudgetShares. With 1000 overall and 400 given, 600 are left; a role with 2 of 10 open shares
// gets 120.
ConnectionBudgetPlan PlanConnectionBudgets(
    uint32_t max_connections, const std::array<uint32_t, kBudgetedListenerRoles>& given,
    uint64_t file_limit) {
  ConnectionBudgetPlan plan;
  plan.overall =
      static_cast<uint32_t>(std::min<uint64_t>(max_connections, UsableDescriptors(file_limit)));
  uint64_t given_sum = 0;
  uint64_t shares = 0;
  for (size_t i = 0; i < kBudgetedListenerRoles; ++i) {
    plan.chosen[i] = given[i] == 0;
    if (plan.chosen[i]) {
      shares += kBudgetShares[i];
    } else {
      given_sum += given[i];
    }
  }
  // Given budgets may add up to more than the overall maximum; the inner min then makes this 0
  // instead of letting the unsigned subtraction wrap.
  const uint64_t left = plan.overall - std::min<uint64_t>(plan.overall, given_sum);
  for (size_t i = 0; i < kBudgetedListenerRoles; ++i) {
    plan.budgets[i] =
        plan.chosen[i]
            ? static_cast<uint32_t>(std::max<uint64_t>(1, left * kBudgetShares[i] / shares))
            : given[i];
    plan.sum += plan.budgets[i];
  }
  return plan;
}

// Uses the soft limit, the one the kernel enforces on this process. A failed query is treated as
// no limit, so only MAX_CONNECTIONS then bounds the plan.
uint64_t ProcessFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kNoFileLimit;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

LoadedNetworkSettings ReadNetworkSettings(const std::string& path, uint64_t file_limit) {
  LoadedNetworkSettings result;
  result.file_limit = file_limit;
  boost::property_tree::ptree tree;
  const boost::property_tree::ptree* source = nullptr;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
    // Set only after the whole file has been parsed, so a tree left half filled by an exception is
    // not read. The message is kept for the log, and reading goes on with defaults.
    source = &tree;
  } catch (const std::exception& error) {
    result.problem = error.what();
  }
  SectionReader reader(source, result);
  NetworkSettings& s = result.settings;
  reader.Number<uint32_t>("IO_THREADS", s.io_threads, kMaxIoThreads);
  reader.Text("BIND_ADDRESS", s.bind_address);
  reader.Number<uint32_t>("MAX_CONNECTIONS", s.max_connections, UINT32_MAX);
  reader.Number<uint64_t>("MAX_UNREAD_BYTES", s.max_unread_bytes, UINT64_MAX);
  reader.Number<uint64_t>("MAX_UNSENT_BYTES", s.max_unsent_bytes, UINT64_MAX);
  reader.Number<uint32_t>("TLS_HANDSHAKE_TIMEOUT_MS", s.tls_handshake_timeout_ms, UINT32_MAX);
  reader.Text("TLS_CERT_FILE", s.tls_cert_file);
  reader.Text("TLS_KEY_FILE", s.tls_key_file);
  reader.Number<uint64_t>("HTTP_MAX_BODY_BYTES", s.http_max_body_bytes, UINT64_MAX);
  reader.Number<uint32_t>("HTTP_IDLE_TIMEOUT_MS", s.http_idle_timeout_ms, UINT32_MAX);
  // Starts as all zeros, so an absent or unreadable budget key is a role for the plan to choose.
  std::array<uint32_t, kBudgetedListenerRoles> given{};
  for (size_t i = 0; i < kBudgetedListenerRoles; ++i) {
    reader.Optional<uint32_t>(kBudgetKeys[i], given[i], UINT32_MAX);
  }
  reader.Optional<uint32_t>(kUnauthenticatedPerSourceKey, s.max_unauthenticated_per_source,
                            UINT32_MAX);
  reader.Optional<uint32_t>(kHttpPerSourceKey, s.max_http_per_source, UINT32_MAX);
  reader.Networks(kProxyFromKey, s.proxy_protocol_from);
  reader.Optional<uint32_t>(kProxyTimeoutKey, s.proxy_header_timeout_ms, UINT32_MAX);
  result.plan = PlanConnectionBudgets(s.max_connections, given, file_limit);
  // From here on the maximum is the one the descriptors allow: 5000 configured with 1000 usable
  // descriptors becomes 1000.
  s.max_connections = result.plan.overall;
  s.listener_budgets = result.plan.budgets;
  // The plan has run, so the value reported for an unreadable budget key is the computed one that
  // will be used.
  for (size_t i = 0; i < kBudgetedListenerRoles; ++i) {
    if (reader.Unreadable(kBudgetKeys[i])) {
      result.defaults_in_force.push_back(std::string(kBudgetKeys[i]) + "=" +
                                         std::to_string(s.listener_budgets[i]));
    }
  }
  if (reader.Unreadable(kUnauthenticatedPerSourceKey)) {
    result.defaults_in_force.push_back(std::string(kUnauthenticatedPerSourceKey) + "=" +
                                       std::to_string(s.max_unauthenticated_per_source));
  }
  if (reader.Unreadable(kHttpPerSourceKey)) {
    result.defaults_in_force.push_back(std::string(kHttpPerSourceKey) + "=" +
                                       std::to_string(s.max_http_per_source));
  }
  if (reader.Unreadable(kProxyTimeoutKey)) {
    result.defaults_in_force.push_back(std::string(kProxyTimeoutKey) + "=" +
                                       std::to_string(s.proxy_header_timeout_ms));
  }
  return result;
}

NetworkSettings LoadNetworkSettings() {
  const LoadedNetworkSettings loaded = ReadNetworkSettings(kSettingsFile, ProcessFileLimit());
  // An unreadable file is reported here too: each key read with Number or Text is then missing and
  // has added an entry to this list.
  if (!loaded.defaults_in_force.empty()) {
    std::string text = "[" + std::string(kSettingsSection) + "] ";
    text +=
        loaded.problem.empty() ? "keys missing or invalid" : "not read (" + loaded.problem + ")";
    text += "; defaults in force:";
    for (const std::string& entry : loaded.defaults_in_force) text += " " + entry;
    CALM_LOG(kLogError, text);
  }
  CALM_LOG(kLogInfo, PlanText(loaded));
  // The sum can exceed the maximum when the given budgets do, or when the minimum of 1 for chosen
  // roles adds to a maximum already used up. Given budgets of 1200 against 1000 overall are kept
  // and only warned about.
  if (loaded.plan.sum > loaded.plan.overall) {
    CALM_LOG(kLogWarning, "[" + std::string(kSettingsSection) +
                              "] the listener budgets add up to " +
                              std::to_string(loaded.plan.sum) + ", more than the " +
                              std::to_string(loaded.plan.overall) +
                              " connections in force: connections crowding one listener can "
                              "still keep peers out of another");
  }
  return loaded.settings;
}

}  // namespace calm_nest::network
