#pragma once

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/cluster.h"
#include "cluster_key.h"

namespace calm_nest::nats_cluster {

// A remote client's admission: the client's node asks the owner on the device's subject (op
// header kOpAdmit, a reply subject of its own) and the owner compares the password with its
// device's. The password travels sealed: AES-256-GCM under the cluster's seal key with a random
// 96-bit nonce, the device, the request's reply subject and the time of sealing bound to it as
// associated data, so a sealed password opens for no other device, request or time.
inline constexpr const char* kOpAdmit = "admit";
// The time of sealing, seconds since the epoch; apart from the proof's own Calmnest-Time, which
// the sender's link writes after the password is sealed.
inline constexpr const char* kSealedHeader = "Calmnest-Sealed";
// How far the time of sealing may lie from the owner's clock: the nodes' clocks must agree within
// it, and a sniffed request is refused once it is older.
inline constexpr std::chrono::seconds kAdmissionWindow{30};

// `plain` sealed as nonce || ciphertext || tag; empty when OpenSSL failed.
std::string Seal(const KeyBytes& key, std::string_view plain,
                 std::initializer_list<std::string_view> context);
// The plain text, or nothing when `sealed` was not made by Seal with the same key and context.
std::optional<std::string> Unseal(const KeyBytes& key, std::string_view sealed,
                                  std::initializer_list<std::string_view> context);

// The body and the time header of an admission request carrying `password`.
struct SealedAdmission {
  std::string time;  // seconds since the epoch, decimal
  std::string body;
};
SealedAdmission SealAdmission(const KeyBytes& key, std::string_view device_key,
                              std::string_view reply, std::time_t now,
                              const std::vector<uint8_t>& password);
// The password of an admission request, or nothing when it was altered, sealed for another device
// or reply subject, or sealed outside kAdmissionWindow of `now`.
std::optional<std::vector<uint8_t>> OpenAdmission(const KeyBytes& key, std::string_view device_key,
                                                  std::string_view reply, const std::string& time,
                                                  std::string_view body, std::time_t now);

// The owner's answer as the reply's body, and back (nothing for another text).
std::string_view AdmissionText(RemoteAdmission admission);
std::optional<RemoteAdmission> ParseAdmission(std::string_view text);

}  // namespace calm_nest::nats_cluster
