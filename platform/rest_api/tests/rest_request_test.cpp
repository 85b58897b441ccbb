/*
 * Pins down how text from an HTTP request becomes typed values: device ids, register address
 * lists, page queries, JSON register writes, paths, query values, bearer tokens and media types.
 * The tests call the parsers directly on literal text and share no state, so their order does not
 * matter. Most parsers return a result with an optional value and an error text, and the tests
 * look at value before they read through it. BearerToken and QueryValue return a bare optional,
 * where absent and empty are different answers.
 */
#include "rest_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::rest_api {
namespace {

// An id is 32 hex digits for 16 bytes, first pair first; checking bytes 0 and 15 catches a
// reversed or shifted order.
TEST(DeviceIdText, AnyCaseInLowerCaseOut) {
  const auto id = ParseDeviceId("00112233445566778899AaBbCcDdEeFf");
  ASSERT_TRUE(id.value.has_value());
  EXPECT_EQ(id.value->bytes[0], 0x00);
  EXPECT_EQ(id.value->bytes[15], 0xFF);
  EXPECT_EQ(FormatDeviceId(*id.value), "00112233445566778899aabbccddeeff");
  // Refused are the empty text, lengths of 4, 31 and 33 digits, and two texts of the right length
  // with a non-hex character: a final G, and an 0x prefix followed by 30 digits.
  for (const char* bad :
       {"", "0011", "00112233445566778899AABBCCDDEEF", "00112233445566778899AABBCCDDEEFF0",
        "00112233445566778899AABBCCDDEEFG", "0x112233445566778899AABBCCDDEEFF"}) {
    EXPECT_FALSE(ParseDeviceId(bad).value.has_value()) << bad;
  }
}

struct AddressCase {
  const char* text;
  std::vector<uint16_t> expected;  // empty: an error
};

// Ranges include both ends, and the result is sorted without duplicates: "5,3,5,4-5" gives 3, 4,
// 5. Spaces around items are accepted, while an empty item, a reversed range or an address above
// 65535 refuses the whole list.
TEST(AddressList, Cases) {
  const AddressCase cases[] = {
      {"100-103,200", {100, 101, 102, 103, 200}},
      {"7", {7}},
      {"5,3,5,4-5", {3, 4, 5}},
      {"65535", {65535}},
      {" 1 , 2 ", {1, 2}},
      {"", {}},
      {"65536", {}},
      {"10-5", {}},
      {"a", {}},
      {"1,,2", {}},
      {"-5", {}},
      {"1-", {}},
      {"0-699", {}},  // filled below: exactly the limit is accepted
      {"0-700", {}},
      {"0-65535", {}},
  };
  for (const AddressCase& c : cases) {
    const auto parsed = ParseAddressList(c.text);
    // This row's empty expected would otherwise read as an error. 0 to 699 is 700 addresses, the
    // most a list may hold, so 0-700 with its 701 is refused. The std::string makes this a
    // comparison of text, not of pointers.
    if (std::string(c.text) == "0-699") {
      ASSERT_TRUE(parsed.value.has_value());
      EXPECT_EQ(parsed.value->size(), 700u);
      continue;
    }
    if (c.expected.empty()) {
      EXPECT_FALSE(parsed.value.has_value()) << c.text;
      EXPECT_FALSE(parsed.error.empty()) << c.text;
    } else {
      ASSERT_TRUE(parsed.value.has_value()) << c.text << ": " << parsed.error;
      EXPECT_EQ(*parsed.value, c.expected) << c.text;
    }
  }
}

// A list comes in pages of kDefaultPageLimit unless another limit is asked for; a bad offset,
// limit or cursor is refused, not clamped.
TEST(PageQueries, Cases) {
  struct PageCase {
    const char* query;
    bool ok;
    bool paged;
    size_t offset;
    size_t limit;
  };
  // Naming offset, limit or after makes a query paged, even where the value equals the default, as
  // in "offset=0"; a filter such as connected does not. A cursor excludes an offset, even a zero
  // one. The limit runs from 1 to 10000, and the twenty-digit offset does not fit in 64 bits.
  const PageCase cases[] = {
      {"", true, false, 0, kDefaultPageLimit},
      {"connected=true", true, false, 0, kDefaultPageLimit},
      {"offset=20&limit=10", true, true, 20, 10},
      {"limit=1", true, true, 0, 1},
      {"offset=0", true, true, 0, kDefaultPageLimit},
      {"after=00112233445566778899AABBCCDDEEFF&limit=5", true, true, 0, 5},
      {"after=0011", false, false, 0, 0},
      {"after=", false, false, 0, 0},
      {"after=00112233445566778899aabbccddeeff&offset=0", false, false, 0, 0},
      {"limit=10000", true, true, 0, 10000},
      {"limit=10001", false, false, 0, 0},
      {"limit=0", false, false, 0, 0},
      {"limit=-1", false, false, 0, 0},
      {"offset=-1", false, false, 0, 0},
      {"offset=1e3", false, false, 0, 0},
      {"offset=", false, false, 0, 0},
      {"offset=99999999999999999999", false, false, 0, 0},
  };
  for (const PageCase& c : cases) {
    const auto parsed = ParsePageQuery(c.query);
    ASSERT_EQ(parsed.value.has_value(), c.ok) << c.query;
    if (!c.ok) {
      EXPECT_FALSE(parsed.error.empty()) << c.query;
      continue;
    }
    EXPECT_EQ(parsed.value->paged, c.paged) << c.query;
    EXPECT_EQ(parsed.value->offset, c.offset) << c.query;
    EXPECT_EQ(parsed.value->limit, c.limit) << c.query;
    // The table has no column for the cursor, so its presence is derived from the query text. This
    // works only for rows that put after= first.
    EXPECT_EQ(parsed.value->after.has_value(), std::string_view(c.query).find("after=") == 0)
        << c.query;
  }
}

TEST(AddressList, TenThousandSingleAddressesAreRefusedWithTheLimitNamed) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += std::to_string(i) + ",";
  // Drops the trailing comma: an empty item is an error of its own and would hide the refusal for
  // the count.
  text.pop_back();
  const auto parsed = ParseAddressList(text);
  EXPECT_FALSE(parsed.value.has_value());
  EXPECT_NE(parsed.error.find("700"), std::string::npos);
}

// Writes come back in ascending address order, whatever their order in the JSON: 200 before 100 is
// returned as 100, 200.
TEST(RegisterWrites, Cases) {
  const auto good = ParseRegisterWrites(R"({"registers": {"200": 0, "100": 65535}})");
  ASSERT_TRUE(good.value.has_value()) << good.error;
  ASSERT_EQ(good.value->size(), 2u);
  EXPECT_EQ((*good.value)[0].address, 100);
  EXPECT_EQ((*good.value)[0].first_value, 65535);
  EXPECT_EQ((*good.value)[1].address, 200);
  EXPECT_EQ((*good.value)[1].first_value, 0);

  // Values must be JSON integers from 0 to 65535, so a fraction, a string, true and null are
  // refused, as is an empty or missing registers object.
  for (const char* bad :
       {"", "{", "[]", R"({"registers": []})", R"({"registers": {}})", R"({"values": {"1": 2}})",
        R"({"registers": {"1": -1}})", R"({"registers": {"1": 65536}})",
        R"({"registers": {"1": 1.5}})", R"({"registers": {"1": "5"}})",
        R"({"registers": {"x": 5}})", R"({"registers": {"65536": 5}})",
        R"({"registers": {"1": true}})", R"({"registers": {"1": null}})"}) {
    const auto parsed = ParseRegisterWrites(bad);
    EXPECT_FALSE(parsed.value.has_value()) << bad;
    EXPECT_FALSE(parsed.error.empty()) << bad;
  }
  std::string many = R"({"registers": {)";
  // The <= makes one entry more than the limit. The last comma then becomes the brace that closes
  // registers, so the text is valid JSON and the count is what gets it refused.
  for (size_t i = 0; i <= kMaxWriteRegisters; ++i) many += "\"" + std::to_string(i) + "\": 1,";
  many.back() = '}';
  many += "}";
  EXPECT_FALSE(ParseRegisterWrites(many).value.has_value());
}

// Dot segments are looked for after decoding, so %2e%2e is refused just like "..". %64 is the
// letter d.
TEST(PathDecoding, DotSegmentsAndBadEscapesAreRefused) {
  EXPECT_EQ(*DecodePath("/api/v1/devices").value, "/api/v1/devices");
  EXPECT_EQ(*DecodePath("/api/v1/%64evices").value, "/api/v1/devices");
  for (const char* bad : {"/api/v1/../metrics", "/api/v1/%2e%2e/metrics", "/api/./v1", "/..",
                          "/api/v1/devices/%2E%2E", "/api/%zz", "/api/%4", "/a%00b"}) {
    EXPECT_FALSE(DecodePath(bad).value.has_value()) << bad;
  }
  // Only a segment that is exactly "." or ".." counts; a name that merely starts with dots passes.
  EXPECT_TRUE(DecodePath("/api/v1/devices/..x").value.has_value());
}

// A name without "=" is present with an empty value, and a longer name that starts with the wanted
// one is no match.
TEST(QueryValues, FoundDecodedOrAbsent) {
  EXPECT_EQ(QueryValue("a=1&addresses=100-109%2C200", "addresses"), "100-109,200");
  EXPECT_EQ(QueryValue("connected=true", "connected"), "true");
  EXPECT_EQ(QueryValue("connected", "connected"), "");
  EXPECT_FALSE(QueryValue("addressesx=1", "addresses").has_value());
  EXPECT_FALSE(QueryValue("", "addresses").has_value());
}

// The scheme matches in any case and spaces around the token are dropped; a scheme with no token
// after it counts as absent.
TEST(Authorization, BearerTokenOnly) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bearer  abc "), "abc");
  EXPECT_FALSE(BearerToken("Basic abc").has_value());
  EXPECT_FALSE(BearerToken("Bearer").has_value());
  EXPECT_FALSE(BearerToken("Bearer ").has_value());
  EXPECT_FALSE(BearerToken("").has_value());
}

// Case and parameters after the semicolon are ignored. The type must be application/json or end in
// +json, so a mere prefix match such as jsonx fails.
TEST(MediaTypes, JsonAndJsonSuffixes) {
  EXPECT_TRUE(IsJsonMediaType("application/json"));
  EXPECT_TRUE(IsJsonMediaType("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(IsJsonMediaType("application/merge-patch+json"));
  EXPECT_FALSE(IsJsonMediaType("text/plain"));
  EXPECT_FALSE(IsJsonMediaType(""));
  EXPECT_FALSE(IsJsonMediaType("application/jsonx"));
}

}  // namespace
}  // namespace calm_nest::rest_api
