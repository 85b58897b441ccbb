// The operator's metric documents against the real server: the table of docs/metrics.md, the
// example alert rules and the example Grafana dashboard must name exactly the metric families the
// launcher's /metrics declares, alone and in a cluster (where the journal stream's families join).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_support.h"
#include "e2e_server.h"

namespace calm_nest::test {
namespace {

const std::string kDocs = std::string(CALMNEST_SOURCE_DIR) + "/docs/";
const std::string kMetricsPage = kDocs + "metrics.md";
const std::string kAlertRules = kDocs + "examples/calmnest-alerts.yml";
const std::string kDashboard = kDocs + "examples/calmnest-grafana-dashboard.json";

// What the "Shown" column of the metrics table says of a family.
constexpr char kShownAlways[] = "always";
constexpr char kShownCluster[] = "cluster";
constexpr char kShownByPrometheus[] = "prometheus";

struct DocumentedMetric {
  std::string type;
  std::string shown;
};
using Documented = std::map<std::string, DocumentedMetric>;
// Family name to its "# TYPE".
using Families = std::map<std::string, std::string>;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Calls `take` with the match of every line of `text` in which `pattern` is found.
template <typename Take>
void ForEachMatchingLine(const std::string& text, const std::regex& pattern, Take take) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, pattern)) take(match);
  }
}

// Rows of the table "| `name` | type | labels | shown | meaning |".
Documented ReadMetricsTable(const std::string& markdown) {
  static const std::regex row(R"(^\| `([a-zA-Z_:][a-zA-Z0-9_:]*)` \|([^|]*)\|[^|]*\|([^|]*)\|)");
  Documented table;
  ForEachMatchingLine(markdown, row, [&](const std::smatch& match) {
    const std::string type = Trim(match[2]);
    // The table of reasons has no type column.
    if (type == "counter" || type == "gauge" || type == "histogram") {
      table[match[1]] = {type, Trim(match[3])};
    }
  });
  return table;
}

Families ScrapedFamilies(const std::string& exposition) {
  static const std::regex type_line(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) ([a-z]+)$)");
  Families families;
  ForEachMatchingLine(exposition, type_line,
                      [&](const std::smatch& match) { families[match[1]] = match[2]; });
  return families;
}

Families DocumentedFamilies(const Documented& table, const std::set<std::string>& shown) {
  Families families;
  for (const auto& [name, metric] : table) {
    if (shown.count(metric.shown) != 0) families[name] = metric.type;
  }
  return families;
}

size_t Indent(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? line.size() : first;
}

// The `expr:` values of a rules file, plain or as a folded/literal block (">-", "|").
std::vector<std::string> RuleExpressions(const std::string& yaml) {
  std::vector<std::string> lines;
  std::istringstream in(yaml);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> expressions;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t key = line.find("expr:");
    if (key == std::string::npos || Trim(line.substr(0, key)) != "") continue;
    std::string value = Trim(line.substr(key + std::string("expr:").size()));
    if (!value.empty() && (value[0] == '>' || value[0] == '|')) {
      value.clear();
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (Trim(lines[j]).empty()) continue;
        if (Indent(lines[j]) <= key) break;
        value += Trim(lines[j]) + " ";
        i = j;
      }
    }
    expressions.push_back(Trim(value));
  }
  return expressions;
}

void CollectExpressions(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if (key == "expr" && value.is_string()) {
        out.push_back(value.get<std::string>());
      } else {
        CollectExpressions(value, out);
      }
    }
  } else if (node.is_array()) {
    for (const auto& item : node) CollectExpressions(item, out);
  }
}

std::vector<std::string> DashboardExpressions(const std::string& json) {
  std::vector<std::string> expressions;
  CollectExpressions(nlohmann::json::parse(json), expressions);
  return expressions;
}

// The metric names a PromQL expression selects: identifiers that are neither functions (followed
// by "("), keywords, label names (inside braces or the lists of by, without, on, ignoring,
// group_left, group_right) nor text in quotes, durations or numbers.
std::set<std::string> MetricNames(std::string expr) {
  expr = std::regex_replace(expr, std::regex(R"("([^"\\]|\\.)*"|'([^'\\]|\\.)*')"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\{[^}]*\})"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\[[^\]]*\])"), " ");
  expr = std::regex_replace(
      expr, std::regex(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\boffset\s+-?[0-9a-z]+)"), " ");
  static const std::set<std::string> keywords{
      "and",        "or",          "unless", "bool", "by",  "without", "on", "ignoring",
      "group_left", "group_right", "offset", "inf",  "nan", "Inf",     "NaN"};
  static const std::regex identifier(R"(([0-9.]*)([a-zA-Z_:][a-zA-Z0-9_:]*)(\s*\()?)");
  std::set<std::string> names;
  for (std::sregex_iterator it(expr.begin(), expr.end(), identifier), end; it != end; ++it) {
    const auto& match = *it;
    if (match[1].length() != 0) continue;  // part of a number such as 1e-9
    if (match[3].matched) continue;        // a function or an aggregation
    if (keywords.count(match[2]) != 0) continue;
    names.insert(match[2]);
  }
  return names;
}

std::string Join(const Families& families) {
  std::string text;
  for (const auto& [name, type] : families) text += "  " + name + " " + type + "\n";
  return text;
}

std::string ScrapeMetrics(const Server& server) {
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
  while (body.empty() && std::chrono::steady_clock::now() < deadline) {
    body = LoopbackHttpGet(server.Port("REST"), "/metrics");
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return body;
}

const std::string kRestSettings = "[RestApi]\nPORT = {port:REST}\nBIND_ADDRESS = 127.0.0.1\n";

TEST(MetricNamesOfPromQl, TakesMetricsAndLeavesFunctionsLabelsAndLiterals) {
  const struct {
    const char* expr;
    std::set<std::string> names;
  } cases[] = {
      {R"(up{job="calmnest"} == 0)", {"up"}},
      {R"(sum by (job, reason) (rate(a_total{reason=~"x|y"}[5m])) > 1)", {"a_total"}},
      {R"(g < 0.8 * max_over_time(g{job="c"}[30m]) and max_over_time(h[1h]) >= 5)", {"g", "h"}},
      {R"(sum(rate(a[5m])) / clamp_min(sum(rate(b[5m])), 1e-9))", {"a", "b"}},
      {R"(a{instance=~"$instance"} * on (instance) group_left (node) b offset 5m)", {"a", "b"}},
      {R"(sum without (node) (c) > bool 1 unless d)", {"c", "d"}},
      {R"x(label_replace(e, "dst", "$1", "src", "(.*)"))x", {"e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricNames(c.expr), c.names) << c.expr;
}

TEST(RuleExpressionsOfYaml, ReadsPlainAndBlockValues) {
  const std::string yaml =
      "groups:\n"
      "  - rules:\n"
      "      - alert: One\n"
      "        expr: up == 0\n"
      "      - alert: Two\n"
      "        expr: >-\n"
      "          a\n"
      "          > b\n"
      "        for: 1m\n";
  EXPECT_EQ(RuleExpressions(yaml), (std::vector<std::string>{"up == 0", "a > b"}));
}

// Every PromQL expression of the alert rules and the dashboard names only documented metrics.
TEST(MetricDocuments, ExpressionsNameOnlyDocumentedMetrics) {
  const Documented table = ReadMetricsTable(ReadText(kMetricsPage));
  ASSERT_FALSE(table.empty()) << "no metric rows in " << kMetricsPage;
  const std::map<std::string, std::vector<std::string>> documents{
      {kAlertRules, RuleExpressions(ReadText(kAlertRules))},
      {kDashboard, DashboardExpressions(ReadText(kDashboard))}};
  for (const auto& [document, expressions] : documents) {
    ASSERT_FALSE(expressions.empty()) << "no PromQL expression found in " << document;
    for (const std::string& expr : expressions) {
      const std::set<std::string> names = MetricNames(expr);
      EXPECT_FALSE(names.empty()) << document << ": no metric in " << expr;
      for (const std::string& name : names) {
        EXPECT_EQ(table.count(name), 1u) << document << ": " << name << " is not in the table of "
                                         << kMetricsPage << "\n  in " << expr;
      }
    }
  }
}

// The dashboard's expressions are valid PromQL: promtool checks them as recording rules.
TEST(MetricDocuments, DashboardExpressionsParse) {
  if (std::string(PROMTOOL_PATH).empty()) GTEST_SKIP() << "promtool is not installed";
  TempDir dir;
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  int index = 0;
  for (const std::string& expr : DashboardExpressions(ReadText(kDashboard))) {
    rules += "      - record: dashboard:expr" + std::to_string(index++) +
             "\n        expr: " + nlohmann::json(expr).dump() + "\n";
  }
  dir.Write("dashboard.yml", rules);
  ChildProcess promtool(PROMTOOL_PATH, {"check", "rules", "dashboard.yml"}, dir.Path().string());
  EXPECT_EQ(promtool.Wait(kE2eWait), 0) << promtool.Stdout() << promtool.Stderr();
}

// A server alone declares exactly the families the table shows as "always", with their types.
TEST(MetricDocuments, ServerAloneDeclaresTheAlwaysShownFamilies) {
  const Families documented =
      DocumentedFamilies(ReadMetricsTable(ReadText(kMetricsPage)), {kShownAlways});
  ServerOptions options;
  options.extra_settings = kRestSettings;
  Server server(options);
  const std::string body = ScrapeMetrics(server);
  ASSERT_FALSE(body.empty()) << server.Report();
  const Families scraped = ScrapedFamilies(body);
  EXPECT_EQ(scraped, documented) << "/metrics declares:\n"
                                 << Join(scraped) << "docs/metrics.md lists as always shown:\n"
                                 << Join(documented);
}

// promtool's lint of the exposition format passes on a real scrape, taken once a client's request
// went to a device and back, so that every family of a server alone has samples.
TEST(MetricDocuments, PromtoolPassesARealScrape) {
  if (std::string(PROMTOOL_PATH).empty()) GTEST_SKIP() << "promtool is not installed";
  constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
  constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
  ServerOptions options;
  options.extra_settings = kRestSettings;
  Server server(options);
  DeviceLog log;
  auto device = StartSimulatedDevice(
      SimulatedDevice(server.DeviceEndpoint(false), kDeviceId, kPassword), log);
  ASSERT_TRUE(device->WaitUntilConnected(1, kE2eWait)) << server.Report();
  auto client = ConnectWhenClaimed([&] {
    tools::ClientSettings settings;
    settings.endpoint = server.ClientEndpoint(false);
    settings.device = *tools::ParseDeviceId(kDeviceId);
    settings.password = *tools::MakePasswordField(kPassword);
    settings.client_key = tools::RandomClientKey();
    return std::make_unique<tools::CalmnestClient>(settings);
  });
  ASSERT_EQ(client->Read({{40, 2}}, kE2eWait).reply.status, tools::ReplyStatus::Answered);
  const std::string body = ScrapeMetrics(server);
  ASSERT_NE(body.find("calmnest_request_duration_seconds_count{protocol=\"calmnest_protocol\"} "),
            std::string::npos)
      << body;
  TempDir dir;
  dir.Write("metrics.txt", body);
  ChildProcess promtool("/bin/sh",
                        {"-c", std::string(PROMTOOL_PATH) + " check metrics < metrics.txt"},
                        dir.Path().string());
  EXPECT_EQ(promtool.Wait(kE2eWait), 0) << promtool.Stdout() << promtool.Stderr() << "\n" << body;
}

// A cluster node adds the journal stream's families: together with the "always" ones they are
// exactly the table's "always" and "cluster" rows.
TEST(MetricDocuments, ClusterNodeDeclaresTheClusterFamiliesToo) {
  if (std::string(NATS_SERVER_PATH).empty()) GTEST_SKIP() << "nats-server is not installed";
  const Families documented =
      DocumentedFamilies(ReadMetricsTable(ReadText(kMetricsPage)), {kShownAlways, kShownCluster});
  NatsServer nats;
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  ServerOptions options = ClusterNodeOptions(nats.Url(), "node-a");
  options.extra_settings += kRestSettings;
  Server server(options);
  const std::string body = ScrapeMetrics(server);
  ASSERT_FALSE(body.empty()) << server.Report();
  const Families scraped = ScrapedFamilies(body);
  EXPECT_EQ(scraped, documented) << "/metrics declares:\n"
                                 << Join(scraped)
                                 << "docs/metrics.md lists as always or cluster shown:\n"
                                 << Join(documented);
}

// Rows marked "prometheus" stand for series Prometheus makes itself; the server must not expose
// them, or the table would hide a family of its own under that mark.
TEST(MetricDocuments, PrometheusSeriesAreNotTheServers) {
  const Documented table = ReadMetricsTable(ReadText(kMetricsPage));
  for (const auto& [name, metric] : table) {
    EXPECT_TRUE(metric.shown == kShownAlways || metric.shown == kShownCluster ||
                metric.shown == kShownByPrometheus)
        << name << ": unknown \"Shown\" value " << metric.shown;
    if (metric.shown == kShownByPrometheus) {
      EXPECT_EQ(name.rfind("calmnest_", 0), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace calm_nest::test
