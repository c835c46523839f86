// The server list ping against the test world's game server over real TCP on loopback, and its
// wire format, address splitting and description flattening on their own.
#include "mcping/mcping.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "loopback/blackhole.h"
#include "mcping/conn.h"
#include "mcping/wire.h"
#include "platform/net.h"
#include "world/status_side.h"

namespace ovl::mcping {
namespace {

using namespace std::chrono_literals;
using testbed::StatusSide;

// Building from a list of numbers keeps zero bytes, at which a string made from a C literal would
// end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Builds test input with the code under test, so it is only as good as writeVarInt, which the
// table below checks against bytes written by hand.
std::string varint(int32_t v) {
  std::string s;
  writeVarInt(s, v);
  return s;
}

// ---- wire format ----

struct varintCase {
  int32_t value;
  std::string wire;
};
// Seven bits go in a byte, lowest first, and the high bit says that another byte follows. 25565 is
// 0x63dd: its low seven bits 0x5d become 0xdd, the next seven 0x47 become 0xc7, and 0x01 remains.
// Negative values are encoded as their unsigned 32-bit pattern and so take five bytes. The values
// sit on both sides of the points where the length grows.
const varintCase kVarInts[] = {
    {0, bytes({0x00})},
    {1, bytes({0x01})},
    {127, bytes({0x7f})},
    {128, bytes({0x80, 0x01})},
    {255, bytes({0xff, 0x01})},
    {25565, bytes({0xdd, 0xc7, 0x01})},
    {2097151, bytes({0xff, 0xff, 0x7f})},
    {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
    {2147483647, bytes({0xff, 0xff, 0xff, 0xff, 0x07})},
    {-1, bytes({0xff, 0xff, 0xff, 0xff, 0x0f})},
    {-2147483647 - 1, bytes({0x80, 0x80, 0x80, 0x80, 0x08})},
};

TEST(VarInt, WritesTable) {
  for (const auto& c : kVarInts) {
    std::string out = "x";  // appended to what the buffer holds
    writeVarInt(out, c.value);
    EXPECT_EQ(out, "x" + c.wire) << c.value;
  }
}

TEST(VarInt, ReadsTableAndStopsAtItsLastByte) {
  for (const auto& c : kVarInts) {
    // The extra byte shows whether the reader takes more than the VarInt. A failed read yields 0
    // below, which cannot pass for 0x2a.
    const std::string in = c.wire + "\x2a";
    MemoryReader r(in);
    auto v = readVarInt(r);
    ASSERT_TRUE(v) << c.value << ": " << v.error().Message();
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(r.ReadByte().value_or(0), 0x2a) << "the byte after the VarInt is left for the next read";
  }
}

TEST(VarInt, ReadFailures) {
  struct fcase {
    std::string in;
    std::string message;
  };
  // Four continued bytes followed by the end are an EOF, but five are already too long: the limit
  // is applied before a sixth byte is asked for.
  const fcase cases[] = {
      {"", "EOF"},
      {bytes({0x80}), "EOF"},
      {bytes({0xff, 0xff, 0xff, 0xff}), "EOF"},
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff}), "varint too long"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "varint too long"},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.in);
    auto v = readVarInt(r);
    ASSERT_FALSE(v) << Quote(c.in);
    EXPECT_EQ(v.error().Message(), c.message) << Quote(c.in);
  }
  const std::string tooLong = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0x05});
  MemoryReader r(tooLong);
  // Callers can recognise this failure by the error value, not just by its text.
  EXPECT_TRUE(is(readVarInt(r).error(), ErrVarIntTooLong));
  EXPECT_EQ(r.ReadByte().value_or(0), 5) << "gives up after five bytes";
}

// Four bytes supply 28 bits, so only the low four bits of the fifth fit into 32. Of 0x7f the upper
// three are dropped without an error, which leaves 32 ones, or -1.
TEST(VarInt, FifthByteKeepsOnlyTheBitsThatFit) {
  const std::string in = bytes({0xff, 0xff, 0xff, 0xff, 0x7f});
  MemoryReader r(in);
  EXPECT_EQ(readVarInt(r).value_or(0), -1);
}

// The length counts the ID as encoded plus the payload, but not itself. ID 300 takes two bytes, so
// with one byte of payload the length is 3.
TEST(Packet, LengthThenIDThenPayload) {
  EXPECT_EQ(packet(0, ""), bytes({0x01, 0x00}));
  EXPECT_EQ(packet(1, "ab"), bytes({0x03, 0x01, 'a', 'b'}));
  EXPECT_EQ(packet(300, "z"), bytes({0x03, 0xac, 0x02, 'z'}));
  std::string big(200, 'q');
  EXPECT_EQ(packet(0, big), bytes({0xc9, 0x01, 0x00}) + big);  // 201 as a VarInt
}

TEST(Request, HandshakeForMcThenStatusRequest) {
  // The first packet's length is 0x0c, or 12: ID 1, the VarInt -1 in 5, the host's length 1, "mc"
  // 2, the port 2 and a final 1. The port is not a VarInt but two bytes, high one first: 0x63dd is
  // 25565. The last two bytes are the second packet, with length 1 and ID 0.
  EXPECT_EQ(request("mc", 25565),
            bytes({0x0c, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x02, 0x6d, 0x63, 0x63, 0xdd, 0x01, 0x01, 0x00}));
}

// ---- reading an answer ----

TEST(ReadAnswer, Table) {
  const std::string json = R"({"version":{"name":"x"}})";
  auto answer = [&](std::string head) { return head + json; };
  // An empty message marks a case that must succeed, so a success with empty text can be told from
  // a failure.
  struct acase {
    std::string name, in;
    std::string text;     // when it succeeds
    std::string message;  // when it fails
  };
  // The JSON is 24 bytes long, so its length and the packet ID take one byte each and the first
  // case announces 26. In "unexpected packet 1: <nil>" the ID was read without error but is not 0;
  // if reading the ID fails, the message shows 0 and the read's error. Text that ends before its
  // first byte gives "EOF", and text that ends later gives "unexpected EOF".
  const acase cases[] = {
      {"whole", answer(varint(1 + 1 + int(json.size())) + bytes({0x00}) + varint(int(json.size()))), json, ""},
      {"packet length not checked", answer(bytes({0x05, 0x00}) + varint(int(json.size()))), json, ""},
      {"empty text", bytes({0x02, 0x00, 0x00}), "", ""},
      {"nothing", "", "", "EOF"},
      {"cut in the length", bytes({0x80}), "", "EOF"},
      {"packet ID 1", answer(bytes({0x20, 0x01}) + varint(int(json.size()))), "", "unexpected packet 1: <nil>"},
      {"no packet ID", bytes({0x20}), "", "unexpected packet 0: EOF"},
      {"packet ID too long", bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff}), "", "unexpected packet 0: varint too long"},
      {"no text length", bytes({0x20, 0x00}), "", "bad status length: EOF"},
      {"text length too long", bytes({0x20, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80}), "",
       "bad status length: varint too long"},
      // Refused before any of the text is read: there is none, which reading would report as EOF.
      {"2,097,153 bytes", bytes({0x20, 0x00}) + varint(2097153), "", "bad status length: 2097153"},
      {"negative length", bytes({0x20, 0x00}) + varint(-1), "", "bad status length: -1"},
      {"most negative length", bytes({0x20, 0x00}) + varint(-2147483647 - 1), "", "bad status length: -2147483648"},
      // 2,097,152 itself is allowed, so the reader goes on to read it.
      {"2,097,152 bytes", bytes({0x20, 0x00}) + varint(2097152) + "{", "", "unexpected EOF"},
      {"text cut short", bytes({0x20, 0x00}) + varint(int(json.size())) + json.substr(0, 5), "", "unexpected EOF"},
      {"text missing", bytes({0x20, 0x00}) + varint(int(json.size())), "", "EOF"},
  };
  for (const auto& c : cases) {
    MemoryReader r(c.in);
    auto text = readAnswer(r);
    if (c.message.empty()) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().Message();
      EXPECT_EQ(*text, c.text) << c.name;
    } else {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().Message(), c.message) << c.name;
    }
  }
}

// ---- decoding the status ----

TEST(DecodeStatus, Table) {
  // The fields after ok are compared only when decoding succeeds.
  struct dcase {
    std::string name, json;
    bool ok;
    int64_t players, max;
    std::string version, motd;
  };
  // Absent and null members leave their fields at zero or empty, whereas a value of the wrong type
  // fails the whole document. Names of the status's own members match in any letter case, and
  // counts need 64 bits: 5000000000 does not fit in 32.
  const dcase cases[] = {
      {"full",
       R"({"version":{"name":"1.21.1","protocol":767},"players":{"max":20,"online":3,"sample":[{"name":"A","id":"x"}]},
          "description":{"text":"Hi"},"favicon":"data:image/png;base64,AAAA"})",
       true, 3, 20, "1.21.1", "Hi"},
      {"missing keys read as zero", "{}", true, 0, 0, "", ""},
      {"nulls read as zero", R"({"version":null,"players":{"online":null},"description":null})", true, 0, 0, "", ""},
      {"null document", "null", true, 0, 0, "", ""},
      {"keys in other letter case", R"({"Version":{"NAME":"v"},"PLAYERS":{"Online":1,"MAX":2},"Description":"d"})",
       true, 1, 2, "v", "d"},
      {"plain string description", R"({"description":"  \u00a76Gold\u00a7r server  "})", true, 0, 0, "", "Gold server"},
      {"beyond 32 bits", R"({"players":{"online":5000000000,"max":6000000000}})", true, 5000000000, 6000000000, "", ""},
      {"ill-formed UTF-8 is replaced", "{\"version\":{\"name\":\"a\xff\"},\"description\":\"b\xc3\"}", true, 0, 0,
       "a\xef\xbf\xbd", "b\xef\xbf\xbd"},
      {"not JSON", "{\"version\":", false, 0, 0, "", ""},
      {"empty", "", false, 0, 0, "", ""},
      {"a list", "[]", false, 0, 0, "", ""},
      {"name of the wrong type", R"({"version":{"name":5}})", false, 0, 0, "", ""},
      {"version of the wrong type", R"({"version":"1.21.1"})", false, 0, 0, "", ""},
      {"count of the wrong type", R"({"players":{"online":"3"}})", false, 0, 0, "", ""},
      {"description nested too deep",
       R"({"description":)" + std::string(600, '[') + R"("x")" + std::string(600, ']') + "}", false, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto s = decodeStatus(c.json);
    // The error may be asked for only when there is no value, hence the condition inside the
    // message.
    ASSERT_EQ(s.has_value(), c.ok) << c.name << (s ? "" : ": " + s.error().Message());
    if (!c.ok) continue;
    // Online stays false here although the document was decoded. A completed Ping reports it as
    // true, as the tests over TCP check.
    EXPECT_EQ(*s, (Status{.Online = false, .Players = c.players, .Max = c.max, .Version = c.version, .MOTD = c.motd}))
        << c.name;
  }
  // The message names the member by its full path, so a bad answer can be traced to the field at
  // fault.
  EXPECT_EQ(decodeStatus(R"({"version":{"name":5}})").error().Message(),
            "json: cannot unmarshal number into field status.version.name of type string");
  // Input this deep has to come back as an error: a decoder that recursed for each bracket without
  // a limit could run out of stack.
  EXPECT_EQ(decodeStatus(std::string(900000, '[')).error().Message(), "json: nesting too deep");
}

TEST(Status, JSONKeys) {
  Status s{.Online = true, .Players = 3, .Max = 20, .Version = "v", .MOTD = "m", .LatencyMS = 12};
  // Compares the whole text, so a change in the order of the keys fails as well as a change in
  // their spelling.
  EXPECT_EQ(json::Dump(ToJSON(s), -1),
            R"({"online":true,"players":3,"max":20,"version":"v","motd":"m","latencyMs":12})");
}

// ---- addresses ----

TEST(SplitAddress, Table) {
  struct scase {
    std::string in;
    std::string host;
    int port;             // -1: fails
    std::string message;  // of the failure
  };
  // Digits are judged from left to right. In "99999x" the value passes 65535 before the x is
  // reached, so the error is about range, while "2a" is still in range at the a and is a syntax
  // error. Leading zeros do no harm, as "065535" shows. An IPv6 address needs brackets, since
  // otherwise its colons cannot be told from the one before the port.
  const scase cases[] = {
      {"mc.example.net", "mc.example.net", 25565, ""},
      {"mc.example.net:25570", "mc.example.net", 25570, ""},
      {"127.0.0.1:1", "127.0.0.1", 1, ""},
      {"host:065535", "host", 65535, ""},
      {"host:0", "host", 0, ""},
      {":25566", "", 25566, ""},
      {"[::1]:25566", "::1", 25566, ""},
      {"[2001:db8::1]", "2001:db8::1", 25565, ""},
      {"", "", 25565, ""},
      {"host:70000", "", -1, R"(strconv.ParseUint: parsing "70000": value out of range)"},
      {"host:65536", "", -1, R"(strconv.ParseUint: parsing "65536": value out of range)"},
      {"host:99999x", "", -1, R"(strconv.ParseUint: parsing "99999x": value out of range)"},
      {"host:", "", -1, R"(strconv.ParseUint: parsing "": invalid syntax)"},
      {"host:+1", "", -1, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"host:-1", "", -1, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"host:2a", "", -1, R"(strconv.ParseUint: parsing "2a": invalid syntax)"},
      {"::1", "", -1, "address ::1: too many colons in address"},
      {"a:b:25565", "", -1, "address a:b:25565: too many colons in address"},
      {"[::1]:1:2", "", -1, "address [::1]:1:2: too many colons in address"},
      {"[::1:25565", "", -1, "address [::1:25565: missing ']' in address"},
      {"host]:25565", "", -1, "address host]:25565: unexpected ']' in address"},
      {"ho[st:25565", "", -1, "address ho[st:25565: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitAddress(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().Message(), c.message) << c.in;
    } else {
      ASSERT_TRUE(hp) << c.in << ": " << hp.error().Message();
      // The cast loses nothing: expected ports in this branch are between 0 and 65535.
      EXPECT_EQ(*hp, (HostPort{c.host, static_cast<uint16_t>(c.port)})) << c.in;
    }
  }
}

// ---- descriptions ----

TEST(PlainText, Table) {
  struct pcase {
    std::string json, text;
  };
  // A section sign is removed together with the one character after it, whatever that is. In the
  // case with two signs the second is the character removed, so "ab" stays; a two-byte character
  // goes as a whole. Trimming comes afterwards, so two spaces between codes end up as nothing. An
  // object's own text precedes its extra parts whatever the order of the keys, and here the keys
  // must match in letter case. Numbers, booleans and null add no text.
  const pcase cases[] = {
      {R"("A plain MOTD")", "A plain MOTD"},
      {R"("\u00a7aGreen \u00a7lbold")", "Green bold"},
      {R"({"text":"A","extra":[{"text":"B"},"C"]})", "ABC"},
      {R"({"translate":"multiplayer.status.unknown"})", ""},
      {R"({"text":"A","extra":[{"text":"B","extra":[{"text":"C","extra":["D"]}]},"E"]})", "ABCDE"},
      {R"(["A",{"text":"B"},3,true,null,["C"]])", "ABC"},
      {R"({"text":5,"extra":["x"]})", "x"},
      {R"({"text":"a","extra":"b"})", "a"},
      {R"({"Text":"a","EXTRA":["b"]})", ""},
      {R"({"extra":["b"],"text":"a","color":"red","bold":true})", "ab"},
      {R"("Last sign\u00a7")", "Last sign"},
      {R"("\u00a7\u00a7ab")", "ab"},
      {R"("\u00a7\u00e9t\u00e9")", "t\u00e9"},
      {R"("x\u00a7\u00a7")", "x"},
      {R"({"text":"  padded\t\n "})", "padded"},
      {R"("\u00a0\u3000 wide \u2003")", "wide"},
      {R"("\u00a7a  \u00a7b")", ""},
      {"42", ""},
      {"null", ""},
      {"", ""},
      {"not json", ""},
      {R"({"text":"unclosed")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plainText(c.json), c.text) << c.json;
}

// The limit is inclusive: text inside exactly kMaxDepth lists is found, and one list more makes
// the result empty.
TEST(PlainText, NestingUpToTheJSONLimitIsRead) {
  constexpr int depth = json::kMaxDepth;
  auto lists = [](int n) { return std::string(n, '[') + R"("deep")" + std::string(n, ']'); };
  EXPECT_EQ(plainText(lists(depth)), "deep");
  EXPECT_EQ(plainText(lists(depth + 1)), "");  // not read at all

  std::string objects;
  // A round opens an object and a list, two levels, so half of kMaxDepth rounds reach the same
  // depth through objects.
  for (int i = 0; i < depth / 2; ++i) objects += R"({"extra":[)";
  objects += R"("y")";
  for (int i = 0; i < depth / 2; ++i) objects += "]}";
  EXPECT_EQ(plainText(objects), "y");
}

// ---- the ping over TCP ----

class PingTest : public ::testing::Test {
 protected:
  // Uses a context that is not cancelled, so only the time-out bounds the wait. The ten seconds
  // leave room for a slow machine.
  Result<Status> ping(Clock::duration timeout = 10s) { return Ping(Context(), server.Address(), timeout); }

  // The request that a ping of 127.0.0.1 on the server's port sends, written out by hand.
  std::string expectedRequest() const {
    const std::string host = "127.0.0.1";
    std::string handshake = bytes({0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, static_cast<int>(host.size())}) + host +
                            bytes({server.Port() >> 8, server.Port() & 0xff, 0x01});
    // 19 is below 128, so the length fits in one byte. With it and the two bytes of the second
    // packet the request is 22 bytes long.
    return bytes({static_cast<int>(handshake.size())}) + handshake + bytes({0x01, 0x00});
  }

  // GoogleTest builds a new fixture for each test, so modes and received requests do not carry
  // over from one test to the next.
  StatusSide server;
};

TEST_F(PingTest, ReadsTheStatusAndSendsTheExactRequest) {
  // Guards the test's own premise: with a short default status the reads across buffer borders
  // would go untested.
  ASSERT_GT(StatusSide::DefaultStatus().size(), 4 * 4096u) << "the answer spans several buffer fills";
  auto s = ping();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Online);
  EXPECT_EQ(s->Players, StatusSide::kOnline);
  EXPECT_EQ(s->Max, StatusSide::kMax);
  EXPECT_EQ(s->Version, StatusSide::kVersion);
  EXPECT_EQ(s->MOTD, StatusSide::kMOTD);
  // Zero is allowed, since a round trip on loopback can take less than a millisecond.
  EXPECT_GE(s->LatencyMS, 0);

  auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], expectedRequest());
  EXPECT_EQ(received[0].size(), 22u);
}

TEST_F(PingTest, DescriptionFromTheAnswerIsFlattened) {
  // The codes sit in the text, in a nested part and at the very end of a string, so "ABC" comes
  // out only if they are removed in all three places.
  server.SetStatus(R"({"version":{"name":"v"},"players":{"online":0,"max":1},
    "description":{"text":"\u00a7cA","extra":[{"text":"\u00a7lB","bold":true},"C\u00a7"]}})");
  auto s = ping();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->MOTD, "ABC");
  EXPECT_EQ(s->Players, 0);
  EXPECT_EQ(s->Max, 1);
}

TEST_F(PingTest, AnswerWithPacketIDOneFails) {
  server.SetMode(StatusSide::Mode::WrongID);
  auto s = ping();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unexpected packet 1: <nil>");
}

TEST_F(PingTest, OversizedLengthFailsBeforeReadingAndWithoutWaiting) {
  // The server keeps the connection open and sends nothing more: a ping that tried to read the
  // announced text would end with the read's time-out instead.
  server.SetMode(StatusSide::Mode::Oversized);
  // The long time-out keeps a wait from passing unnoticed. The message names the refused length,
  // which is one more than the 2,097,152 allowed.
  auto s = ping(60s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "bad status length: 2097153");
}

TEST_F(PingTest, SilentServerEndsWithTheReadTimeout) {
  server.SetMode(StatusSide::Mode::Silent);
  auto s = ping(300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), platform::ErrTimeout)) << s.error().Message();
  // The client's own port is picked by the system and changes from run to run, so only the text
  // before and after it is compared.
  const std::string msg = s.error().Message();
  EXPECT_TRUE(msg.starts_with("read tcp 127.0.0.1:")) << msg;
  EXPECT_TRUE(msg.ends_with(Sprintf("->127.0.0.1:%d: i/o timeout", server.Port()))) << msg;
  EXPECT_EQ(server.Received().at(0), expectedRequest()) << "the request went out before the wait";
}

TEST_F(PingTest, ServerClosingMidPacketFails) {
  // The connection ends after part of the announced text has arrived, hence "unexpected EOF" and
  // not "EOF".
  server.SetMode(StatusSide::Mode::CloseMidway);
  auto s = ping();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unexpected EOF");
}

TEST_F(PingTest, RawAnswers) {
  const std::string ok = R"({"players":{"online":7,"max":8},"description":"raw"})";
  // Frames the text as a status answer with a correct length, so that a case can spoil just the ID
  // or the JSON.
  auto answer = [](int id, const std::string& json) {
    return packet(id, varint(static_cast<int32_t>(json.size())) + json);
  };
  struct rcase {
    std::string name, raw;
    std::string motd;     // when it succeeds
    std::string message;  // when it fails: the message, or its start
  };
  // The second case shows that the ping stops at the end of the first packet's text. The others
  // repeat failures from the ReadAnswer and DecodeStatus tables, now with the end of input caused
  // by a closed connection.
  const rcase cases[] = {
      {"valid", answer(0, ok), "raw", ""},
      {"answer followed by more bytes", answer(0, ok) + answer(1, "{}"), "raw", ""},
      {"closed without a byte", "", "", "EOF"},
      {"closed after the length", bytes({0x30}), "", "unexpected packet 0: EOF"},
      {"closed after the ID", bytes({0x30, 0x00}), "", "bad status length: EOF"},
      {"negative length", bytes({0x30, 0x00}) + varint(-5), "", "bad status length: -5"},
      {"status that is no JSON", answer(0, "{oops"), "", "invalid JSON"},
      {"status nested too deep", answer(0, std::string(100000, '[')), "", "json: nesting too deep"},
  };
  for (const auto& c : cases) {
    // One server serves all the cases, so its answer must be replaced before the next ping
    // connects.
    server.SetRaw(c.raw);
    auto s = ping();
    if (c.message.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      EXPECT_EQ(s->MOTD, c.motd) << c.name;
      EXPECT_EQ(s->Players, 7) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().Message().starts_with(c.message)) << c.name << ": " << s.error().Message();
      // For a JSON syntax error only the start of the message is fixed here; the other messages
      // must match in full.
      if (c.message != "invalid JSON") {
        EXPECT_EQ(s.error().Message(), c.message) << c.name;
      }
    }
  }
}

// Adding the largest duration to the current time would overflow. A deadline that wrapped into the
// past would make the ping time out at once.
TEST_F(PingTest, UnboundedTimeoutDoesNotOverflowTheDeadline) {
  auto s = ping(Clock::duration::max());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->MOTD, StatusSide::kMOTD);
}

TEST_F(PingTest, HostNameIsLookedUp) {
  auto s = Ping(Context(), Sprintf("localhost:%d", server.Port()), 10s);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->MOTD, StatusSide::kMOTD);
  auto received = server.Received();
  ASSERT_EQ(received.size(), 1u);
  // The length, the ID and the five-byte VarInt fill offsets 0 to 6, so the host's length byte is
  // at 7, followed by the nine letters of "localhost".
  EXPECT_EQ(received[0].substr(7, 10), bytes({0x09}) + "localhost") << "the handshake names the host as given";
}

TEST_F(PingTest, ConcurrentPingsUseTheirOwnConnections) {
  constexpr int n = 8;
  // Starting from a failure means that a result no thread has written cannot pass for a success.
  std::vector<Result<Status>> results(n, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  // Each thread takes its own copy of i and writes only that element. The vector keeps its size
  // meanwhile, and it is read only after the joins.
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { results[i] = ping(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->MOTD, StatusSide::kMOTD);
  }
  auto received = server.Received();
  ASSERT_EQ(received.size(), size_t(n));
  for (const auto& r : received) EXPECT_EQ(r, expectedRequest());
}

TEST_F(PingTest, CancellationEndsTheWait) {
  server.SetMode(StatusSide::Mode::Silent);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the server holds the request puts the cancellation in the wait for the answer,
    // not in the dialling.
    server.WaitRequests(1, 30s);
    cancel();
  });
  auto s = Ping(ctx, server.Address(), 60s);
  // The join must come before the assertions: a failing ASSERT returns, and destroying a thread
  // that was not joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrCanceled)) << s.error().Message();
  // A caller must be able to tell a cancelled ping from a server that was too slow.
  EXPECT_FALSE(is(s.error(), platform::ErrTimeout));
}

TEST_F(PingTest, ContextDeadlineBeforeTheTimeout) {
  server.SetMode(StatusSide::Mode::Silent);
  // The context ends after 200 ms, long before the 60 s time-out. The earlier of the two ends the
  // wait, and the error says that it was the context's.
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto s = Ping(ctx, server.Address(), 60s);
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrDeadlineExceeded)) << s.error().Message();
}

TEST_F(PingTest, CancelledContextDoesNotDial) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto s = Ping(ctx, server.Address(), 10s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrCanceled)) << s.error().Message();
  // The "dial tcp" prefix shows that the ping ended at the connecting step, before there was a
  // connection to read from.
  EXPECT_EQ(s.error().Message(), Sprintf("dial tcp %s: context canceled", server.Address()));
}

TEST_F(PingTest, ServerResetRestoresTheDefaultAnswerAndForgetsEarlierConnections) {
  server.SetMode(StatusSide::Mode::WrongID);
  ASSERT_FALSE(ping());
  server.Reset();
  auto s = ping();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->MOTD, StatusSide::kMOTD);
  // Two pings were made, but only the one after Reset is still listed.
  EXPECT_EQ(server.Received().size(), 1u);
}

TEST(StatusSideStop, EndsWithClientsStillConnected) {
  // One client sent its request and waits for an answer that never comes; another never sends a
  // byte. The server's destructor must not wait for either to leave.
  auto server = std::make_unique<StatusSide>();
  server->SetMode(StatusSide::Mode::Silent);
  auto waiting = platform::TCPConn::Dial(Context(), "127.0.0.1", static_cast<uint16_t>(server->Port()), 5s);
  ASSERT_TRUE(waiting) << waiting.error().Message();
  // Write returns an error, so false means that the request was sent.
  ASSERT_FALSE(waiting->Write(request("127.0.0.1", static_cast<uint16_t>(server->Port()))));
  auto idle = platform::DialTCP(server->Address(), 5s);
  ASSERT_TRUE(idle) << idle.error().Message();
  // Only the waiting client sends a request, so the count to wait for is 1. It also means the
  // request has been read before the server goes: closing a socket with unread data can reset the
  // connection, and the client would not see a plain end of stream.
  ASSERT_TRUE(server->WaitRequests(1, 30s));
  server.reset();
  // The server's side is gone: the waiting client now sees the end of the stream.
  waiting->SetDeadline(platform::DeadlineAfter(30s));
  char b;
  auto n = waiting->Read(std::span(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(is(n.error(), ErrEOF)) << n.error().Message();
}

TEST(PingErrors, BadPortIsTheParseError) {
  auto s = Ping(Context(), "127.0.0.1:70000", 1s);
  ASSERT_FALSE(s);
  // The address is split before anything is dialled, so the parse error arrives without a "dial
  // tcp" prefix.
  EXPECT_EQ(s.error().Message(), R"(strconv.ParseUint: parsing "70000": value out of range)");
}

TEST(PingErrors, RefusedConnection) {
  // Declared outside the block so that it outlives the listener. Port 0 lets the system pick a
  // free port, and closing the listener at the end of the block leaves nothing to accept the
  // connection there.
  int port;
  {
    auto l = platform::TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    port = l->Port();
  }
  auto s = Ping(Context(), Sprintf("127.0.0.1:%d", port), 5s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), Sprintf("dial tcp 127.0.0.1:%d: connect: connection refused", port));
}

TEST(PingErrors, ConnectTimeout) {
  if (!testbed::LocalhostBlackhole::Usable()) GTEST_SKIP() << "no ::1 on this machine";
  testbed::LocalhostBlackhole hole;  // its backlog is full: the connection attempt hangs
  auto s = Ping(Context(), Sprintf("127.0.0.1:%d", hole.Port()), 300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), platform::ErrTimeout)) << s.error().Message();
  // The message starts with "dial tcp", unlike the "read tcp" of a silent server, so it shows
  // which step ran out of time.
  EXPECT_EQ(s.error().Message(), Sprintf("dial tcp 127.0.0.1:%d: i/o timeout", hole.Port()));
}

TEST(PingErrors, AddressWithoutPortUsesTheDefaultPort) {
  // A listener that never accepts: the ping connects through the backlog, then its read times out,
  // naming the port it dialled.
  auto l = platform::TCPListener::Listen("127.0.0.1:25565");
  // The default port is fixed, so another program may hold it; the test is then skipped, because a
  // failure would say nothing about the ping.
  if (!l) GTEST_SKIP() << "port 25565 is taken here: " << l.error().Message();
  auto s = Ping(Context(), "127.0.0.1", 300ms);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().ends_with("->127.0.0.1:25565: i/o timeout")) << s.error().Message();
}

}  // namespace
}  // namespace ovl::mcping
