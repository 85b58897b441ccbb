#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "calm_nest/device_id.h"

namespace calm_nest {

// One client admitted to a device, as the hub's history remembers it. Plain value.
struct ClientRecord {
  std::vector<uint8_t> client_key;
  DeviceId device_id;
  std::string text_1;  // reserved for other readers of the history; the hub leaves them empty
  uint32_t number_1 = 0;
  std::string text_2;
  uint32_t number_2 = 0;
  std::string peer_info;  // the key of the record in its device's table
  std::string peer_info_copy;
  std::tm last_lost{};  // all zero until lost
  std::tm connected_at{};
  bool connected = false;
  std::string text_3;
};

// One device ever admitted, with its clients. Plain value, copied out to the dashboard and the REST
// API under the hub's lock.
struct DeviceRecord {
  DeviceId device_id;
  std::string short_text;  // the short form as a decimal number
  uint32_t number = 0;     // records the history held when this one was created
  std::string ip;
  uint32_t number_1 = 0;  // reserved; the hub leaves it 0
  std::string peer_info;
  std::tm last_lost{};
  std::tm last_connect{};
  std::tm first_connect{};
  uint32_t short_high = 0;
  uint32_t short_low = 0;
  std::unordered_map<std::string, ClientRecord> clients;  // by the client's peer info
  bool connected = false;
  std::string text_1;           // reserved; the hub leaves it empty
  std::string password_digest;  // SHA-256 of the decoded password, 64 lower-case hex digits
};

}  // namespace calm_nest
