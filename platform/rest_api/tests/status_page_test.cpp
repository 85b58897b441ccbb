/*
 * Tests the status page at two levels: StatusPage alone, which loads a fixed set of files and
 * finds them by exact path, and the RestService that serves them beside the API. The service tests
 * build a service through ServiceFixture, pass it a FakeRequest and read the reply from an Answer,
 * with no socket or hub involved. They cover which routes need a key, what a missing page does to
 * the API, how wrong keys are logged and which scope a key reports.
 */
#include "status_page.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_key_file.h"
#include "calm_nest/task.h"
#include "in_process_core.h"
#include "rest_service.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace calm_nest::rest_api {
namespace {

using test::TempDir;

// A web directory holding the page's files, each with a content of its own, and files beside them
// that must never be served.
class WebDir {
 public:
  // api_keys lies one level above web, exactly where "/../api_keys" would lead if paths were
  // joined to the directory. notes.txt lies inside web, so it shows that being in the directory is
  // not enough to be served.
  WebDir() {
    m_dir.Write("web/index.html", "<!DOCTYPE html><title>page</title>");
    m_dir.Write("web/status.css", "body{}");
    m_dir.Write("web/status.js", "'use strict';");
    m_dir.Write("web/favicon.svg", "<svg/>");
    m_dir.Write("web/notes.txt", "not part of the page");
    m_dir.Write("api_keys", "secret next to the page");
  }
  std::string Web() const { return (m_dir.Path() / "web").string(); }
  const TempDir& Dir() const { return m_dir; }

 private:
  TempDir m_dir;
};

// "/" and "/index.html" give the same content. The distinct contents show that no path is mapped
// to another file.
TEST(StatusPage, ServesEachFileOfThePageWithItsMediaType) {
  WebDir web;
  const StatusPage page = StatusPage::Load(web.Web());
  EXPECT_TRUE(page.Missing().empty());
  struct Case {
    const char* path;
    const char* content;
    const char* media_type;
  };
  const Case cases[] = {
      {"/", "<!DOCTYPE html><title>page</title>", "text/html; charset=utf-8"},
      {"/index.html", "<!DOCTYPE html><title>page</title>", "text/html; charset=utf-8"},
      {"/status.css", "body{}", "text/css; charset=utf-8"},
      {"/status.js", "'use strict';", "text/javascript; charset=utf-8"},
      {"/favicon.svg", "<svg/>", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    const StatusPage::File* file = page.Find(c.path);
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_TRUE(file->loaded) << c.path;
    EXPECT_EQ(file->content, c.content) << c.path;
    EXPECT_EQ(file->media_type, c.media_type) << c.path;
  }
}

// Find compares the whole path as it stands: it does not decode, normalise, fold case or cut off a
// query, so any variant of a known path is unknown.
TEST(StatusPage, EveryOtherPathIsUnknownWhateverTheDirectoryHolds) {
  WebDir web;
  const StatusPage page = StatusPage::Load(web.Web());
  for (const char* path :
       {"", "/notes.txt", "/../api_keys", "/web/status.js", "//status.js", "/status.js/",
        "/./status.js", "/status.js/..", "/INDEX.HTML", "/index.htm", "/status.js?x=1",
        "/status.js%00", "status.js", "/api/v1/status", "/%2e%2e/api_keys", "/index.html/"}) {
    EXPECT_EQ(page.Find(path), nullptr) << path;
  }
}

// A page file that could not be loaded is still found, with loaded false; nullptr is kept for
// paths that are not part of the page. The script is one byte over the limit, 1048577 bytes
// against 1048576.
TEST(StatusPage, MissingOrOversizedFilesAreNamedAndLeftUnloaded) {
  TempDir dir;
  dir.Write("index.html", "<!DOCTYPE html>");
  dir.Write("status.js", std::string(StatusPage::kMaxFileBytes + 1, 'x'));
  const StatusPage page = StatusPage::Load(dir.Path().string());

  const StatusPage::File* index = page.Find("/");
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->loaded);
  for (const char* path : {"/status.css", "/status.js", "/favicon.svg"}) {
    const StatusPage::File* file = page.Find(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_FALSE(file->loaded) << path;
  }
  ASSERT_EQ(page.Missing().size(), 3u);
  // rfind with position 0 tests for a prefix. The reason in the brackets is left open here, while
  // the size message is compared in full.
  EXPECT_EQ(page.Missing()[0].rfind("status.css (", 0), 0u) << page.Missing()[0];
  EXPECT_EQ(page.Missing()[1], "status.js (larger than 1048576 bytes)");
  EXPECT_EQ(page.Missing()[2].rfind("favicon.svg (", 0), 0u) << page.Missing()[2];
}

TEST(StatusPage, HeadersForbidInlineCodeFramingAndSniffing) {
  const HttpHeaders headers = StatusPageHeaders("text/html; charset=utf-8");
  EXPECT_EQ(headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(headers.at("X-Content-Type-Options"), "nosniff");
  const std::string& policy = headers.at("Content-Security-Policy");
  for (const char* directive :
       {"default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
        "frame-ancestors 'none'", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
  }
  // Rules out 'unsafe-inline' and 'unsafe-eval' in one search; the next check rules out wildcard
  // sources. Either would undo the directives above.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(policy.find('*'), std::string::npos) << policy;
}

// A request as the HTTP server hands it to the REST service.
class FakeRequest : public IHttpRequest {
 public:
  // The path is handed on undecoded, as both target and path, so decoding stays the service's
  // work. Query and body are always empty.
  FakeRequest(std::string method, std::string path, std::string authorization = {},
              std::string peer = {})
      : m_method(std::move(method)),
        m_path(std::move(path)),
        m_authorization(std::move(authorization)),
        m_peer(std::move(peer)) {}
  std::string_view GetMethod() override { return m_method; }
  const std::string& GetBody() override { return m_body; }
  std::string_view GetTarget() override { return m_path; }
  std::string_view GetPath() override { return m_path; }
  std::string_view GetQuery() override { return {}; }
  // Knows a single header, spelled exactly like this; any other name gives an empty string.
  std::string GetHeader(std::string_view name) override {
    return name == "Authorization" ? m_authorization : std::string();
  }
  std::string GetPeerAddress() override { return m_peer; }

 private:
  std::string m_method;
  std::string m_path;
  std::string m_authorization;
  std::string m_peer;
  std::string m_body;
};

// A status of 0 means that no reply was delivered, since the callback in Call sets all three
// fields together.
struct Answer {
  uint32_t status = 0;
  HttpHeaders headers;
  std::string body;
};

// The REST service without a hub: the page and the routes that need no device.
class ServiceFixture : public testing::Test {
 protected:
  // The keys file is "keys", not the api_keys that WebDir writes, so no key is valid until a test
  // creates that file. The empty weak_ptr stands for the absent hub.
  std::shared_ptr<RestService> MakeService(const std::string& web_dir) {
    RestSettings settings;
    settings.api_keys_file = (m_web.Dir().Path() / "keys").string();
    settings.web_dir = web_dir;
    settings.workers = 1;
    return std::make_shared<RestService>(settings, std::weak_ptr<IConnectionHub>(), nullptr,
                                         [](int, const std::string&) {});
  }

  // Suits requests that are answered before Handle returns: the callback writes to a local through
  // a reference, and that local is returned right afterwards. The body is copied because it
  // arrives as a view.
  static Answer Call(RestService& service, const std::string& method, const std::string& path,
                     const std::string& authorization = {}, const std::string& peer = {}) {
    Answer answer;
    service.Handle(std::make_unique<FakeRequest>(method, path, authorization, peer),
                   [&answer](const HttpHeaders& headers, std::string_view body, uint32_t status) {
                     answer.status = status;
                     answer.headers = headers;
                     answer.body = std::string(body);
                   });
    return answer;
  }

  // The keys file the tests write must not be group-writable, or it would be refused.
  test::ScopedUmask m_umask{022};
  // Declared after m_umask, so the mask is already in force when the files are written.
  WebDir m_web;
};

// No request here carries a key. The page answers 200 and the API 401, so the page's exemption
// does not spread to the API.
TEST_F(ServiceFixture, ThePageNeedsNoKeyAndCarriesItsPolicyWhileTheApiStillDoes) {
  const auto service = MakeService(m_web.Web());
  const Answer page = Call(*service, "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<!DOCTYPE html><title>page</title>");
  EXPECT_EQ(page.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.at("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page.headers.at("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);

  const Answer script = Call(*service, "GET", "/status.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.headers.at("Content-Type"), "text/javascript; charset=utf-8");

  EXPECT_EQ(Call(*service, "GET", "/api/v1/status").status, 401u);
  EXPECT_EQ(Call(*service, "GET", "/notes.txt").status, 404u);
  // An encoded dot segment is a malformed path and gets 400, where a well-formed but unknown path
  // gets 404.
  EXPECT_EQ(Call(*service, "GET", "/%2e%2e/api_keys").status, 400u);
  // A known path with the wrong method is 405, and Allow names the method that works.
  const Answer post = Call(*service, "POST", "/");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.headers.at("Allow"), "GET");
  service->Stop();
}

// Wrong keys are tried by the hundred thousand: each is refused, and the log says so with the
// peer's address, never the key, at most once a second with the count of those left out.
class WrongKeyLogTest : public ServiceFixture {
 protected:
  test::InProcessCore m_core;  // captures the service's log lines
};

TEST_F(WrongKeyLogTest, WrongKeysAreWarnedWithThePeerAndNeverTheKeyOnceASecond) {
  constexpr int kTries = 2000;
  constexpr const char* kPeer = "192.0.2.7";
  constexpr const char* kWarning = "REST API: unknown API key from ";
  const auto service = MakeService(m_web.Web());
  // Taken before the first request, so the measured time covers all the tries.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kTries; ++i) {
    // The common prefix lets one search per log line find any of the 2000 keys.
    const std::string key = "guess-" + std::to_string(i);
    ASSERT_EQ(Call(*service, "GET", "/api/v1/status", "Bearer " + key, kPeer).status, 401u);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  service->Stop();

  std::vector<test::InProcessCore::LogLine> warnings;
  for (const auto& line : m_core.Logs()) {
    EXPECT_EQ(line.text.find("guess-"), std::string::npos) << line.text;
    if (line.text.find(kWarning) != std::string::npos) warnings.push_back(line);
  }
  ASSERT_FALSE(warnings.empty());
  // One warning at the start plus one for each full second. A run of 2.4 seconds is cut to 2 by
  // duration_cast and so allows at most 3 warnings.
  EXPECT_LE(warnings.size(), static_cast<size_t>(1 + seconds));
  EXPECT_EQ(warnings[0].level, kLogWarning);
  const std::string first = warnings[0].text;
  // The first warning must end with the peer's address, as nothing has been left out yet that
  // could be counted. The text has 31 characters and the address 9, so the last 40 are compared.
  EXPECT_EQ(first.substr(first.size() - std::string(kWarning).size() - std::string(kPeer).size()),
            std::string(kWarning) + kPeer);
}

// A missing web directory does not keep the service from being built. The page turns into a 404 in
// the API's problem format, and /healthz still answers without a key.
TEST_F(ServiceFixture, AServerWithoutThePageFilesAnswersNotFoundAndKeepsTheApi) {
  const auto service = MakeService((m_web.Dir().Path() / "nowhere").string());
  const Answer page = Call(*service, "GET", "/");
  EXPECT_EQ(page.status, 404u);
  EXPECT_EQ(page.headers.at("Content-Type"), "application/problem+json");
  EXPECT_EQ(Call(*service, "GET", "/healthz").status, 200u);
  service->Stop();
}

TEST_F(ServiceFixture, StatusTellsTheKeysScope) {
  const std::string read_key = GenerateKey();
  const std::string write_key = GenerateKey();
  // The file holds digests, while the requests below send the keys themselves. It is written
  // before MakeService, so it is in place when the service is built. The two lines are joined with
  // nothing between them, so FormatKeyLine has to end its own line.
  m_web.Dir().Write("keys", FormatKeyLine({"viewer", KeyScope::Read, DigestOfKey(read_key)}) +
                                FormatKeyLine({"admin", KeyScope::Write, DigestOfKey(write_key)}));
  const auto service = MakeService(m_web.Web());
  for (const auto& [key, scope] : {std::pair{read_key, "read"}, std::pair{write_key, "write"}}) {
    const Answer status = Call(*service, "GET", "/api/v1/status", "Bearer " + key);
    // Stops at a refused key and shows the body, before fields are read that an error reply need
    // not have.
    ASSERT_EQ(status.status, 200u) << status.body;
    const auto document = nlohmann::json::parse(status.body);
    EXPECT_EQ(document["key_scope"], scope);
    EXPECT_EQ(document["mqtt"]["connected"], false);
    // With no connection made so far, the field is null rather than a time.
    EXPECT_TRUE(document["mqtt"]["last_connect"].is_null());
    EXPECT_EQ(document["devices_connected"], 0);
  }
  service->Stop();
}

}  // namespace
}  // namespace calm_nest::rest_api
