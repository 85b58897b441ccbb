#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calm_nest/base_bidirectional_handler.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/i_external_client_handler.h"
#include "calm_nest/object.h"
#include "device_relay.h"
#include "fake_dispatcher.h"

namespace calm_nest::test {

// Records the links a tract builder gives a handler. m_links_mutex guards them.
class LinkRecorder : public BaseBidirectionalHandler {
 public:
  void SetForwardHandler(std::weak_ptr<IBiderectionalHandler> handler) override {
    {
      std::lock_guard lock(m_links_mutex);
      m_forward = handler;
    }
    BaseBidirectionalHandler::SetForwardHandler(std::move(handler));
  }
  void SetBackwardHandler(std::weak_ptr<IBiderectionalHandler> handler) override {
    {
      std::lock_guard lock(m_links_mutex);
      m_backward = handler;
    }
    BaseBidirectionalHandler::SetBackwardHandler(std::move(handler));
  }
  void SetForwardCallback(HandlerCallback callback) override {
    {
      std::lock_guard lock(m_links_mutex);
      m_forward_callback_set = static_cast<bool>(callback);
    }
    BaseBidirectionalHandler::SetForwardCallback(std::move(callback));
  }
  HandleResult HandleForward(Span<uint8_t> block, AsyncHandleResult status) override {
    return PassForward(block, status);
  }
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) override {
    return PassBackward(block, status);
  }

  std::shared_ptr<IBiderectionalHandler> ForwardLink() const {
    std::lock_guard lock(m_links_mutex);
    return m_forward.lock();
  }
  std::shared_ptr<IBiderectionalHandler> BackwardLink() const {
    std::lock_guard lock(m_links_mutex);
    return m_backward.lock();
  }
  // Whether something (the dispatcher) receives what this handler passes forward.
  bool HasForwardCallback() const {
    std::lock_guard lock(m_links_mutex);
    return m_forward_callback_set;
  }

 private:
  mutable std::mutex m_links_mutex;
  std::weak_ptr<IBiderectionalHandler> m_forward;   // guarded by m_links_mutex
  std::weak_ptr<IBiderectionalHandler> m_backward;  // guarded by m_links_mutex
  bool m_forward_callback_set = false;              // guarded by m_links_mutex
};

// The connection adapter as the relay sees it: it keeps its connection and its disconnect callback
// and writes down the order of the relay's calls. The test plays the adapter's strand with
// FireDisconnect. With `follow_connection` the adapter also fires it when its connection reports
// the disconnection, as the real adapter does (on the connection's thread).
// m_mutex guards the records; the callback and the connection are called without it.
class FakeAdapter : public BaseObject,
                    public IExternalClientHandler,
                    public LinkRecorder,
                    public std::enable_shared_from_this<FakeAdapter> {
 public:
  explicit FakeAdapter(bool follow_connection) : m_follow_connection(follow_connection) {}
  ~FakeAdapter() override {
    if (m_follow_connection && m_client) m_client->ResetCallbacks();
  }

  void SetDisconnectCallback(std::function<void()> callback) override {
    std::lock_guard lock(m_mutex);
    m_on_disconnect = std::move(callback);
    m_calls.push_back("SetDisconnectCallback");
  }
  void ResetDisconnectCallback() override {
    std::lock_guard lock(m_mutex);
    m_on_disconnect = nullptr;
  }
  // Written down as "SetClient" when the tract behind the adapter already leads into a dispatcher,
  // else as "SetClient before the tract was complete".
  void SetClient(std::shared_ptr<IExternalClient> client) override {
    const auto inner = std::dynamic_pointer_cast<LinkRecorder>(ForwardLink());
    const bool complete = inner && inner->HasForwardCallback();
    {
      std::lock_guard lock(m_mutex);
      m_client = client;
      m_calls.push_back(complete ? "SetClient" : "SetClient before the tract was complete");
    }
    if (!m_follow_connection || !client) return;
    std::weak_ptr<FakeAdapter> weak = weak_from_this();
    client->SetCallbacks({},
                         [weak] {
                           if (auto self = weak.lock()) self->FireDisconnect();
                         },
                         {}, {}, {});
  }
  bool IsConnected() override {
    auto client = Client();
    return client && client->IsConnected();
  }

  void FireDisconnect() {
    std::function<void()> callback;
    {
      std::lock_guard lock(m_mutex);
      callback = m_on_disconnect;
    }
    if (callback) callback();
  }
  std::function<void()> DisconnectCallback() const {
    std::lock_guard lock(m_mutex);
    return m_on_disconnect;
  }
  std::shared_ptr<IExternalClient> Client() const {
    std::lock_guard lock(m_mutex);
    return m_client;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  const bool m_follow_connection;
  mutable std::mutex m_mutex;
  std::function<void()> m_on_disconnect;      // guarded by m_mutex
  std::shared_ptr<IExternalClient> m_client;  // guarded by m_mutex
  std::vector<std::string> m_calls;           // guarded by m_mutex
};

// A protocol handler that only remembers which identifier it was created for and its links.
class FakeProtocolHandler : public BaseObject, public LinkRecorder {
 public:
  explicit FakeProtocolHandler(std::string id) : m_id(std::move(id)) {}
  const std::string& Id() const { return m_id; }

 private:
  const std::string m_id;
};

// The objects a relay creates by identifier, made on demand and remembered weakly in creation
// order, so a test can both reach them and see when the relay lets them go. An identifier can be
// given another maker (or none) to make a creation fail. m_mutex guards the tables.
class RelayObjects {
 public:
  using Maker = std::function<std::shared_ptr<IObject>()>;

  explicit RelayObjects(bool follow_connections = false)
      : m_follow_connections(follow_connections) {}

  // Every identifier a relay may ask for.
  static std::vector<std::string> Ids() {
    using namespace calm_nest::device_relay;
    return {std::string(kExternalClientHandlerId), std::string(kModbusTcpDispatcherId),
            std::string(kModbusTcpHandlerId),      std::string(kCalmnestDispatcherId),
            std::string(kCalmnestDeviceHandlerId), std::string(kCalmnestClientHandlerId)};
  }

  std::shared_ptr<IObject> Make(const std::string& id) {
    using namespace calm_nest::device_relay;
    Maker maker;
    {
      std::lock_guard lock(m_mutex);
      const auto found = m_overrides.find(id);
      if (found != m_overrides.end()) maker = found->second;
    }
    if (maker) return maker();
    std::lock_guard lock(m_mutex);
    if (id == kExternalClientHandlerId) {
      auto adapter = std::make_shared<FakeAdapter>(m_follow_connections);
      m_adapters.push_back(adapter);
      return adapter;
    }
    if (id == kModbusTcpDispatcherId || id == kCalmnestDispatcherId) {
      auto dispatcher = std::make_shared<FakeDispatcher>(id, m_outliving);
      m_dispatchers.push_back(dispatcher);
      return dispatcher;
    }
    auto handler = std::make_shared<FakeProtocolHandler>(id);
    m_handlers.push_back(handler);
    return handler;
  }

  void Override(const std::string& id, Maker maker) {
    std::lock_guard lock(m_mutex);
    m_overrides[id] = std::move(maker);
  }

  std::shared_ptr<FakeAdapter> Adapter(size_t index) const { return At(m_adapters, index); }
  std::shared_ptr<FakeProtocolHandler> Handler(size_t index) const { return At(m_handlers, index); }
  std::shared_ptr<FakeDispatcher> Dispatcher(size_t index) const {
    return At(m_dispatchers, index);
  }
  // Handlers found alive when a dispatcher that feeds them went.
  int OutlivingHandlers() const { return *m_outliving; }
  size_t AdapterCount() const { return Count(m_adapters); }
  size_t HandlerCount() const { return Count(m_handlers); }
  size_t DispatcherCount() const { return Count(m_dispatchers); }

 private:
  template <typename T>
  std::shared_ptr<T> At(const std::vector<std::weak_ptr<T>>& made, size_t index) const {
    std::lock_guard lock(m_mutex);
    return index < made.size() ? made[index].lock() : nullptr;
  }
  template <typename T>
  size_t Count(const std::vector<std::weak_ptr<T>>& made) const {
    std::lock_guard lock(m_mutex);
    return made.size();
  }

  const bool m_follow_connections;
  const std::shared_ptr<std::atomic<int>> m_outliving = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex m_mutex;
  std::map<std::string, Maker> m_overrides;                    // guarded by m_mutex
  std::vector<std::weak_ptr<FakeAdapter>> m_adapters;          // guarded by m_mutex
  std::vector<std::weak_ptr<FakeProtocolHandler>> m_handlers;  // guarded by m_mutex
  std::vector<std::weak_ptr<FakeDispatcher>> m_dispatchers;    // guarded by m_mutex
};

}  // namespace calm_nest::test
