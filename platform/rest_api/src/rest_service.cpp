/*
 * Routes each HTTP request from its decoded path to a handler and sends back JSON, a problem
 * document, metrics text or a status page file. Handle tries page files and the health and metrics
 * paths first, which need no key, then checks the bearer key and its scope before HandleApi picks
 * an API route. Handlers lock the weakly held hub for the length of one call and work on what it
 * hands out. Journal reads go through PostCall to the workers, while register reads and writes are
 * answered from the dispatcher's completion, with a shared count limiting how many run at once.
 * Replies pass through Answer, which counts them.
 */
#include "rest_service.h"

#include <algorithm>
#include <exception>

#include "calm_nest/i_device_relay.h"
#include "calm_nest/log.h"
#include "calm_nest/log_limiter.h"
#include "device_list.h"
#include "register_write_text.h"
#include "rest_journal.h"
#include "rest_request.h"

namespace calm_nest::rest_api {

namespace {

constexpr std::string_view kApiPrefix = "/api/v1";
constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kLivePath = "/livez";
constexpr std::string_view kMetricsPath = "/metrics";
constexpr const char* kBearerChallenge = "Bearer realm=\"calmnest\"";
// Sent when a token was given but not recognised; a request with no token gets the plain challenge
// above, so a client can tell a missing key from a rejected one.
constexpr const char* kInvalidTokenChallenge = "Bearer realm=\"calmnest\", error=\"invalid_token\"";
constexpr const char* kRetryAfterSeconds = "1";

// Splits on every slash and keeps empty parts: "devices/7/pin" gives three segments, "devices/"
// gives "devices" and an empty one, and an empty path gives none. The segments are views into the
// caller's text, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t end = path.find('/', pos);
    segments.push_back(path.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
    // The loop condition would end here and lose the empty last segment, making "devices/" look
    // the same as "devices".
    if (pos == path.size()) segments.emplace_back();  // a trailing slash
  }
  return segments;
}

std::string PeerText(std::string address) {
  return address.empty() ? std::string("an unknown address") : address;
}

// All three conditions are needed: a relay may have a dispatcher whose server side has gone. A
// true result also means state.dispatcher is not null, which RegisterTarget relies on.
bool IsDeviceConnected(const DeviceRelayState& state) {
  return state.device_connection && state.dispatcher && !state.dispatcher->IsServerDisconnected();
}

}  // namespace

RestService::RestService(const RestSettings& settings, std::weak_ptr<IConnectionHub> hub,
                         std::shared_ptr<MqttBridge> mqtt, KeyStore::LogFn log)
    : m_settings(settings),
      m_hub(std::move(hub)),
      m_mqtt(std::move(mqtt)),
      m_keys(settings.api_keys_file, std::move(log)),
      m_workers(settings.workers, settings.max_queued_calls),
      m_page(StatusPage::Load(settings.web_dir)) {
  // Gives the key store its first refresh before the service can be handed a request.
  m_keys.Refresh(Clock::now());
}

// The body runs before any member is destroyed, so the workers stop while the rest of the service
// still exists. Queued jobs hold only a weak pointer, which no longer locks at this point, so they
// return without touching the service.
RestService::~RestService() { m_workers.Stop(); }

// The one place that calls the responder, so that each answer is counted exactly once. A handler
// must reach it once per request and return right after.
void RestService::Answer(const HttpResponder& respond, uint32_t status, HttpHeaders headers,
                         std::string_view body) {
  m_stats.CountAnswer(status, Clock::now());
  // emplace does not replace an entry that is already there, so a caller that passes its own
  // Cache-Control keeps it.
  headers.emplace("Cache-Control", "no-store");
  headers.emplace("X-Content-Type-Options", "nosniff");
  respond(headers, body, status);
}

// Overwrites any Content-Type the caller passed but keeps its other headers, such as Allow,
// WWW-Authenticate or Retry-After.
void RestService::Problem(const HttpResponder& respond, uint32_t status, std::string_view detail,
                          HttpHeaders headers) {
  headers["Content-Type"] = kProblemMediaType;
  Answer(respond, status, std::move(headers), ProblemJson(status, detail));
}

void RestService::Json(const HttpResponder& respond, uint32_t status,
                       const nlohmann::json& document) {
  // The replace handler turns invalid UTF-8 into the replacement character. With the default
  // handler dump would throw on such a string, and the request would end without this answer.
  Answer(respond, status, {{"Content-Type", kJsonMediaType}},
         document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Fills in the headers and body but sends nothing itself. It does not go through Answer, so it has
// to count the status on its own.
void RestService::FormatError(uint32_t status, HttpHeaders& headers, std::string& body) {
  m_stats.CountAnswer(status, Clock::now());
  std::string detail;
  switch (status) {
    case 413:
      detail =
          "the request body is larger than " + std::to_string(m_settings.max_body_bytes) + " bytes";
      break;
    case 431:
      detail = "the request line and headers are too large";
      break;
    case 400:
      detail = "the request is not valid HTTP/1.1";
      break;
    default:
      detail = std::string(ReasonPhrase(status));
      break;
  }
  headers["Content-Type"] = kProblemMediaType;
  body = ProblemJson(status, detail);
}

// Takes ownership of the request, which is gone once this returns. Work that finishes later must
// therefore copy what it needs from the request and keep only the responder.
void RestService::Handle(std::unique_ptr<IHttpRequest> request, HttpResponder respond) {
  const auto decoded = DecodePath(request->GetPath());
  if (!decoded.value) {
    Problem(respond, 400, decoded.error);
    return;
  }
  const std::string& path = *decoded.value;
  const std::string_view method = request->GetMethod();
  // Page files are matched before any key is looked at, so a browser can load the page without an
  // Authorization header.
  if (const StatusPage::File* file = m_page.Find(path)) {
    ServePageFile(*file, method, respond);
    return;
  }
  if (path == kHealthPath || path == kLivePath || path == kMetricsPath) {
    if (method != "GET") {
      Problem(respond, 405, "only GET is allowed here", {{"Allow", "GET"}});
    } else if (path == kLivePath) {
      Answer(respond, 200, {{"Content-Type", kJsonMediaType}}, R"({"status":"ok"})");
    } else if (path == kHealthPath) {
      ShowHealth(respond);
    } else {
      ShowMetrics(respond);
    }
    return;
  }
  const std::string_view view = path;
  // Compares with the slash included, so "/api/v1" and "/api/v1/devices" match while "/api/v1x"
  // falls through to the 404 at the end.
  if (view == kApiPrefix ||
      view.substr(0, kApiPrefix.size() + 1) == std::string(kApiPrefix) + "/") {
    const std::string authorization = request->GetHeader("Authorization");
    const auto token = BearerToken(authorization);
    if (!token) {
      m_stats.CountRefusal(KeyRefusal::Missing);
      Problem(respond, 401, "an API key is needed: Authorization: Bearer <key>",
              {{"WWW-Authenticate", kBearerChallenge}});
      return;
    }
    const auto key = m_keys.Identify(*token);
    if (!key) {
      m_stats.CountRefusal(KeyRefusal::Unknown);
      // Who tried, never what: the key itself stays out of the log.
      CALM_LOG_LIMITED(kLogWarning,
                       "REST API: unknown API key from " + PeerText(request->GetPeerAddress()));
      Problem(respond, 401, "the API key is not known (or was revoked)",
              {{"WWW-Authenticate", kInvalidTokenChallenge}});
      return;
    }
    // The added comparison skips the slash after the prefix only when there is one.
    // "/api/v1/devices" is cut at 8 and leaves "devices"; the bare "/api/v1" is cut at 7 and
    // leaves an empty text, where a cut at 8 would make substr throw.
    const auto segments =
        Segments(view.substr(kApiPrefix.size() + (view.size() > kApiPrefix.size())));
    // The scope is enforced here and not again in HandleApi. A new route that changes something
    // must be added to the condition below, or a read-only key will reach it.
    if ((method == "PUT" || method == "DELETE") && key->scope != KeyScope::Write) {
      // Only a route that takes the method gets here with a meaningful answer; others answer
      // 404/405 below whatever the key.
      if (segments.size() == 3 && segments[0] == "devices" &&
          ((method == "PUT" && segments[2] == "registers") ||
           (method == "DELETE" && segments[2] == "pin"))) {
        m_stats.CountRefusal(KeyRefusal::ReadOnly);
        Problem(respond, 403, "this API key may only read");
        return;
      }
    }
    HandleApi(*request, segments, *key, respond);
    return;
  }
  Problem(respond, 404, "no such resource");
}

// The method is checked before the file, so a POST gets 405 even when the page is not installed.
void RestService::ServePageFile(const StatusPage::File& file, std::string_view method,
                                const HttpResponder& respond) {
  if (method != "GET") {
    Problem(respond, 405, "only GET is allowed here", {{"Allow", "GET"}});
  } else if (!file.loaded) {
    Problem(respond, 404, "the status page is not installed on this server (see its log)");
  } else {
    Answer(respond, 200, StatusPageHeaders(file.media_type), file.content);
  }
}

// Matches on the exact number of segments as well as their text. "devices/" has two segments and
// so reaches the device id parser with an empty id, not the device list.
void RestService::HandleApi(IHttpRequest& request, const std::vector<std::string_view>& segments,
                            const VerifiedKey& key, const HttpResponder& respond) {
  const std::string_view method = request.GetMethod();
  // Answers 405 itself when the method differs. A caller that gets false must not answer again.
  auto only = [&](std::string_view allowed) {
    if (method == allowed) return true;
    Problem(respond, 405, "only " + std::string(allowed) + " is allowed here",
            {{"Allow", std::string(allowed)}});
    return false;
  };
  // Answers 400 itself on a malformed id and returns an empty optional, so the callers below
  // simply do nothing more.
  auto device = [&](std::string_view text) -> std::optional<DeviceId> {
    const auto id = ParseDeviceId(text);
    if (!id.value) Problem(respond, 400, id.error);
    return id.value;
  };
  if (segments.size() == 1 && segments[0] == "devices") {
    if (only("GET")) ListDevices(request, respond);
  } else if (segments.size() == 1 && segments[0] == "journal") {
    if (only("GET")) ShowJournal(request, respond);
  } else if (segments.size() == 1 && segments[0] == "status") {
    if (only("GET")) ShowStatus(key.scope, respond);
  } else if (segments.size() == 1 && segments[0] == "cluster") {
    if (only("GET")) ShowCluster(request, respond);
  } else if (segments.size() == 2 && segments[0] == "devices") {
    if (!only("GET")) return;
    if (const auto id = device(segments[1])) ShowDevice(*id, respond);
  } else if (segments.size() == 3 && segments[0] == "devices" && segments[2] == "registers") {
    // Two methods are valid here, which the single-method helper cannot express; Allow has to name
    // both.
    if (method != "GET" && method != "PUT") {
      Problem(respond, 405, "only GET and PUT are allowed here", {{"Allow", "GET, PUT"}});
      return;
    }
    const auto id = device(segments[1]);
    if (!id) return;
    if (method == "GET") {
      ReadRegisters(*id, request, respond);
    } else {
      // The key's name travels along for the audit line that is logged once the write was handed
      // to the device.
      WriteRegisters(*id, request, key.name, respond);
    }
  } else if (segments.size() == 3 && segments[0] == "devices" && segments[2] == "pin") {
    if (!only("DELETE")) return;
    if (const auto id = device(segments[1])) ClearPin(*id, respond);
  } else {
    Problem(respond, 404, "no such resource");
  }
}

void RestService::ClearPin(const DeviceId& id, const HttpResponder& respond) {
  const auto hub = m_hub.lock();
  if (!hub) {
    Problem(respond, 503, "the server is stopping");
    return;
  }
  if (!hub->ClearDevicePin(id)) {
    Problem(respond, 404, "no device " + FormatDeviceId(id) + " is known");
    return;
  }
  // 204 means success without content, so there is neither a body nor a Content-Type.
  Answer(respond, 204, {}, "");
}

// Accepts a null relay, which stands for a device that is known but has no relay now. The MQTT
// register count is read before that check, so it is filled in for such a device too; the other
// fields keep their defaults.
LiveDevice RestService::Live(const DeviceId& id, const std::shared_ptr<IDeviceRelay>& relay) {
  LiveDevice live;
  if (m_mqtt) live.mqtt_registers = m_mqtt->GetRegisterCount(id);
  if (!relay) return live;
  // One copy of the state serves the protocol, the connection test and the rates, so these are not
  // taken from different moments.
  const DeviceRelayState state = relay->GetDeviceState();
  if (!state.protocol.empty()) live.protocol = state.protocol;
  live.connected = IsDeviceConnected(state);
  live.clients = relay->GetClientsCount();
  if (state.dispatcher) {
    ParseRequestRates(state.dispatcher->GetRequestRates(), live.requests_per_sec,
                      live.registers_per_sec);
  }
  return live;
}

void RestService::ListDevices(IHttpRequest& request, const HttpResponder& respond) {
  // Has three states: empty when the parameter is absent, otherwise the requested true or false.
  // Other spellings, such as connected=1, are refused with 400.
  std::optional<bool> connected_only;
  if (const auto value = QueryValue(request.GetQuery(), "connected")) {
    if (*value == "true") {
      connected_only = true;
    } else if (*value == "false") {
      connected_only = false;
    } else {
      Problem(respond, 400, "connected must be true or false");
      return;
    }
  }
  // The whole query is parsed before the hub is locked, so a bad request gets its 400 even while
  // the server is stopping.
  const auto page = ParsePageQuery(request.GetQuery());
  if (!page.value) {
    Problem(respond, 400, page.error);
    return;
  }
  DeviceSort sort;
  if (const auto text = QueryValue(request.GetQuery(), "sort")) {
    const auto parsed = ParseDeviceSort(*text);
    if (!parsed.value) {
      Problem(respond, 400, parsed.error);
      return;
    }
    sort = *parsed.value;
  }
  DeviceListQuery list{connected_only, sort, QueryValue(request.GetQuery(), "q").value_or(""),
                       *page.value};
  const auto hub = m_hub.lock();
  if (!hub) {
    Problem(respond, 503, "the server is stopping");
    return;
  }
  const IConnectionHub::History history = hub->GetDeviceHistory();
  const DeviceRegistry registry = hub->GetDevices();
  // The list comes from the history and the live data from the registry, two separate copies. A
  // device in the history without a registry entry is passed on with a null relay and shown
  // without live relay data.
  Parsed<std::string> listed = DeviceListBody(history, list, [&](const DeviceRecord& record) {
    const auto relay = registry.find(record.device_id);
    return Live(record.device_id, relay == registry.end() ? nullptr : relay->second);
  });
  if (!listed.value) {
    Problem(respond, 400, listed.error);
    return;
  }
  std::string body = std::move(*listed.value);
  // A page that refreshes often asks with the tag it has and gets 304 while nothing changed.
  std::string tag = BodyTag(body);
  // The body has to be built in full before its tag can be compared, so a 304 saves the transfer
  // and not the work. The tag is moved from only in the branch that returns, which leaves it
  // intact for the 200 below.
  if (TagMatches(request.GetHeader("If-None-Match"), tag)) {
    Answer(respond, 304, {{"ETag", std::move(tag)}}, "");
    return;
  }
  Answer(respond, 200, {{"Content-Type", kJsonMediaType}, {"ETag", std::move(tag)}}, body);
}

void RestService::ShowDevice(const DeviceId& id, const HttpResponder& respond) {
  const auto hub = m_hub.lock();
  if (!hub) {
    Problem(respond, 503, "the server is stopping");
    return;
  }
  // The record decides between 404 and 200, not the relay: a device that was admitted once but is
  // offline now still gets its details.
  const auto record = hub->GetDeviceRecord(id);
  if (!record) {
    Problem(respond, 404, "no device " + FormatDeviceId(id) + " was ever admitted");
    return;
  }
  const DeviceRegistry registry = hub->GetDevices();
  const auto relay = registry.find(id);
  Json(respond, 200,
       DeviceDetailJson(*record, Live(id, relay == registry.end() ? nullptr : relay->second)));
}

void RestService::ShowJournal(IHttpRequest& request, const HttpResponder& respond) {
  // Parsed before queueing, so a malformed query is refused at once and takes no place in the
  // queue.
  const auto query = ParseJournalQuery(request.GetQuery());
  if (!query.value) {
    Problem(respond, 400, query.error);
    return;
  }
  // Reading the database may wait for the disk: a worker does it, not the network thread.
  std::weak_ptr<RestService> weak = weak_from_this();
  // The job owns a copy of the query because the request may be gone when it runs. It captures the
  // service weakly, so a waiting job does not keep the service alive.
  PostCall(
      respond,
      [weak, query = *query.value](const HttpResponder& answer) {
        const auto self = weak.lock();
        if (!self) return;
        const auto hub = self->m_hub.lock();
        if (!hub) {
          self->Problem(answer, 503, "the server is stopping");
          return;
        }
        const JournalPage page = hub->ReadJournal(query);
        if (page.status == JournalPage::Status::kOk) {
          self->Json(answer, 200, DatabaseJournalJson(query, page.entries));
          return;
        }
        // A cursor refers to lines in the database, which the in-memory journal cannot continue
        // from. Falling back would give a client that is paging the wrong lines, so it gets 503;
        // only a request without a cursor falls back.
        if (query.after || query.before) {
          self->Problem(answer, 503,
                        page.status == JournalPage::Status::kNotKept
                            ? "paging the journal needs the history database, which this server "
                              "does not keep (Database.KEEP_HISTORY)"
                            : "the journal database cannot be read now; try again");
          return;
        }
        self->Json(answer, 200, MemoryJournalJson(hub->GetJournal(), query.limit));
      },
      "journal read");
}

// Answers 200 even when the hub is gone: the hub's fields then keep their defaults, while the
// HTTP, key and MQTT numbers are still reported.
void RestService::ShowMetrics(const HttpResponder& respond) {
  MetricsInput input;
  if (const auto hub = m_hub.lock()) {
    const ClusterView cluster = hub->GetClusterView(false);
    input.node = cluster.node;
    input.journal = cluster.journal;
    input.rejections = cluster.rejections;
    input.hub_failures = hub->GetAuthFailures();
    input.connections = hub->GetConnectionCounters();
    const DeviceRegistry registry = hub->GetDevices();
    for (const auto& [id, relay] : registry) {
      if (!relay) continue;
      const DeviceRelayState state = relay->GetDeviceState();
      // A relay without a dispatcher has no counters to add, and it cannot count as connected
      // either.
      if (!state.dispatcher) continue;
      const DispatcherCounters counters = state.dispatcher->GetCounters();
      // The first relay of a protocol creates its entry with zeroed counters and later ones add to
      // it: two relays of one protocol with 10 and 5 cache hits give 15. Relays that are not
      // connected are summed too; only the two gauges below leave them out.
      DispatcherCounters& sum = input.by_protocol[state.protocol];
      sum.requests_relayed += counters.requests_relayed;
      sum.cache_hits += counters.cache_hits;
      sum.device_requests += counters.device_requests;
      sum.held_back += counters.held_back;
      sum.paced += counters.paced;
      sum.refused += counters.refused;
      sum.abandoned += counters.abandoned;
      sum.latency.Add(counters.latency);
      if (IsDeviceConnected(state)) {
        ++input.devices_connected;
        input.clients_connected += relay->GetClientsCount();
      }
    }
  }
  // Walks the enum by number, so the KeyRefusal values must run from 0 without gaps up to
  // kKeyRefusalKinds - 1.
  for (size_t i = 0; i < kKeyRefusalKinds; ++i) {
    input.key_refusals[i] = m_stats.Refusals(static_cast<KeyRefusal>(i));
  }
  input.http_by_status = m_stats.AnswersByStatus();
  if (m_mqtt) input.mqtt = m_mqtt->GetCounters();
  // Calling an empty std::function throws, so it is tested first; without a source the listener
  // list stays empty.
  if (m_listener_counters) input.listeners = m_listener_counters();
  input.version = CALMNEST_VERSION;
  input.process = ReadProcessStats();
  Answer(respond, 200, {{"Content-Type", kMetricsMediaType}}, MetricsText(input));
}

void RestService::ShowHealth(const HttpResponder& respond) {
  HealthInput input;
  if (m_mqtt) {
    const MqttCounters mqtt = m_mqtt->GetCounters();
    input.mqtt_configured = mqtt.enabled;
    input.mqtt_connected = mqtt.connected;
  }
  if (const auto hub = m_hub.lock()) input.hub = hub->GetHealth();
  bool healthy = true;
  // HealthJson also decides healthy, so it has to run before the status is chosen. The document is
  // sent with either status, so a 503 still tells which part is down.
  const nlohmann::json document = HealthJson(input, healthy);
  Json(respond, healthy ? 200 : 503, document);
}

// Does not answer 503 without a hub: the counts stay at their defaults and the page still learns
// the MQTT status, the HTTP rate and whether its key may write.
void RestService::ShowStatus(KeyScope scope, const HttpResponder& respond) {
  StatusInput input;
  input.key_may_write = scope == KeyScope::Write;
  input.http_rate_tenths = m_stats.RateTenths(Clock::now());
  if (m_mqtt) input.mqtt = m_mqtt->GetStatus();
  if (const auto hub = m_hub.lock()) {
    input.node = hub->GetClusterView(false).node;
    const DeviceRegistry registry = hub->GetDevices();
    for (const auto& [id, relay] : registry) {
      if (!relay || !IsDeviceConnected(relay->GetDeviceState())) continue;
      ++input.devices_connected;
      input.clients_connected += relay->GetClientsCount();
    }
  }
  Json(respond, 200, StatusJson(input));
}

void RestService::ShowCluster(IHttpRequest& request, const HttpResponder& respond) {
  const auto page = ParsePageQuery(request.GetQuery());
  if (!page.value) {
    Problem(respond, 400, page.error);
    return;
  }
  const auto hub = m_hub.lock();
  if (!hub) {
    Problem(respond, 503, "the server is stopping");
    return;
  }
  // Asks for the view with true because the devices are listed here; ShowStatus and ShowMetrics
  // use only its summary fields and pass false.
  Json(respond, 200, ClusterJson(hub->GetClusterView(true), *page.value));
}

// On a null result the problem has already been sent, so the caller must only return. The checks
// go from lasting causes to passing ones where they can, and a non-null result was connected at
// the moment of the check but may go offline right after.
std::shared_ptr<IDispatcher> RestService::RegisterTarget(const DeviceId& id,
                                                         const HttpResponder& respond) {
  const auto hub = m_hub.lock();
  if (!hub) {
    Problem(respond, 503, "the server is stopping");
    return nullptr;
  }
  if (!hub->GetDeviceRecord(id)) {
    Problem(respond, 404, "no device " + FormatDeviceId(id) + " was ever admitted");
    return nullptr;
  }
  const DeviceRegistry registry = hub->GetDevices();
  const auto relay = registry.find(id);
  if (relay == registry.end() || !relay->second) {
    Problem(respond, 503, "the device is offline");
    return nullptr;
  }
  const DeviceRelayState state = relay->second->GetDeviceState();
  // Tested before the connection, so that a Modbus TCP device with a relay gets 409 whether or not
  // it is connected; a 503 would suggest that trying again could help.
  if (state.protocol == kModbusTcpProtocol) {
    Problem(respond, 409,
            "the device speaks Modbus TCP; its registers are reached by Modbus clients");
    return nullptr;
  }
  if (!IsDeviceConnected(state)) {
    Problem(respond, 503, "the device is offline");
    return nullptr;
  }
  return state.dispatcher;
}

// Either the queued job answers or, when Post refuses it, this method does. The job gets its own
// copy of the responder, so the one here is still usable for the 503.
void RestService::PostCall(const HttpResponder& respond,
                           std::function<void(const HttpResponder&)> call, std::string_view what) {
  // The time-out starts when the call is queued and covers only the wait for a worker. With
  // call_timeout_ms at 2000, a job picked up after 2500 ms answers 504 without running, while one
  // picked up after 1900 ms runs to its end.
  const auto deadline = Clock::now() + std::chrono::milliseconds(m_settings.call_timeout_ms);
  std::weak_ptr<RestService> weak = weak_from_this();
  const bool queued =
      m_workers.Post([weak, respond, deadline, call = std::move(call), what = std::string(what)] {
        const auto self = weak.lock();
        if (!self) return;
        if (Clock::now() > deadline) {
          self->Problem(respond, 504, "the " + what + " waited too long for its turn");
          return;
        }
        call(respond);
      });
  if (!queued) {
    // Appends an "s" to the name, so it must read well in the plural: "journal read" becomes "too
    // many journal reads in progress".
    Problem(respond, 503, "too many " + std::string(what) + "s in progress; try again",
            {{"Retry-After", kRetryAfterSeconds}});
  }
}

// Takes one place among the running register calls. After true the completion must give the place
// back exactly once; after false the 503 has been sent and no place is held.
bool RestService::BeginRegisterCall(const HttpResponder& respond) {
  // fetch_add returns the count before the addition, so testing and taking are one atomic step.
  // With a limit of 2, callers that see 0 and 1 get in; a third sees 2, is refused and undoes its
  // addition on the next line.
  if (m_register_calls.fetch_add(1) < m_settings.max_queued_calls) return true;
  --m_register_calls;
  Problem(respond, 503, "too many register calls in progress; try again",
          {{"Retry-After", kRetryAfterSeconds}});
  return false;
}

void RestService::ReadRegisters(const DeviceId& id, IHttpRequest& request,
                                const HttpResponder& respond) {
  const auto text = QueryValue(request.GetQuery(), "addresses");
  if (!text) {
    Problem(respond, 400, "the query needs addresses, like ?addresses=100-109,200");
    return;
  }
  auto addresses = ParseAddressList(*text);
  if (!addresses.value) {
    Problem(respond, 400, addresses.error);
    return;
  }
  bool partial = false;
  if (const auto value = QueryValue(request.GetQuery(), "partial")) {
    if (*value == "1" || *value == "true") {
      partial = true;
    } else if (*value != "0" && *value != "false") {
      Problem(respond, 400, "partial must be 1 or 0");
      return;
    }
  }
  const auto dispatcher = RegisterTarget(id, respond);
  // The order matters: without a dispatcher the right side is not evaluated, so no place is taken
  // and no second answer is sent. Everything that can fail on the input comes earlier, which
  // leaves no early return that would have to give the place back.
  if (!dispatcher || !BeginRegisterCall(respond)) return;
  // The answer is sent from the call's completion, on a core pool thread: no thread of ours waits
  // for the device meanwhile. The completion holds the dispatcher only weakly, so a relay that
  // goes away takes its dispatcher with it.
  std::weak_ptr<RestService> weak = weak_from_this();
  std::weak_ptr<IDispatcher> weak_dispatcher = dispatcher;
  dispatcher->ReadRegistersAsync(
      std::move(*addresses.value), m_settings.call_timeout_ms,
      [weak, weak_dispatcher, respond, partial](std::vector<RegisterReading> readings) {
        const auto self = weak.lock();
        if (!self) return;
        // Given back before any of the returns below, so a failed read frees its place just as a
        // good one does.
        --self->m_register_calls;
        const bool away = std::any_of(readings.begin(), readings.end(), [](const auto& reading) {
          return reading.freshness == RegisterFreshness::DeviceAway;
        });
        const auto target = weak_dispatcher.lock();
        // Without partial, a single register marked DeviceAway, or a dispatcher that has gone,
        // turns the whole read into 503. With partial the readings go on to the document, which
        // picks the status itself.
        if (!partial && (away || !target || target->IsServerDisconnected())) {
          self->Problem(respond, 503, "the device went offline");
          return;
        }
        const RegisterReadAnswer answer = RegisterReadDocument(readings, partial);
        self->Answer(respond, answer.status,
                     {{"Content-Type", answer.problem ? kProblemMediaType : kJsonMediaType}},
                     answer.body);
      });
}

void RestService::WriteRegisters(const DeviceId& id, IHttpRequest& request,
                                 const std::string& key_name, const HttpResponder& respond) {
  if (!IsJsonMediaType(request.GetHeader("Content-Type"))) {
    Problem(respond, 415, "the body must be application/json");
    return;
  }
  auto items = ParseRegisterWrites(request.GetBody());
  if (!items.value) {
    Problem(respond, 400, items.error);
    return;
  }
  const auto dispatcher = RegisterTarget(id, respond);
  if (!dispatcher || !BeginRegisterCall(respond)) return;
  // Writes go to the device at once, past every read waiting for the device's pacing, and are
  // answered once the device has confirmed them.
  std::weak_ptr<RestService> weak = weak_from_this();
  // Built before the call because the items are moved into it just below; afterwards there would
  // be nothing left to describe.
  std::string audit = DescribeRegisterWrite("key \"" + key_name + "\"", id, *items.value);
  dispatcher->WriteRegistersAsync(
      std::move(*items.value), m_settings.call_timeout_ms,
      [weak, respond, audit = std::move(audit)](std::vector<RegisterReading> readings) {
        const auto self = weak.lock();
        if (!self) return;
        --self->m_register_calls;
        std::vector<uint16_t> unconfirmed;
        // Becomes true as soon as one register is not marked DeviceAway. It stays false for an
        // empty result as well, which then gets the 503.
        bool handed = false;
        for (const RegisterReading& reading : readings) {
          if (reading.freshness != RegisterFreshness::DeviceAway) handed = true;
          if (!HasValue(reading.freshness)) unconfirmed.push_back(reading.address);
        }
        if (!handed) {
          self->Problem(respond, 503, "the device went offline before it confirmed the write");
          return;
        }
        // Logged before the confirmations are looked at, so a write that ends in 504 leaves its
        // line too, since it may have taken effect.
        CALM_LOG(kLogInfo, audit);
        if (unconfirmed.empty()) {
          self->Json(respond, 202, {{"status", "accepted"}, {"registers", readings.size()}});
          return;
        }
        // With three registers, one of them confirmed and two timed out, the detail says 2 of the
        // 3 and the missing member lists those two addresses.
        std::string detail = "the device did not confirm " + std::to_string(unconfirmed.size()) +
                             " of the " + std::to_string(readings.size()) +
                             " registers in time (see missing); they may have been written";
        // ProblemJson returns finished text, so it is parsed again to add a member to the standard
        // problem fields.
        nlohmann::json problem = nlohmann::json::parse(ProblemJson(504, detail));
        problem["missing"] = unconfirmed;
        self->Answer(respond, 504, {{"Content-Type", kProblemMediaType}}, problem.dump());
      });
}

}  // namespace calm_nest::rest_api
