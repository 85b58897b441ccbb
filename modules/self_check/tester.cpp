#include "tester.h"

#include <exception>
#include <utility>

#include "calm_nest/console_output.h"
#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/log_limiter.h"
#include "printable_text.h"

namespace calm_nest::self_check {

namespace {

// The console is bounded like the log: the port needs no key, so anyone who reaches it could
// otherwise fill standard output as fast as they can send.
LogLimiter& RequestLines() {
  static LogLimiter limiter;
  return limiter;
}

}  // namespace

Tester::~Tester() {
  std::shared_ptr<IHttpServer> server;
  {
    std::lock_guard lock(m_mutex);
    // Taken out under the lock but stopped after its release, so the mutex is not held while the
    // server shuts down.
    server.swap(m_http_server);
  }
  if (!server) return;
  // An exception leaving a destructor would end the process, so it is logged here.
  try {
    server->Stop();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось остановить HTTP сервер: ") + error.what());
  }
}

void Tester::Test() {
  try {
    std::lock_guard lock(m_mutex);
    if (m_http_server) return;

    const SelfCheckSettingsResult& settings = m_settings;
    if (settings.error) CALM_LOG(kLogError, *settings.error);
    if (settings.http_port == 0) {
      CALM_LOG(kLogTrace, "HTTP самопроверка отключена: SelfCheck.HTTP_PORT = 0");
      return;
    }

    // The core has already logged a failed creation.
    const std::shared_ptr<IObject> object = GlobalCreator::CreateObject(std::string(kHttpServerId));
    if (!object) return;
    auto server = std::dynamic_pointer_cast<IHttpServer>(object);
    if (!server) {
      CALM_LOG(kLogError, "Не удалось преобразовать объект " + std::string(kHttpServerId) +
                              " к интерфейсу IHttpServer");
      return;
    }
    m_http_server = server;
    HttpServerOptions options;
    options.role = ListenerRole::kSelfCheck;
    server->SetOptions(options);
    server->AddHandler(kSelfCheckPath, &Tester::HandleRequest);
    if (!server->Start(settings.http_port)) {
      CALM_LOG(kLogError, "Не удалось запустить HTTP сервер самопроверки на порту " +
                              std::to_string(settings.http_port));
    }
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Самопроверка не запущена: ") + error.what());
  }
}

void Tester::HandleRequest(std::unique_ptr<IHttpRequest> request, HttpResponder respond) {
  try {
    if (const auto verdict = request ? RequestLines().Admit() : LogLimiter::Verdict{};
        verdict.write) {
      const std::string line =
          WithSuppressedCount("request path = " + PrintableText(request->GetPath()) +
                                  " query = " + PrintableText(request->GetQuery()) +
                                  " body = " + PrintableText(request->GetBody()),
                              verdict.suppressed) +
          "\n";
      PrintToStandardOutput(line);
    }
    if (respond) respond(HttpHeaders{}, kSelfCheckBody, kSelfCheckStatus);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось ответить на запрос: ") + error.what());
  }
}

}  // namespace calm_nest::self_check
