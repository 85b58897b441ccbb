// calmnest-client: authenticates at the server's client port for one device, then reads and writes
// its registers, once or as a load run.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/load_run.h"
#include "calmnest_tool_lib/simulated_registers.h"
#include "calmnest_tool_lib/tool_main_support.h"

namespace {

using namespace calm_nest::tools;
using Milliseconds = std::chrono::milliseconds;

// 101 and 102 repeat the numbers of the authentication answers they stand for. The epilog lists
// the codes for users, so a change here must be made there too.
constexpr int kExitTimeout = 4;
constexpr int kExitProtocol = 5;
constexpr int kExitWrongPassword = 101;
constexpr int kExitRefused = 102;

// Upper bounds for ReadPlan: 1u << 20 is 1,048,576 waiting requests, and a rate of 1e7 leaves 100
// ns between requests.
constexpr uint64_t kMaxInflight = 1u << 20;
constexpr double kMaxRate = 1e7;
// The help for --timeout-ms states 3000 as well; keep the two equal.
constexpr Milliseconds kDefaultTimeout{3000};
constexpr double kNanosecondsPerMillisecond = 1e6;
constexpr const char* kProgram = "calmnest-client";

constexpr const char* kSynopsis =
    "usage: calmnest-client --port PORT --device ID --password TEXT [--read START:COUNT]...\n"
    "                       [--write ADDR=VALUE]... [options]\n"
    "\n"
    "Dials the server's client port, authenticates for one device and sends the writes (register\n"
    "items, 135, three per request) and then one read (137) of all --read ranges. Without\n"
    "--repeat it prints each request's outcome and the registers of each answer as a table; with\n"
    "--repeat it sends the same requests N times and prints counts, answers per second and\n"
    "latency percentiles.\n"
    "\n"
    "options:\n";

constexpr const char* kEpilog =
    "\n"
    "ID is 32 hex digits, byte 0 first; dashes and braces are ignored. The password travels as\n"
    "text (base64 is the normal form), at most 36 bytes. Numbers may be written as 0x... hex.\n"
    "\n"
    "exit codes:\n"
    "  0    authenticated and every request answered\n"
    "  2    usage error (also an unreadable --ca file)\n"
    "  3    connection failure: cannot connect, TLS failed, or the server closed the connection\n"
    "  4    time-out: no authentication answer, or some request unanswered within --timeout-ms\n"
    "       (the device did not answer in time; requests the server refuses are answered 102)\n"
    "  5    the server's first answer was not an authentication answer, or a request was\n"
    "       answered with something other than register data (33)\n"
    "  101  wrong password (authentication answer 101)\n"
    "  102  refused (authentication answer 102: the device is not connected, or it does not\n"
    "       speak Calmnest), or some request answered 102; the message says why as far as the\n"
    "       answer tells: the device is away, or the server refused that request (too many\n"
    "       registers for one read, its pacing full, too many requests waiting)\n"
    "With several outcomes the first of 3, 4, 102 in this order wins, then 5.\n";

void DeclareOptions(CommandLine& options) {
  AddServerOptions(options, "server client port (required)");
  options.AddOption("device", "ID", "id of the wanted device, 32 hex digits (required)");
  AddPasswordOptions(options, "the device's");
  options.AddOption("key", "HEX", "client key, 32 hex digits (default: random)");
  options.AddOption("read", "START:COUNT", "read COUNT registers from START (repeatable)", true);
  options.AddOption("write", "ADDR=VALUE", "write VALUE to register ADDR (repeatable)", true);
  options.AddOption("repeat", "N", "load run: send the requests N times");
  options.AddOption("rate", "R", "load run: R requests per second (default 0: no pacing)");
  options.AddOption("inflight", "K", "load run: at most K requests waiting (default 1)");
  options.AddOption("timeout-ms", "MS",
                    "time allowed for the authentication answer and for each request's answer "
                    "(default 3000)");
  options.AddOption("connect-timeout-ms", "MS", "time allowed to connect (default 5000)");
  options.AddFlag("verbose", "print every answer frame (not with --repeat)");
  options.AddFlag("help", "print this help");
}

size_t RegisterCount(const std::vector<ReadRange>& ranges) {
  size_t registers = 0;
  for (const ReadRange& range : ranges) registers += range.count;
  return registers;
}

// What the command line asks for, filled by ReadPlan; the run functions take it as const. load
// chooses between RunLoadPlan and RunOnce, and load_settings matters only for the first.
struct Plan {
  ClientSettings client;
  std::vector<ReadRange> reads;
  std::vector<WriteItem> writes;
  bool load = false;
  LoadSettings load_settings;
  Milliseconds timeout = kDefaultTimeout;
  bool verbose = false;
};

std::optional<std::string> ReadPlan(const CommandLine& options, Plan& plan) {
  ClientSettings& client = plan.client;
  if (auto error = ReadServerEndpoint(options, client.endpoint)) return error;
  const auto device = ParseDeviceId(options.Value("device").value_or(""));
  if (!device) return "--device needs 32 hex digits";
  if (device->IsZero()) return "--device must not be all zero";
  client.device = *device;
  if (auto error = ReadPassword(options, client.password)) return error;
  if (auto key = options.Value("key")) {
    const auto parsed = ParseClientKey(*key);
    if (!parsed) return "--key needs 32 hex digits";
    client.client_key = *parsed;
  } else {
    client.client_key = RandomClientKey();
  }

  for (const std::string& text : options.Values("read")) {
    const auto range = ParseReadRange(text);
    if (!range) return "--read " + text + ": needs START:COUNT, COUNT >= 1, within 0..65535";
    plan.reads.push_back(*range);
  }
  if (plan.reads.size() > kMaxRangesPerRead) {
    return "at most " + std::to_string(kMaxRangesPerRead) + " --read ranges";
  }
  const size_t registers = RegisterCount(plan.reads);
  if (registers > RegisterDataCapacity(plan.reads.size())) {
    return "the --read ranges ask for " + std::to_string(registers) +
           " registers; one answer frame holds at most " +
           std::to_string(RegisterDataCapacity(plan.reads.size()));
  }
  for (const std::string& text : options.Values("write")) {
    const auto item = ParseWriteItem(text);
    if (!item) return "--write " + text + ": needs ADDR=VALUE, both 0..65535";
    plan.writes.push_back(*item);
  }
  if (plan.reads.empty() && plan.writes.empty()) return "nothing to do: give --read or --write";

  if (auto error = ReadPositiveMilliseconds(options, "timeout-ms", plan.timeout)) return error;
  if (auto error =
          ReadPositiveMilliseconds(options, "connect-timeout-ms", client.connect_timeout)) {
    return error;
  }

  plan.load = options.Has("repeat");
  if (!plan.load && (options.Has("rate") || options.Has("inflight"))) {
    return "--rate and --inflight need --repeat";
  }
  if (auto repeat = options.Value("repeat")) {
    const auto n = ParseUnsigned(*repeat, UINT64_MAX);
    if (!n || *n == 0) return "--repeat needs a number above 0";
    plan.load_settings.repeat = *n;
  }
  if (auto rate = options.Value("rate")) {
    double value = 0;
    try {
      size_t used = 0;
      value = std::stod(*rate, &used);
      if (used != rate->size()) throw std::invalid_argument(*rate);
    } catch (const std::exception&) {
      return "--rate needs requests per second";
    }
    if (!(value >= 0 && value <= kMaxRate)) return "--rate needs requests per second";
    plan.load_settings.rate = value;
  }
  if (auto inflight = options.Value("inflight")) {
    const auto k = ParseUnsigned(*inflight, kMaxInflight);
    if (!k || *k == 0) return "--inflight needs a number above 0";
    plan.load_settings.inflight = *k;
  }
  plan.load_settings.timeout = plan.timeout;
  plan.verbose = options.Has("verbose");
  return std::nullopt;
}

double ToMilliseconds(std::chrono::nanoseconds duration) {
  return static_cast<double>(duration.count()) / kNanosecondsPerMillisecond;
}

// A value's address is its block's start plus its index: a block starting at 100 with the values 7
// and 255 prints 100 with 0x0007 and 101 with 0x00FF.
void PrintBlocks(const std::vector<RegisterBlock>& blocks) {
  fmt::print("{:>7}  {:>5}  {:>6}\n", "address", "value", "hex");
  for (const RegisterBlock& block : blocks) {
    for (size_t i = 0; i < block.values.size(); ++i) {
      fmt::print("{:>7}  {:>5}  0x{:04X}\n", block.start + i, block.values[i], block.values[i]);
    }
  }
}

// Prints one request's outcome; returns the exit code it calls for. `read_registers`: how many
// registers the request read, 0 for a write.
int Report(const std::string& what, const ReadReply& read, size_t read_registers, bool verbose) {
  const Reply& reply = read.reply;
  switch (reply.status) {
    case ReplyStatus::Answered:
      fmt::print("{}: answered in {:.2f} ms\n", what, ToMilliseconds(reply.latency));
      if (verbose) fmt::print("  {}\n", DescribeFrame(reply.frame));
      if (ReadHeader(reply.frame)->function_code != kRegisterDataCode) {
        fmt::print("  not register data: {}\n", DescribeFrame(reply.frame));
        return kExitProtocol;
      }
      PrintBlocks(read.blocks);
      return kExitOk;
    case ReplyStatus::DeviceAway:
      fmt::print("{}: answered 102, {}\n", what, DescribeRefusal(reply, read_registers));
      if (verbose) fmt::print("  {}\n", DescribeFrame(reply.frame));
      return kExitRefused;
    case ReplyStatus::TimedOut:
      fmt::print("{}: no answer within the time-out\n", what);
      return kExitTimeout;
    case ReplyStatus::ConnectionLost:
      fmt::print("{}: connection lost\n", what);
      return kExitConnection;
  }
  return kExitProtocol;
}

// Combines two exit codes by rank: 3 beats 4, 4 beats 102, and these beat the rest. Worse(102, 4)
// finds no 3, then matches 4 and returns it; Worse(5, 102) gives 102. Without one of the three,
// the first failure stays: Worse(5, 0) and Worse(0, 5) both give 5.
int Worse(int current, int next) {
  for (int code : {kExitConnection, kExitTimeout, kExitRefused}) {
    if (current == code || next == code) return code;
  }
  return current != kExitOk ? current : next;
}

std::string DescribeReads(const std::vector<ReadRange>& ranges) {
  std::string text = "read";
  for (const ReadRange& range : ranges) text += fmt::format(" {}:{}", range.start, range.count);
  return text;
}

std::string DescribeWrites(const std::vector<WriteItem>& items) {
  std::string text = "write";
  for (const WriteItem& item : items) text += fmt::format(" {}={}", item.address, item.first_value);
  return text;
}

int RunOnce(CalmnestClient& client, const Plan& plan) {
  int code = kExitOk;
  for (size_t first = 0; first < plan.writes.size(); first += kMaxItemsPerWrite) {
    const size_t last = std::min(plan.writes.size(), first + kMaxItemsPerWrite);
    const std::vector<WriteItem> chunk(plan.writes.begin() + static_cast<std::ptrdiff_t>(first),
                                       plan.writes.begin() + static_cast<std::ptrdiff_t>(last));
    const auto replies = client.Write(chunk, plan.timeout);
    code = Worse(code, Report(DescribeWrites(chunk), replies.front(), 0, plan.verbose));
  }
  if (!plan.reads.empty()) {
    code = Worse(code, Report(DescribeReads(plan.reads), client.Read(plan.reads, plan.timeout),
                              RegisterCount(plan.reads), plan.verbose));
  }
  return code;
}

int RunLoadPlan(CalmnestClient& client, const Plan& plan) {
  const FrameAddress address = client.RequestAddress();
  std::vector<Frame> requests;
  for (size_t first = 0; first < plan.writes.size(); first += kMaxItemsPerWrite) {
    const size_t last = std::min(plan.writes.size(), first + kMaxItemsPerWrite);
    requests.push_back(
        BuildWriteRequest(address, kClientWriteCode,
                          {plan.writes.begin() + static_cast<std::ptrdiff_t>(first),
                           plan.writes.begin() + static_cast<std::ptrdiff_t>(last)}));
  }
  if (!plan.reads.empty()) {
    requests.push_back(BuildReadRequest(address, kClientReadCode, plan.reads));
  }
  const LoadReport report = RunLoad(client, requests, plan.load_settings);
  fmt::print("requests sent     {}\n", report.sent);
  fmt::print("answered          {}\n", report.answered);
  fmt::print("timed out         {}\n", report.timed_out);
  fmt::print("device away (102) {}\n", report.device_away);
  fmt::print("refused (102)     {}\n", report.refused);
  fmt::print("connection lost   {}\n", report.lost);
  fmt::print("late answers      {}\n", client.LateAnswers());
  fmt::print("elapsed           {:.3f} s\n", std::chrono::duration<double>(report.elapsed).count());
  fmt::print("answers/s         {:.1f}\n", report.AnsweredPerSecond());
  fmt::print("latency ms        p50 {:.3f}  p90 {:.3f}  p99 {:.3f}  max {:.3f}\n",
             ToMilliseconds(report.Percentile(50)), ToMilliseconds(report.Percentile(90)),
             ToMilliseconds(report.Percentile(99)), ToMilliseconds(report.Percentile(100)));
  if (report.lost != 0) return kExitConnection;
  if (report.timed_out != 0) return kExitTimeout;
  if (report.device_away != 0 || report.refused != 0) return kExitRefused;
  return kExitOk;
}

int Authenticate(CalmnestClient& client, const Plan& plan) {
  const AuthResult auth = client.Connect(plan.timeout);
  const std::string device = FormatDeviceId(plan.client.device) + " " + plan.client.device.Label();
  switch (auth.status) {
    case AuthStatus::Accepted:
      fmt::print("authenticated for device {} at {} with client key {}\n", device,
                 plan.client.endpoint.Describe(), FormatClientKey(plan.client.client_key));
      std::fflush(stdout);
      return kExitOk;
    case AuthStatus::WrongPassword:
      fmt::print(stderr, "{}: wrong password for device {}\n", kProgram, device);
      return kExitWrongPassword;
    case AuthStatus::Refused:
      fmt::print(stderr, "{}: refused: device {} not connected or not a Calmnest device\n",
                 kProgram, device);
      return kExitRefused;
    case AuthStatus::TimedOut:
      fmt::print(stderr, "{}: timed out: {}\n", kProgram, auth.detail);
      return kExitTimeout;
    case AuthStatus::ConnectFailed:
    case AuthStatus::Closed:
      fmt::print(stderr, "{}: {}: {}\n", kProgram, ToString(auth.status), auth.detail);
      return kExitConnection;
    case AuthStatus::UnexpectedAnswer:
      fmt::print(stderr, "{}: unexpected answer: {}\n", kProgram, auth.detail);
      return kExitProtocol;
  }
  return kExitProtocol;
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  // A returned value ends the program with that exit code; without one, the plan is filled and the
  // run goes on.
  if (auto code = ReadArguments({kProgram, kSynopsis, kEpilog}, argc, argv, DeclareOptions,
                                ReadPlan, plan)) {
    return *code;
  }

  std::unique_ptr<CalmnestClient> client;
  // An exception from the constructor is reported as a usage error, before Connect is called.
  try {
    client = std::make_unique<CalmnestClient>(plan.client);
  } catch (const std::exception& error) {
    return UsageError(kProgram, error.what());
  }
  if (const int code = Authenticate(*client, plan); code != kExitOk) return code;
  const int code = plan.load ? RunLoadPlan(*client, plan) : RunOnce(*client, plan);
  std::fflush(stdout);
  return code;
}
