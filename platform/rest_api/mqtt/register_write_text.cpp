/*
 * Builds the one-line log text of a register write, listing address=value pairs for short writes
 * and the first address for longer ones.
 */
#include "register_write_text.h"

#include "mqtt_messages.h"

namespace calm_nest::rest_api {

std::string DescribeRegisterWrite(std::string_view who, const DeviceId& device,
                                  const std::vector<RegisterItem>& items) {
  std::string text = std::string(who) + " wrote device " + DeviceIdHex(device) + ": " +
                     std::to_string(items.size()) + " registers";
  // Returns before front() is reached, which needs at least one item; the text then ends in "0
  // registers".
  if (items.empty()) return text;
  if (items.size() > kListedWriteRegisters) {
    return text + " from " + std::to_string(items.front().address);
  }
  for (const RegisterItem& item : items) {
    text += " " + std::to_string(item.address) + "=" + std::to_string(item.first_value);
  }
  return text;
}

}  // namespace calm_nest::rest_api
