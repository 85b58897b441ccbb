/*
 * Turns lines of semicolon-separated fields into register entries and looks them up by address.
 * ReadRegisterMapFile loads the whole file and hands it to ParseRegisterMap, which cuts it into
 * lines, has ParseLine check and fill one entry per line, and compares that entry with those
 * accepted so far. A refused line becomes an error text and parsing goes on with the next. The
 * entries are sorted at the end, and Find's binary search depends on that order and on ranges not
 * overlapping.
 */
#include "register_map.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "calm_nest/parse_number.h"

namespace calm_nest::rest_api {

namespace {

// The order is the order of the fields in a line, since the values index the split line. kFields
// is their count, so a new field goes before it.
enum Field : size_t { kRange, kName, kUnit, kDeviceClass, kStateClass, kScale, kAccess, kFields };

// The numeric device classes Home Assistant's sensor and number entities share; the date, enum and
// timestamp classes do not describe a register's number.
constexpr std::array<std::string_view, 55> kDeviceClasses = {
    "apparent_power",
    "aqi",
    "area",
    "atmospheric_pressure",
    "battery",
    "blood_glucose_concentration",
    "carbon_dioxide",
    "carbon_monoxide",
    "conductivity",
    "current",
    "data_rate",
    "data_size",
    "distance",
    "duration",
    "energy",
    "energy_distance",
    "energy_storage",
    "frequency",
    "gas",
    "humidity",
    "illuminance",
    "irradiance",
    "moisture",
    "monetary",
    "nitrogen_dioxide",
    "nitrogen_monoxide",
    "nitrous_oxide",
    "ozone",
    "ph",
    "pm1",
    "pm10",
    "pm25",
    "power",
    "power_factor",
    "precipitation",
    "precipitation_intensity",
    "pressure",
    "reactive_energy",
    "reactive_power",
    "signal_strength",
    "sound_pressure",
    "speed",
    "sulphur_dioxide",
    "temperature",
    "volatile_organic_compounds",
    "volatile_organic_compounds_parts",
    "voltage",
    "volume",
    "volume_flow_rate",
    "volume_storage",
    "water",
    "weight",
    "wind_direction",
    "wind_speed",
    "absolute_humidity",
};
constexpr std::array<std::string_view, 3> kStateClasses = {"measurement", "total",
                                                           "total_increasing"};

// The cast keeps UTF-8 text usable: where char is signed, the two bytes of the degree sign would
// be negative and count as below 0x20.
bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

template <size_t N>
bool IsOneOf(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A positive decimal number as written ("0.1", "2", "0.25"), with the decimals it shows.
bool ParseScale(std::string_view text, double& scale, int& precision) {
  if (text.empty() || text.size() > 32) return false;
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  // Without a point, point + 1 would wrap to 0 and the fraction would be the whole text again,
  // giving "2" one decimal instead of none.
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // Keeps out what strtod would also accept, such as signs, exponents, hexadecimal and "inf"; a
  // second point lands in the fraction and fails too. An empty part passes, so ".5" is taken,
  // while the checks below refuse "." and "5.".
  auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(fraction) || (whole.empty() && fraction.empty())) return false;
  if (point != std::string_view::npos && fraction.empty()) return false;
  // strtod needs a terminating NUL, which a view into a longer line does not have.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value)) return false;
  if (value <= 0 || value > kMaxRegisterScale) return false;
  scale = value;
  // Trailing zeros count: "0.10" gives a precision of 2, "0.1" gives 1.
  precision = static_cast<int>(fraction.size());
  return true;
}

// The fields are views into `line`, which must outlive them. A closing ';' adds one more empty
// field, so seven fields followed by ';' count as eight and ParseLine refuses the line.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t end = line.find(';', start);
    fields.push_back(TrimSettingBlanks(line.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// The entry of one line, or the reason it is refused.
std::string ParseLine(std::string_view line, RegisterMapEntry& entry) {
  // An empty return means success. The entry is filled as the checks go, so after a refusal it may
  // be half set and must be thrown away.
  std::vector<std::string_view> fields = SplitFields(line);
  if (fields.size() > kFields) {
    return "more than " + std::to_string(kFields) + " fields separated by ';'";
  }
  // Fills left-out trailing fields with empty views, so each index below kFields is valid.
  fields.resize(kFields);
  const std::string_view range = fields[kRange];
  const size_t dash = range.find('-');
  const auto first = ParseDecimal<uint16_t>(TrimSettingBlanks(range.substr(0, dash)));
  const auto last = dash == std::string_view::npos
                        ? first
                        : ParseDecimal<uint16_t>(TrimSettingBlanks(range.substr(dash + 1)));
  if (!first || !last || *first > *last) {
    return "register \"" + std::string(range) +
           "\" is not an address or a range low-high of 0-65535";
  }
  entry.first = *first;
  entry.last = *last;
  const std::string_view name = fields[kName];
  // size() counts bytes, so a letter outside ASCII uses up more than one of the 64.
  if (name.empty() || name.size() > kMaxRegisterNameLength || HasControlCharacter(name)) {
    return "name must be 1-" + std::to_string(kMaxRegisterNameLength) +
           " characters without control characters";
  }
  entry.name = name;
  const std::string_view unit = fields[kUnit];
  if (unit.size() > kMaxUnitLength || HasControlCharacter(unit)) {
    return "unit \"" + std::string(unit) + "\" is longer than " + std::to_string(kMaxUnitLength) +
           " bytes or holds control characters";
  }
  entry.unit = unit;
  const std::string_view device_class = fields[kDeviceClass];
  if (!device_class.empty() && !IsOneOf(kDeviceClasses, device_class)) {
    return "device_class \"" + std::string(device_class) +
           "\" is not a numeric Home Assistant device class (temperature, power, energy, ...)";
  }
  entry.device_class = device_class;
  // Read before state_class, although it comes later in the line, because that check needs to know
  // whether the entry is writable.
  const std::string_view access = fields[kAccess];
  if (!access.empty() && access != "read" && access != "write") {
    return "access \"" + std::string(access) + "\" is neither read nor write";
  }
  entry.writable = access == "write";
  const std::string_view state_class = fields[kStateClass];
  if (!state_class.empty() && !IsOneOf(kStateClasses, state_class)) {
    return "state_class \"" + std::string(state_class) +
           "\" is not measurement, total or total_increasing";
  }
  if (!state_class.empty() && entry.writable) {
    return "state_class is for read-only registers; a writable one is a number entity";
  }
  entry.state_class = state_class;
  const std::string_view scale = fields[kScale];
  if (!scale.empty() && !ParseScale(scale, entry.scale, entry.precision)) {
    return "scale \"" + std::string(scale) + "\" is not a positive decimal number up to 1000000";
  }
  // Tested even when the scale field is empty; the entry then still has its default of 1 and
  // passes. A scale of 0.0005 is refused for write but accepted for read.
  if (entry.writable && entry.scale < kMinWritableScale) {
    return "scale \"" + std::string(scale) +
           "\" of a writable register is below 0.001, the smallest step Home Assistant takes";
  }
  return {};
}

}  // namespace

// Finds the first entry starting after the address; the one before it is the only candidate. With
// entries 100 and 200-203, address 202 gives the second, while 150 lands on 100 and gives null.
// The pointer is into `entries` and lasts only until that vector changes.
const RegisterMapEntry* RegisterMap::Find(uint16_t address) const {
  const auto after = std::upper_bound(
      entries.begin(), entries.end(), address,
      [](uint16_t value, const RegisterMapEntry& entry) { return value < entry.first; });
  if (after == entries.begin()) return nullptr;
  const RegisterMapEntry& entry = *std::prev(after);
  return address <= entry.last ? &entry : nullptr;
}

RegisterMap ParseRegisterMap(std::string_view text, std::string_view source) {
  RegisterMap map;
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error is the line's
    // place in the text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSettingBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    RegisterMapEntry entry;
    std::string error = ParseLine(line, entry);
    if (error.empty()) {
      const RegisterMapEntry* overlap = nullptr;
      for (const RegisterMapEntry& other : map.entries) {
        // Two inclusive ranges overlap when each starts no later than the other ends: 200-203 and
        // 203-210 share 203. The entries are not sorted yet, so all are compared, and the earlier
        // line keeps its registers.
        if (entry.first <= other.last && other.first <= entry.last) overlap = &other;
      }
      if (overlap != nullptr) {
        error = "registers " + std::to_string(entry.first) + "-" + std::to_string(entry.last) +
                " overlap \"" + overlap->name + "\" of an earlier line";
      }
    }
    if (!error.empty()) {
      map.errors.push_back(std::string(source) + " line " + std::to_string(number) + ": " + error);
      continue;
    }
    map.entries.push_back(std::move(entry));
  }
  // Lines may come in any order; Find needs them ascending.
  std::sort(map.entries.begin(), map.entries.end(),
            [](const RegisterMapEntry& a, const RegisterMapEntry& b) { return a.first < b.first; });
  return map;
}

RegisterMap ReadRegisterMapFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    RegisterMap map;
    map.errors.push_back(path + ": cannot be read; every register is a generic sensor");
    return map;
  }
  std::ostringstream text;
  // An empty file leaves the text empty, which parses to a map without entries or errors.
  text << file.rdbuf();
  return ParseRegisterMap(text.str(), path);
}

}  // namespace calm_nest::rest_api
