#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace calm_nest {

// The 128-bit device identifier: 16 bytes in wire order, compared and hashed as a whole. The
// all-zero identifier is invalid. A plain value type; safe to copy between threads.
struct DeviceId {
  static constexpr size_t kSize = 16;

  std::array<uint8_t, kSize> bytes{};

  // Reads kSize bytes starting at `data`.
  static DeviceId FromBytes(const uint8_t* data);

  bool IsZero() const;
  // The short form shown in log lines and on the dashboard: bytes 0, 4, 8 and 12 mixed by a fixed
  // keyless step, identical in every library.
  uint32_t ShortForm() const;
  uint16_t ShortHigh() const { return static_cast<uint16_t>(ShortForm() >> 16); }
  uint16_t ShortLow() const { return static_cast<uint16_t>(ShortForm() & 0xFFFFu); }
  // "ID: [<high>, <low>]".
  std::string Label() const;
  // "{high = <high> low = <low>}", the short form as log lines about requests show it.
  std::string BracedShortForm() const;
  // The whole identifier as 32 lower-case hex digits, wire order: the form the database, MQTT and
  // the operational log lines use.
  std::string Hex() const;

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

struct DeviceIdHash {
  size_t operator()(const DeviceId& id) const noexcept;
};

}  // namespace calm_nest

template <>
struct std::hash<calm_nest::DeviceId> {
  size_t operator()(const calm_nest::DeviceId& id) const noexcept {
    return calm_nest::DeviceIdHash{}(id);
  }
};
