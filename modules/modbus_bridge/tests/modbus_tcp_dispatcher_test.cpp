/*
 * Drives ModbusTcpDispatcher from both ends through in-memory handlers and checks what reaches the
 * device, what reaches the clients and what is logged. A request enters through a client's
 * handler, crosses the dispatcher under a fresh transaction id and is recorded at the device end;
 * an answer injected there travels back under the client's id. A fresh dispatcher issues 1, 2, 3
 * and so on, so the tests write device-side ids as plain numbers and depend on the order in which
 * requests are sent. Time stands still unless a test sets its own clock and fires the timers, and
 * the clock has to be replaced before the first request. The last group reads gateway settings
 * from a temporary file and needs no dispatcher.
 */
#include "modbus_tcp_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "calm_nest/base_bidirectional_handler.h"
#include "manual_services.h"
#include "modbus_gateway_settings.h"
#include "modbus_test_frames.h"
#include "recording_handler.h"
#include "temp_dir.h"

namespace calm_nest::modbus_tcp {
namespace {

using calm_nest::test::ManualServices;
using calm_nest::test::RecordingHandler;
using test::Bytes;
using test::ExceptionResponse;
using test::Frame;
using test::HoldingResponse;
using test::ReadHolding;
using test::TransactionIdOf;

// Prefix of the dispatcher's log lines; a method name, a space and the message follow it, and
// Logged joins the parts in that order.
const std::string kName = "calm_nest::modbus_tcp::ModbusTcpDispatcher::";
// Logged when an answer's transaction id has no entry in the table: an unknown id, a second
// answer, or a request whose client or device has left.
const std::string kGone = "Пришёл ответ на запрос, которого уже нет. Возможно отключился клиент.";

DeviceId Device() {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(0x20 + i);
  return id;
}

// Takes the frame by value, so the caller's bytes keep their id and can still serve as the
// expected frame. The frame must hold at least two bytes, since bytes 0 and 1 are overwritten
// without a length check.
Bytes WithTransactionId(Bytes frame, uint16_t id) {
  WriteBigEndian16(frame.data() + kTransactionIdOffset, id);
  return frame;
}

// A device end that only notes the transaction ids it is sent, for runs of many requests.
class IdNotingDevice : public BaseBidirectionalHandler {
 public:
  // Nothing feeds this end from outside; answers enter through Answer, which passes them on
  // towards the dispatcher.
  HandleResult HandleForward(Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::NotSupported;
  }
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult) override {
    // Reads bytes 0 and 1 without a size check, relying on the dispatcher to have refused frames
    // below eight bytes.
    ids.push_back(ReadBigEndian16(block.data + kTransactionIdOffset));
    return HandleResult::Success;
  }
  // The span points into the by-value parameter, so the bytes live only until this call returns;
  // being marked writable, they may be rewritten in place by the receiver.
  HandleResult Answer(Bytes frame) {
    return PassForward({frame.data(), frame.size(), true}, AsyncHandleResult::Ok);
  }
  std::vector<uint16_t> ids;
};

// Starts each test with one attached device and no clients. A test that needs another device, or
// none, builds a dispatcher of its own.
class ModbusDispatcherTest : public ::testing::Test {
 protected:
  struct Client {
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    uint64_t id = 0;
  };

  void AttachDevice(std::shared_ptr<BaseBidirectionalHandler> device) {
    ServerHandlerInfo info;
    info.server_id = Device();
    info.handler = device;
    m_dispatcher->SetServerHandler(std::move(info));
  }
  void SetUp() override { AttachDevice(m_device); }

  Client AddClient() {
    Client client;
    ClientHandlerInfo info;
    info.handler = client.handler;
    client.id = m_dispatcher->AddClientHandler(std::move(info));
    EXPECT_NE(client.id, 0u);
    return client;
  }

  // The frame is a private copy, so a writable block may be rewritten in place without changing
  // the caller's bytes. The result is what the dispatcher's side returned to the client's tract,
  // which tells "answered with an exception" (Success) from "refused in silence" (an error).
  static HandleResult FromClient(const Client& client, Bytes frame, bool writable = true) {
    return client.handler->SendForward({frame.data(), frame.size(), writable},
                                       AsyncHandleResult::Ok);
  }
  HandleResult FromDevice(Bytes frame, bool writable = true) {
    return m_device->SendForward({frame.data(), frame.size(), writable}, AsyncHandleResult::Ok);
  }
  std::vector<Bytes> ToDevice() const {
    std::vector<Bytes> frames;
    for (const auto& block : m_device->Backward()) frames.push_back(block.bytes);
    return frames;
  }
  static std::vector<Bytes> ToClient(const Client& client) {
    std::vector<Bytes> frames;
    for (const auto& block : client.handler->Backward()) frames.push_back(block.bytes);
    return frames;
  }
  void SetGatewayExceptions(bool on) {
    ModbusGatewaySettings settings;
    settings.gateway_exceptions = on;
    m_dispatcher->SetGatewaySettings(settings);
  }
  // Compares the level and the whole line, not a part of it, so a changed number or word in a
  // message makes this return false. It searches everything logged since the fixture was built, in
  // no particular position.
  bool Logged(int level, const std::string& method, const std::string& message) const {
    for (const auto& line : m_services.Logs()) {
      if (line.level == level && line.text == kName + method + " " + message) return true;
    }
    return false;
  }

  // Declared before the dispatcher so that it is constructed first and destroyed last: the
  // dispatcher's logs and timers go through these services for its whole life. Keep this order.
  ManualServices m_services;
  std::shared_ptr<RecordingHandler> m_device = std::make_shared<RecordingHandler>();
  std::shared_ptr<ModbusTcpDispatcher> m_dispatcher = std::make_shared<ModbusTcpDispatcher>();
};

TEST_F(ModbusDispatcherTest, TwoClientsWithTheSameTransactionIdEachGetTheirOwnAnswer) {
  Client first = AddClient();
  Client second = AddClient();
  // Both requests carry client id 1 and differ in the register address, so a mix-up between the
  // clients would show in the frames.
  const Bytes first_request = ReadHolding(1, 0x0100);
  const Bytes second_request = ReadHolding(1, 0x0200);
  ASSERT_EQ(FromClient(first, first_request), HandleResult::Success);
  ASSERT_EQ(FromClient(second, second_request), HandleResult::Success);

  // Only the transaction id changes on the way to the device.
  EXPECT_EQ(ToDevice(), (std::vector<Bytes>{WithTransactionId(first_request, 1),
                                            WithTransactionId(second_request, 2)}));

  // Answered out of order; each answer reaches the client that asked, under its id 1.
  ASSERT_EQ(FromDevice(HoldingResponse(2, {0x2222})), HandleResult::Success);
  ASSERT_EQ(FromDevice(HoldingResponse(1, {0x1111})), HandleResult::Success);
  EXPECT_EQ(ToClient(first), std::vector<Bytes>{HoldingResponse(1, {0x1111})});
  EXPECT_EQ(ToClient(second), std::vector<Bytes>{HoldingResponse(1, {0x2222})});
  for (const auto& block : first.handler->Backward()) {
    EXPECT_EQ(block.status, AsyncHandleResult::Ok);
  }
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_TRUE(m_services.Logs().empty());
}

TEST_F(ModbusDispatcherTest, ReadOnlyBlocksAreCopiedBeforeTheIdIsRewritten) {
  Client client = AddClient();
  Bytes request = ReadHolding(0x4242, 7);
  const Bytes original_request = request;
  // Sent directly and not through FromClient, whose by-value parameter would hide a rewrite of
  // these bytes. The writable flag is false, so the dispatcher must put the new id into a copy.
  client.handler->SendForward({request.data(), request.size(), false}, AsyncHandleResult::Ok);
  EXPECT_EQ(request, original_request);
  ASSERT_EQ(ToDevice().size(), 1u);
  EXPECT_EQ(TransactionIdOf(ToDevice()[0]), 1);

  Bytes response = ExceptionResponse(1);
  const Bytes original_response = response;
  FromDevice(response, false);
  EXPECT_EQ(response, original_response);
  EXPECT_EQ(ToClient(client), std::vector<Bytes>{ExceptionResponse(0x4242)});
}

// The wrap skips 0 and 1: with the counter at 65534 the three requests get 65535, 2 and 3. Id 1
// comes up only when the counter stands at 0, as it does in a fresh dispatcher.
TEST_F(ModbusDispatcherTest, AfterTheId65535TheNextIsTwo) {
  Client client = AddClient();
  m_dispatcher->SetLastTransactionId(65534);
  for (uint16_t tid : {10, 11, 12}) FromClient(client, ReadHolding(tid, 0));
  ASSERT_EQ(ToDevice().size(), 3u);
  EXPECT_EQ(TransactionIdOf(ToDevice()[0]), 65535);
  EXPECT_EQ(TransactionIdOf(ToDevice()[1]), 2);
  EXPECT_EQ(TransactionIdOf(ToDevice()[2]), 3);
  FromDevice(ExceptionResponse(65535));
  FromDevice(ExceptionResponse(2));
  EXPECT_EQ(ToClient(client), (std::vector<Bytes>{ExceptionResponse(10), ExceptionResponse(11)}));
}

// An id still waiting for its answer is never issued a second time.
struct SkipCase {
  const char* name;
  // The device-side id that the slow client's request holds while the second request is issued.
  uint16_t pending;
  uint16_t expected_next;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failures; without
// it the struct would appear as a dump of its bytes.
void PrintTo(const SkipCase& c, std::ostream* out) { *out << c.name; }

class SkipPending : public ModbusDispatcherTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipPending, BothRequestsGetTheirOwnAnswer) {
  const SkipCase& c = GetParam();
  Client slow = AddClient();
  Client fast = AddClient();
  const uint16_t before_pending = c.pending == 1 ? 0 : static_cast<uint16_t>(c.pending - 1);
  m_dispatcher->SetLastTransactionId(before_pending);
  FromClient(slow, ReadHolding(0x0A0A, 1));
  // Rewinds the counter so that the busy id is the next candidate again. With pending 5 the
  // counter goes back to 4, 5 is found waiting and 6 is issued; with pending 65535 it goes back to
  // 65534 and the search steps over the wrap to 2.
  m_dispatcher->SetLastTransactionId(before_pending);
  FromClient(fast, ReadHolding(0x0B0B, 2));
  ASSERT_EQ(ToDevice().size(), 2u);
  EXPECT_EQ(TransactionIdOf(ToDevice()[0]), c.pending);
  EXPECT_EQ(TransactionIdOf(ToDevice()[1]), c.expected_next);

  // The later request is answered first, so a table that matched answers by arrival order would
  // hand them to the wrong clients.
  FromDevice(HoldingResponse(c.expected_next, {2}));
  FromDevice(HoldingResponse(c.pending, {1}));
  EXPECT_EQ(ToClient(fast), std::vector<Bytes>{HoldingResponse(0x0B0B, {2})});
  EXPECT_EQ(ToClient(slow), std::vector<Bytes>{HoldingResponse(0x0A0A, {1})});
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SkipPending,
                         ::testing::Values(SkipCase{"InTheMiddle", 5, 6},
                                           SkipCase{"AcrossTheWrap", 65535, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fills the whole id space, 1 to 65535, with waiting requests. The device end keeps just the ids,
// as storing that many frames would serve no check here.
TEST(ModbusDispatcherIds, EveryIdInUseRefusesTheRequestUntilOneIsAnswered) {
  ManualServices services;
  auto device = std::make_shared<IdNotingDevice>();
  auto client = std::make_shared<RecordingHandler>();
  auto dispatcher = std::make_shared<ModbusTcpDispatcher>();
  ServerHandlerInfo server;
  server.handler = device;
  dispatcher->SetServerHandler(std::move(server));
  ClientHandlerInfo info;
  info.handler = client;
  dispatcher->AddClientHandler(std::move(info));

  Bytes request = ReadHolding(0x0C0C, 0);
  auto send = [&] {
    // A fresh copy for each send: the block is writable, so the dispatcher may overwrite its id,
    // and the next request must again carry 0x0C0C.
    Bytes copy = request;
    return client->SendForward({copy.data(), copy.size(), true}, AsyncHandleResult::Ok);
  };
  std::vector<uint16_t> expected;
  // The counter is 32 bits wide on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // condition would hold forever.
  for (uint32_t id = 1; id <= 0xFFFF; ++id) {
    ASSERT_EQ(send(), HandleResult::Success) << id;
    expected.push_back(static_cast<uint16_t>(id));
  }
  ASSERT_EQ(device->ids, expected);
  EXPECT_TRUE(services.Logs().empty());

  // The gateway says it is busy: exception 0x06 under the client's id.
  EXPECT_EQ(send(), HandleResult::Success);
  EXPECT_EQ(device->ids.size(), expected.size());
  ASSERT_EQ(client->Backward().size(), 1u);
  // The client's id 0x0C0C, protocol id 0, then length 3 for the bytes after it: unit id 1,
  // function code 0x03 with the top bit set (0x83), and the exception code 0x06.
  EXPECT_EQ(client->Backward()[0].bytes, (Bytes{0x0C, 0x0C, 0, 0, 0, 3, 1, 0x83, 0x06}));
  const auto logs = services.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, kLogError);
  // A result of 0 from rfind with start position 0 means the text begins with this prefix; the
  // rest of the message is left open.
  EXPECT_EQ(logs[0].text.rfind(kName + "HandleRequest ", 0), 0u) << logs[0].text;
  ModbusGatewaySettings silent;
  silent.gateway_exceptions = false;
  dispatcher->SetGatewaySettings(silent);
  // With gateway exceptions off the refusal becomes the return value, and the client's count of
  // received frames stays at 1.
  EXPECT_EQ(send(), HandleResult::NoReceiver);
  EXPECT_EQ(client->Backward().size(), 1u);

  // The first id freed after the wrap is the one issued next, and it answers the new request.
  device->Answer(ExceptionResponse(7));
  ASSERT_EQ(send(), HandleResult::Success);
  // Id 7 is the sole free one, so the search must pass over the waiting ids to reach it. The
  // counter then stands at 7; once 2 is freed, the search runs from 8 up to 65535, wraps and finds
  // 2.
  EXPECT_EQ(device->ids.back(), 7);
  device->Answer(ExceptionResponse(2));
  ASSERT_EQ(send(), HandleResult::Success);
  EXPECT_EQ(device->ids.back(), 2);
  EXPECT_EQ(dispatcher->PendingCount(), 0xFFFFu);
}

TEST_F(ModbusDispatcherTest, AnswerToAnUnknownIdReachesNoClient) {
  Client client = AddClient();
  FromClient(client, ReadHolding(5, 0));
  // An unmatched answer still returns Success: dropping it is no failure of the device's
  // connection. The waiting request, which went out as id 1, is left untouched.
  EXPECT_EQ(FromDevice(ExceptionResponse(77)), HandleResult::Success);
  EXPECT_TRUE(ToClient(client).empty());
  EXPECT_TRUE(Logged(kLogDebug, "HandleResponse", kGone));
  EXPECT_EQ(m_dispatcher->PendingCount(), 1u);

  // The device answering twice: the second answer is just as unknown.
  FromDevice(ExceptionResponse(1));
  FromDevice(ExceptionResponse(1));
  EXPECT_EQ(ToClient(client), std::vector<Bytes>{ExceptionResponse(5)});
  // One line for id 77 and one for the repeated answer to id 1; the first answer to id 1 found its
  // transaction and took it out of the table.
  EXPECT_EQ(m_services.CountLogs(kGone), 2u);
}

TEST_F(ModbusDispatcherTest, LateAnswerAfterItsClientLeftIsDropped) {
  Client leaving = AddClient();
  Client staying = AddClient();
  FromClient(leaving, ReadHolding(1, 0));
  FromClient(leaving, ReadHolding(2, 0));
  FromClient(staying, ReadHolding(1, 0));
  // Device ids 1 and 2 belong to the leaving client and 3 to the staying one. Removal must drop
  // both of the former and keep the latter, hence one pending request.
  m_dispatcher->RemoveClientHandler(leaving.id);
  EXPECT_EQ(m_dispatcher->PendingCount(), 1u);

  // The staying client's own id is also 1, but 1 here is a device-side id whose transaction is
  // gone; matching on the client's id would deliver the answer to the wrong client.
  FromDevice(ExceptionResponse(1));
  EXPECT_TRUE(Logged(kLogDebug, "HandleResponse", kGone));
  FromDevice(ExceptionResponse(3));
  EXPECT_TRUE(ToClient(leaving).empty());
  EXPECT_EQ(ToClient(staying), std::vector<Bytes>{ExceptionResponse(1)});
}

// Frames shorter than a header and a function code cannot be relayed; anything from there on is.
struct SizeCase {
  const char* name;
  size_t size;
  // Whether a frame of this size passes the dispatcher's header check; the limit is kMinFrameSize,
  // 8 bytes.
  bool relayed;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

// A frame of `size` bytes whose length field agrees with it where it can.
Bytes FrameOfSize(uint16_t transaction_id, size_t size) {
  // The size is compared before 7 is subtracted because size_t would wrap for smaller values. Size
  // 10 gives a three-byte PDU of 0x03 bytes; sizes 0 and 7 give an empty PDU, and the resize below
  // then cuts the bare header down to 0 or leaves it at 7.
  Bytes frame = Frame(transaction_id, 1, Bytes(size > kMbapHeaderSize ? size - 7 : 0, 0x03));
  frame.resize(size);
  return frame;
}

class ShortFrames : public ModbusDispatcherTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ShortFrames, RequestsBelowEightBytesAreRejected) {
  const SizeCase& c = GetParam();
  Client client = AddClient();
  // A rejected frame also returns Success; the refusal shows in the log and in the empty device
  // side instead.
  EXPECT_EQ(FromClient(client, FrameOfSize(9, c.size)), HandleResult::Success);
  EXPECT_EQ(ToDevice().size(), c.relayed ? 1u : 0u);
  EXPECT_EQ(m_dispatcher->PendingCount(), c.relayed ? 1u : 0u);
  // Compared with the negation of relayed, so the line must be there for a short frame and absent
  // for a frame that passes.
  EXPECT_EQ(Logged(kLogError, "CheckRequestHeader",
                   "Клиент прислал недостаточно данных. data_size = " + std::to_string(c.size)),
            !c.relayed);
}

TEST_P(ShortFrames, ResponsesBelowEightBytesAreRejected) {
  const SizeCase& c = GetParam();
  Client client = AddClient();
  FromClient(client, ReadHolding(9, 0));
  // The request before it went out as device id 1, so the response carries 1 and must come back to
  // the client as 9.
  EXPECT_EQ(FromDevice(FrameOfSize(1, c.size)), HandleResult::Success);
  EXPECT_EQ(Logged(kLogError, "CheckResponseHeader",
                   "Сервер прислал недостаточно данных. data_size = " + std::to_string(c.size)),
            !c.relayed);
  if (c.relayed) {
    EXPECT_EQ(ToClient(client), std::vector<Bytes>{FrameOfSize(9, c.size)});
    EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  } else {
    // The client is not answered and its request keeps waiting.
    EXPECT_TRUE(ToClient(client).empty());
    EXPECT_EQ(m_dispatcher->PendingCount(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortFrames,
                         ::testing::Values(SizeCase{"Empty", 0, false},
                                           SizeCase{"HeaderOnly", 7, false},
                                           SizeCase{"HeaderAndFunctionCode", 8, true},
                                           SizeCase{"ExceptionResponse", 9, true},
                                           SizeCase{"ReadCoilsResponse", 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusDispatcherTest, WrongProtocolIdIsLoggedAsCharactersAndDropped) {
  Client client = AddClient();
  // Protocol id 0x4142 is written big-endian, so byte 2 is 0x41, the letter A, and byte 3 is 0x42,
  // the letter B; the log prints the bytes as characters, not numbers.
  EXPECT_EQ(FromClient(client, Frame(1, 1, {3, 0, 0, 0, 1}, 0x4142)), HandleResult::Success);
  EXPECT_TRUE(ToDevice().empty());
  EXPECT_TRUE(
      Logged(kLogError, "CheckRequestHeader", "Неверный id протокола. data[2] = A data[3] = B"));

  FromClient(client, ReadHolding(1, 0));
  EXPECT_EQ(FromDevice(Frame(1, 1, {0x83, 2}, 0x0030)), HandleResult::Success);
  EXPECT_TRUE(ToClient(client).empty());
  // The zero byte is added as a char because a string built from a literal would end at it. Byte 3
  // is 0x30, the character 0.
  EXPECT_TRUE(Logged(kLogError, "CheckResponseHeader",
                     std::string("Неверный id протокола. data[2] = ") + '\0' + " data[3] = 0"));
}

TEST_F(ModbusDispatcherTest, StatusOtherThanOkIsLoggedAndDropped) {
  Client client = AddClient();
  // An error status comes with an empty block. It is reported and consumed here, so neither side's
  // connection sees a failure.
  EXPECT_EQ(client.handler->SendForward({}, AsyncHandleResult::ServerLost), HandleResult::Success);
  EXPECT_TRUE(
      Logged(kLogError, "HandleClientData", "Клиент прислал ошибку. AsyncHandleResult = 1"));
  EXPECT_EQ(m_device->SendForward({}, AsyncHandleResult::ServerLost), HandleResult::Success);
  EXPECT_TRUE(
      Logged(kLogError, "HandleServerData", "Сервер прислал ошибку. AsyncHandleResult = 1"));
  EXPECT_TRUE(ToDevice().empty());
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

TEST_F(ModbusDispatcherTest, LosingTheDeviceAnswersEveryPendingRequestWithTargetFailed) {
  Client both = AddClient();
  Client idle = AddClient();
  // The last argument is the unit id. The exception must repeat the 7 of this request and the 1 of
  // the next, which is why the transaction keeps the unit id.
  FromClient(both, ReadHolding(0x0101, 0, 1, 7));
  FromClient(both, ReadHolding(0x0202, 0));
  m_dispatcher->OnServerDisconnected();
  EXPECT_TRUE(m_dispatcher->IsServerDisconnected());
  auto told = ToClient(both);
  // Sorted so that this test does not depend on the order in which the two requests are answered.
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<Bytes>{{0x01, 0x01, 0, 0, 0, 3, 7, 0x83, 0x0B},
                                      {0x02, 0x02, 0, 0, 0, 3, 1, 0x83, 0x0B}}));
  EXPECT_TRUE(idle.handler->Backward().empty());
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_EQ(m_dispatcher->GetCounters().refused, 2u);
  // Answers to what was pending arrive too late.
  FromDevice(ExceptionResponse(1));
  EXPECT_EQ(both.handler->Backward().size(), 2u);
  EXPECT_TRUE(Logged(kLogDebug, "HandleResponse", kGone));
}

TEST_F(ModbusDispatcherTest, WithoutGatewayExceptionsLosingTheDeviceTellsOnlyTheHandlers) {
  SetGatewayExceptions(false);
  Client both = AddClient();
  FromClient(both, ReadHolding(1, 0));
  FromClient(both, ReadHolding(2, 0));
  m_dispatcher->OnServerDisconnected();
  const auto told = both.handler->Backward();
  // One notice for each of the two waiting requests, with the loss in the status and no bytes, so
  // no Modbus frame goes to the client.
  ASSERT_EQ(told.size(), 2u);
  for (const auto& block : told) {
    EXPECT_TRUE(block.bytes.empty());
    EXPECT_EQ(block.status, AsyncHandleResult::ServerLost);
  }
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
}

// A request while no device is attached, or after its handler went away: 0x0A at once, or, without
// gateway exceptions, NoReceiver and silence.
TEST_F(ModbusDispatcherTest, RequestWithoutADeviceGetsPathUnavailable) {
  for (const bool exceptions : {true, false}) {
    SCOPED_TRACE(exceptions);
    // The fixture's dispatcher already has a device, so a fresh one is needed for the case where
    // none was ever attached.
    auto dispatcher = std::make_shared<ModbusTcpDispatcher>();
    ModbusGatewaySettings settings;
    settings.gateway_exceptions = exceptions;
    dispatcher->SetGatewaySettings(settings);
    auto client = std::make_shared<RecordingHandler>();
    ClientHandlerInfo info;
    info.handler = client;
    dispatcher->AddClientHandler(std::move(info));
    Bytes request = ReadHolding(0x1234, 0, 1, 9);
    EXPECT_EQ(client->SendForward({request.data(), request.size(), true}, AsyncHandleResult::Ok),
              exceptions ? HandleResult::Success : HandleResult::NoReceiver);
    EXPECT_EQ(dispatcher->PendingCount(), 0u);

    auto gone = std::make_shared<RecordingHandler>();
    ServerHandlerInfo server;
    server.handler = gone;
    dispatcher->SetServerHandler(std::move(server));
    // Drops the test's reference, so the handler is gone although no disconnect was reported; the
    // dispatcher has to notice that by itself.
    gone.reset();
    request = ReadHolding(0x1235, 0, 1, 9);
    client->SendForward({request.data(), request.size(), true}, AsyncHandleResult::Ok);
    // Away by the relay's word as well: the handler may still be alive then.
    auto lingering = std::make_shared<RecordingHandler>();
    // The struct was moved from above, so its handler is set again before it is reused.
    server.handler = lingering;
    dispatcher->SetServerHandler(std::move(server));
    dispatcher->OnServerDisconnected();
    request = ReadHolding(0x1236, 0, 1, 9);
    client->SendForward({request.data(), request.size(), true}, AsyncHandleResult::Ok);
    EXPECT_TRUE(lingering->Backward().empty());

    std::vector<Bytes> expected;
    if (exceptions) {
      expected = {{0x12, 0x34, 0, 0, 0, 3, 9, 0x83, 0x0A},
                  {0x12, 0x35, 0, 0, 0, 3, 9, 0x83, 0x0A},
                  {0x12, 0x36, 0, 0, 0, 3, 9, 0x83, 0x0A}};
    }
    std::vector<Bytes> told;
    for (const auto& block : client->Backward()) told.push_back(block.bytes);
    EXPECT_EQ(told, expected);
    EXPECT_EQ(dispatcher->PendingCount(), 0u);
    // Refusals answered with an exception are counted; those turned away in silence are not.
    EXPECT_EQ(dispatcher->GetCounters().refused, exceptions ? 3u : 0u);
  }
  EXPECT_TRUE(m_services.Logs().empty());
}

// A device end that leaves while a request is on its way to it: the relay reports the loss (on
// another thread in the server, here from inside the send) before the send fails.
class LeavingDevice : public BaseBidirectionalHandler {
 public:
  HandleResult HandleForward(Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::NotSupported;
  }
  HandleResult HandleBackward(Span<uint8_t>, AsyncHandleResult) override {
    // Calls back into the dispatcher from inside its own send. This works because the dispatcher
    // sends with m_transaction_mutex released; held across the send, the non-recursive mutex would
    // be locked twice by one thread.
    if (auto dispatcher = leaving_from.lock()) dispatcher->OnServerDisconnected();
    return HandleResult::WriteError;
  }
  std::weak_ptr<ModbusTcpDispatcher> leaving_from;
};

// The loss answers the request once (0x0B, or ServerLost without gateway exceptions); the failed
// send adds nothing, or the client would take a second answer under that transaction id for its
// next request's.
TEST_F(ModbusDispatcherTest, RequestOnItsWayWhenTheDeviceLeavesIsAnsweredOnce) {
  for (const bool exceptions : {true, false}) {
    SCOPED_TRACE(exceptions);
    // Each round gets a fresh dispatcher, which also leaves behind the device attached in SetUp.
    // The gateway setting, the device and the client are then applied to the new one.
    m_dispatcher = std::make_shared<ModbusTcpDispatcher>();
    SetGatewayExceptions(exceptions);
    auto device = std::make_shared<LeavingDevice>();
    device->leaving_from = m_dispatcher;
    AttachDevice(device);
    Client client = AddClient();
    // Success although the write failed: the loss had already taken the transaction out of the
    // table and answered it, so the failed send finds nothing left to report.
    EXPECT_EQ(FromClient(client, ReadHolding(0x2727, 0, 1, 5)), HandleResult::Success);
    const auto told = client.handler->Backward();
    ASSERT_EQ(told.size(), 1u);
    if (exceptions) {
      EXPECT_EQ(told[0].bytes, (Bytes{0x27, 0x27, 0, 0, 0, 3, 5, 0x83, 0x0B}));
    } else {
      EXPECT_EQ(told[0].status, AsyncHandleResult::ServerLost);
    }
    EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
    // The next request hears that the device is away, under its own id.
    FromClient(client, ReadHolding(0x2828, 0, 1, 5));
    const auto next = client.handler->Backward();
    ASSERT_EQ(next.size(), exceptions ? 2u : 1u);
    if (exceptions) {
      EXPECT_EQ(next[1].bytes, (Bytes{0x28, 0x28, 0, 0, 0, 3, 5, 0x83, 0x0A}));
    }
  }
}

// A request the device leaves unanswered for RESPONSE_TIMEOUT_MS gets 0x0B; its late answer is
// dropped and reaches nobody, not even a request that took its transaction id over.
TEST_F(ModbusDispatcherTest, UnansweredRequestGetsTargetFailedAndItsLateAnswerIsDropped) {
  // Shared with the clock function because the dispatcher, a fixture member, outlives the test
  // body's locals and keeps that function.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  m_dispatcher->SetResponseClock([now] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
  });
  Client slow = AddClient();
  Client other = AddClient();
  FromClient(slow, ReadHolding(0x0A0A, 0));
  EXPECT_EQ(m_services.RunningTimers().size(), 1u);
  EXPECT_EQ(m_services.RunningTimers().begin()->second, 3000u);
  *now = 2999;
  // One millisecond before the deadline: the check finds nothing overdue and has to leave a timer
  // running, or the next FireAll would answer nobody.
  m_services.FireAll();
  EXPECT_TRUE(ToClient(slow).empty());
  EXPECT_EQ(m_dispatcher->PendingCount(), 1u);
  *now = 3000;
  m_services.FireAll();
  // A request counts as overdue at exactly its deadline: taken at 0, due at 3000. It leaves the
  // pending count at once, though its table entry stays as retired.
  EXPECT_EQ(ToClient(slow), (std::vector<Bytes>{{0x0A, 0x0A, 0, 0, 0, 3, 1, 0x83, 0x0B}}));
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);

  // The counter has not come round to id 1 yet: the late answer is recognised and dropped.
  FromClient(other, ReadHolding(0x0B0B, 0));
  EXPECT_EQ(TransactionIdOf(ToDevice().back()), 2);
  FromDevice(HoldingResponse(1, {0x1111}));
  EXPECT_EQ(ToClient(slow).size(), 1u);
  EXPECT_TRUE(ToClient(other).empty());
  FromDevice(HoldingResponse(2, {0x2222}));
  EXPECT_EQ(ToClient(other), std::vector<Bytes>{HoldingResponse(0x0B0B, {0x2222})});

  // Once the counter has come round, a retired id is issued again.
  FromClient(slow, ReadHolding(0x0C0C, 0));  // id 3, never answered
  *now = 7000;
  m_services.FireAll();
  // Stands in for a full round of the counter. Id 3 was taken at 3000 and retired by the check at
  // 7000, so it may be issued again, unlike an id still waiting.
  m_dispatcher->SetLastTransactionId(2);
  FromClient(other, ReadHolding(0x0D0D, 0));
  EXPECT_EQ(TransactionIdOf(ToDevice().back()), 3);
  FromDevice(HoldingResponse(3, {0x3333}));
  EXPECT_EQ(ToClient(other).back(), HoldingResponse(0x0D0D, {0x3333}));
  // The two time-outs, ids 1 and 3; dropping the late answer adds nothing.
  EXPECT_EQ(m_dispatcher->GetCounters().refused, 2u);
}

TEST_F(ModbusDispatcherTest, AnsweredRequestsDoNotTimeOut) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  m_dispatcher->SetResponseClock([now] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
  });
  Client client = AddClient();
  FromClient(client, ReadHolding(1, 0));
  // The answer removes the transaction, so the check at 10000, long past the deadline of 3000,
  // must not send a second answer.
  FromDevice(HoldingResponse(1, {5}));
  *now = 10000;
  m_services.FireAll();
  EXPECT_EQ(ToClient(client), std::vector<Bytes>{HoldingResponse(1, {5})});
  const DispatcherCounters counters = m_dispatcher->GetCounters();
  EXPECT_EQ(counters.requests_relayed, 1u);
  EXPECT_EQ(counters.device_requests, 1u);
  EXPECT_EQ(counters.refused, 0u);
}

// Answered requests ahead of the oldest one still waiting do not bring the check forward: with a
// steady stream of answered requests the timer would otherwise run every millisecond.
TEST_F(ModbusDispatcherTest, TheTimeOutCheckWaitsForTheOldestRequestStillUnanswered) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  m_dispatcher->SetResponseClock([now] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
  });
  Client client = AddClient();
  constexpr uint16_t kAnswered = 20;
  for (uint16_t i = 1; i <= kAnswered; ++i) {
    *now = i;
    FromClient(client, ReadHolding(i, 0));
    // The counter starts at 0 and one request goes out per round, so the device-side id equals i,
    // just as the client's does.
    FromDevice(HoldingResponse(i, {i}));
  }
  *now = 2000;
  FromClient(client, ReadHolding(0x0100, 0));  // unanswered: due at 5000
  *now = 3001;
  m_services.FireAll();
  ASSERT_EQ(m_services.RunningTimers().size(), 1u);
  // The check runs at 3001 and the waiting request is due at 5000, which leaves 1999. The answered
  // requests were due from 3001 to 3020; going by the next of those, the timer would be set for 1
  // ms.
  EXPECT_EQ(m_services.RunningTimers().begin()->second, 1999u);
  EXPECT_EQ(ToClient(client).size(), kAnswered);
  *now = 5000;
  m_services.FireAll();
  EXPECT_EQ(ToClient(client).back(), (Bytes{0x01, 0x00, 0, 0, 0, 3, 1, 0x83, 0x0B}));
}

struct GatewaySettingsCase {
  const char* name;
  const char* ini;
  uint32_t timeout_ms;
  bool exceptions;
  // How many values the loader complains about; a bad value leaves its default in place and does
  // not stop the others from being read.
  size_t errors;
};

void PrintTo(const GatewaySettingsCase& c, std::ostream* out) { *out << c.name; }

class GatewaySettingsFile : public ::testing::TestWithParam<GatewaySettingsCase> {};

TEST_P(GatewaySettingsFile, IsReadWithDefaultsForWhatIsMissingOrBad) {
  const GatewaySettingsCase& c = GetParam();
  calm_nest::test::TempDir dir;
  dir.Write("settings.ini", c.ini);
  const ModbusGatewaySettingsResult loaded =
      LoadModbusGatewaySettings((dir.Path() / "settings.ini").string());
  EXPECT_EQ(loaded.settings.response_timeout_ms, c.timeout_ms);
  EXPECT_EQ(loaded.settings.gateway_exceptions, c.exceptions);
  EXPECT_EQ(loaded.errors.size(), c.errors);
}

// A time-out of 0 is a valid value and is kept, not replaced by 3000. A negative time-out and a
// word for the switch are two separate errors, and a switch value of 2 is refused as well, so it
// stays on.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewaySettingsFile,
    ::testing::Values(
        GatewaySettingsCase{"NoSection", "[General]\nDEVICE_PORT=1\n", 3000, true, 0},
        GatewaySettingsCase{"Both", "[ModbusTcp]\nRESPONSE_TIMEOUT_MS=250\nGATEWAY_EXCEPTIONS=0\n",
                            250, false, 0},
        GatewaySettingsCase{"ZeroTimeout", "[ModbusTcp]\nRESPONSE_TIMEOUT_MS=0\n", 0, true, 0},
        GatewaySettingsCase{"BadValues",
                            "[ModbusTcp]\nRESPONSE_TIMEOUT_MS=-5\nGATEWAY_EXCEPTIONS=yes\n", 3000,
                            true, 2},
        GatewaySettingsCase{"ExceptionsTwo", "[ModbusTcp]\nGATEWAY_EXCEPTIONS=2\n", 3000, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusDispatcherTest, DeviceRefusingTheWriteIsLoggedAndReturned) {
  Client client = AddClient();
  m_device->SetResults({HandleResult::WriteError});
  // The client hears that the path to the device failed; without gateway exceptions the failure
  // goes back to its tract instead.
  EXPECT_EQ(FromClient(client, ReadHolding(9, 0)), HandleResult::Success);
  EXPECT_EQ(ToClient(client), (std::vector<Bytes>{{0, 9, 0, 0, 0, 3, 1, 0x83, 0x0A}}));
  // The failed send must take its transaction out again; left there, it would hold its id and
  // later time out with a second answer to the same request.
  EXPECT_EQ(m_dispatcher->PendingCount(), 0u);
  EXPECT_TRUE(Logged(kLogDebug, "HandleRequest",
                     "Не удалось отправить запрос с id = 1. transaction_id клиента = 9. Возможно "
                     "отключился клиент устроства."));
  // The id stays spent: the counter moves on.
  EXPECT_EQ(FromClient(client, ReadHolding(10, 0)), HandleResult::Success);
  EXPECT_EQ(TransactionIdOf(ToDevice().back()), 2);
  SetGatewayExceptions(false);
  // Two requests have already reached the device, so the third entry of this list is the one that
  // request 11 meets.
  m_device->SetResults({HandleResult::Success, HandleResult::Success, HandleResult::WriteError});
  EXPECT_EQ(FromClient(client, ReadHolding(11, 0)), HandleResult::WriteError);
  EXPECT_EQ(ToClient(client).size(), 1u);
}

TEST_F(ModbusDispatcherTest, RegisterServicesAnswerEmptyAndNoTimeOutIsSet) {
  std::vector<uint16_t> addresses{1, 2};
  EXPECT_TRUE(m_dispatcher->ReadRegisters(false, 0, 10, {addresses.data(), 2, true}).empty());
  EXPECT_TRUE(m_dispatcher->ReadRegisterValues({addresses.data(), 2, true}).empty());
  EXPECT_FALSE(m_dispatcher->SendRegisterItems({RegisterItem{1, 2, 3}}));
  EXPECT_FALSE(m_dispatcher->FitsUpdatePeriod({addresses.data(), 2, true}, 1000));
  EXPECT_EQ(m_dispatcher->GetRequestRates(), "");
  m_dispatcher->OnServerConnected();
  // Connecting alone starts no timer: the response time-out is armed by a request, and none has
  // been sent here.
  EXPECT_TRUE(m_services.RunningTimers().empty());
}

}  // namespace
}  // namespace calm_nest::modbus_tcp
