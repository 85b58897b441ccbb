#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/network/external_client.h"

namespace calm_nest {

// Authenticates one new connection: reads frames until an authentication frame arrives, then
// hands the connection to its owner through the hub callbacks and lets go of it.
//
// IMPORTANT for the owner: on_disconnected, on_client and on_device run on the worker's strand;
// they must not block on the worker. on_auth_request is answered synchronously and must not call
// into the worker. The owner may release its reference from anywhere, including inside these
// callbacks: the worker is then destroyed after its task ends, off its strand.
class IAuthWorker {
 public:
  // What a device proved about itself.
  struct DeviceInfo {
    DeviceId device_id;
    std::vector<uint8_t> password;  // exactly 36 bytes
    std::string protocol;
    std::shared_ptr<IExternalClient> client;
    uint16_t device_word = 0;
  };

  // An admitted client.
  struct ClientInfo {
    DeviceId device_id;               // the device the client wants
    std::vector<uint8_t> client_key;  // exactly 16 bytes
    std::vector<uint8_t> password;    // exactly 36 bytes
    std::string protocol;
    std::shared_ptr<IExternalClient> client;
    uint32_t request_id = 0;
    uint16_t auth_word = 0;
    uint16_t echo_word = 0;
  };

  // The question put to the owner for a client authentication request.
  struct AuthRequestInfo {
    DeviceId device_id;
    std::vector<uint8_t> client_key;
    std::vector<uint8_t> password;
    uint32_t request_id = 0;
    uint16_t auth_word = 0;
    uint16_t echo_word = 0;
  };

  // The owner's answer; any other value is treated like Refused.
  enum class AuthRequestResult : uint32_t {
    Refused = 0,
    Accepted = 1,
    WrongPassword = 2,
    // The owner answers later with CompleteAuthRequest; meanwhile nothing more is read from the
    // connection, and a further authentication request closes it.
    Deferred = 3,
  };

  using DisconnectedCallback = std::function<void()>;
  using ClientCallback = std::function<void(const ClientInfo&)>;
  using DeviceCallback = std::function<void(const DeviceInfo&)>;
  using AuthRequestCallback = std::function<AuthRequestResult(const AuthRequestInfo&)>;
  // Asked right after on_auth_request answered WrongPassword, on the same strand: how long to hold
  // that answer back. Must not call into the worker.
  using AnswerDelayCallback = std::function<std::chrono::milliseconds(const AuthRequestInfo&)>;

  virtual ~IAuthWorker() = default;
  virtual void SetHubCallbacks(DisconnectedCallback on_disconnected, ClientCallback on_client,
                               DeviceCallback on_device, AuthRequestCallback on_auth_request) = 0;
  virtual void ResetHubCallbacks() = 0;
  // Binds the worker to its connection; a second call or an empty connection is refused.
  virtual void SetExternalClient(std::shared_ptr<IExternalClient> client) = 0;
  // Lets the owner slow down password guessing. A worker holds a delayed answer back on a timer,
  // occupying no thread, and reads nothing more from the connection until it has been sent; one
  // that does not support delays answers at once. ResetHubCallbacks clears it too.
  virtual void SetAnswerDelay(AnswerDelayCallback on_answer_delay) { (void)on_answer_delay; }
  // The owner's answer to the request it deferred, from any thread but inside on_auth_request;
  // handled as if on_auth_request had returned it (answer delay included). Ignored when nothing
  // was deferred. A worker that does not defer treats Deferred like Refused.
  virtual void CompleteAuthRequest(AuthRequestResult result) { (void)result; }
};

}  // namespace calm_nest
