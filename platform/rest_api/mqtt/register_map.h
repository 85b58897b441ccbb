#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calm_nest::rest_api {

// What Home Assistant is told of one register or a range of registers: a plain value read once at
// Start from the file `[Mqtt] REGISTER_MAP` names.
struct RegisterMapEntry {
  uint16_t first = 0;
  uint16_t last = 0;  // equal to `first` for one register
  std::string name;   // a range's entities add their address to it
  std::string unit;   // empty: none
  std::string device_class;
  std::string state_class;
  double scale = 1;   // the entity's value is the register's times this
  int precision = 0;  // decimals of `scale` as written, the entity's display precision
  bool writable = false;
};

// The entries in ascending address order, ranges never overlapping, and one text per refused line
// ("<source> line <n>: <reason>"); a refused line leaves its registers generic.
struct RegisterMap {
  std::vector<RegisterMapEntry> entries;
  std::vector<std::string> errors;

  // The entry covering `address`, null when the register has none.
  const RegisterMapEntry* Find(uint16_t address) const;
};

inline constexpr size_t kMaxRegisterNameLength = 64;
inline constexpr size_t kMaxUnitLength = 16;
inline constexpr double kMaxRegisterScale = 1e6;
// A number entity's step is its scale; Home Assistant takes none smaller.
inline constexpr double kMinWritableScale = 0.001;

// One line per register or range, fields separated by ';', blanks around them ignored, '#' starts
// a comment line, trailing fields may be left out, an empty field means "none":
//
//   address[-address]; name; unit; device_class; state_class; scale; read|write
//   100;      Flow temperature; °C; temperature; measurement; 0.1
//   200-203;  Zone setpoint;    °C; temperature;            ; 0.5; write
//
// Pure: `source` only names the text in the errors.
RegisterMap ParseRegisterMap(std::string_view text, std::string_view source);
// The same for a file; a file that cannot be read is one error and an empty map.
RegisterMap ReadRegisterMapFile(const std::string& path);

}  // namespace calm_nest::rest_api
