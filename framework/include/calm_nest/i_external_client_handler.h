#pragma once

#include <functional>
#include <memory>

#include "calm_nest/network/external_client.h"

namespace calm_nest {

// The connection adapter at the outer end of a tract: binds one accepted connection to the chain.
//
// IMPORTANT for the owner: the disconnect callback runs on the adapter's strand with the adapter's
// lock held; it must only log and post, never call into the adapter. The owner may drop its
// reference from anywhere: the adapter is then destroyed after its running task or read, off its
// strand and off the network threads. Reads run on the network thread that received the bytes,
// through the whole tract: nothing behind the adapter may block there.
class IExternalClientHandler {
 public:
  virtual ~IExternalClientHandler() = default;
  virtual void SetDisconnectCallback(std::function<void()> callback) = 0;
  virtual void ResetDisconnectCallback() = 0;
  // Attaches a connection; an earlier one is closed and its later events are ignored.
  virtual void SetClient(std::shared_ptr<IExternalClient> client) = 0;
  virtual bool IsConnected() = 0;
};

}  // namespace calm_nest
