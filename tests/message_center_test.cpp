// The message center on a real bus (a daemon of the test's own): values both
// ways, what it refuses and how it answers, one-way sends, and pivane as a
// client in a separate process.
#include "platform/bus/bus_connection.h"
#include "platform/bus/bus_value.h"
#include "platform/bus/message_center.h"
#include "tests/support/bus_fixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <numeric>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

using ferrox::test::offMainThread;
using ferrox::test::RawReply;
using platform::MessageCenter;
using platform::PlistArray;
using platform::PlistDate;
using platform::PlistDict;
using platform::PlistValue;

// This is both the center's name and the bus destination that the raw calls go to, so
// MessageCenter clients and hand-built messages reach the same served center.
constexpr const char* kEcho = "org.brel.test.echo";
// Messages are looked up by this full name. That the name begins with the center's name is a habit
// here, not a need: PivaneClientTest registers one that does not.
constexpr const char* kEchoName = "org.brel.test.echo.echo";

// Equal and of the same types throughout (PlistValue's == lets an integer
// equal a real).
::testing::AssertionResult sameTyped(const PlistValue& a, const PlistValue& b, const std::string& where = "") {
  // Types are compared first because everything below dereferences b's accessor after testing only
  // a's. With equal types, b.asArray() or b.asDict() cannot be null where a's is not.
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << where << ": " << describe(a) << " vs " << describe(b) << " (types differ)";
  // A differing unsigned flag matters only when the stored 64 bits read as negative: -1 and
  // UINT64_MAX share the same bits but are different numbers. For 200 both readings agree, so an
  // unsigned 200 may match a signed one.
  if (const auto* x = a.asInteger(); x && x->isUnsigned != b.asInteger()->isUnsigned && x->value < 0)
    return ::testing::AssertionFailure() << where << ": signedness differs";
  if (const auto* x = a.asArray()) {
    const auto& y = *b.asArray();
    // The size check keeps y[i] in range below, and catches extra elements at the end of b.
    if (x->size() != y.size()) return ::testing::AssertionFailure() << where << ": array sizes differ";
    for (size_t i = 0; i < x->size(); ++i)
      if (auto r = sameTyped((*x)[i], y[i], where + "[" + std::to_string(i) + "]"); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (const auto* x = a.asDict()) {
    const auto& y = *b.asDict();
    // With equal sizes, finding each key of a in b is enough to show that the key sets match. Key
    // order is not compared, so a test that cares about order must check it itself.
    if (x->size() != y.size())
      return ::testing::AssertionFailure() << where << ": " << describe(a) << " vs " << describe(b);
    for (const auto& [key, value] : *x) {
      const PlistValue* other = y.find(key);
      if (!other) return ::testing::AssertionFailure() << where << ": key " << key << " missing";
      if (auto r = sameTyped(value, *other, where + "." + key); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // Only scalars, strings, data and the like get this far. The types are already known to be
  // equal, so the loose integer and real comparison can no longer hide a difference.
  if (!(a == b)) return ::testing::AssertionFailure() << where << ": " << describe(a) << " vs " << describe(b);
  return ::testing::AssertionSuccess();
}

// What the operations of the served center were given.
struct Delivery {
  std::string name;
  // Keeps a missing payload apart from an empty one, since payload below is an empty dictionary in
  // both cases.
  bool hadPayload = false;
  PlistDict payload;
};

// The center is served on the test's own thread, so a blocking call made there would wait for an
// answer which that same thread has to give. This is why ask and raw go through offMainThread.
class MessageCenterTest : public ferrox::test::BusTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from the base. The macro makes it end this
    // function too, before a center is used without a bus.
    ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
    // A skip in the base likewise returns only from the base, so it has to be looked for here.
    if (IsSkipped()) return;
    center_ = MessageCenter::centerNamed(kEcho);
    auto record = [this](const std::string& name, const PlistDict* payload) {
      // The payload is copied because the tests look at it long after the operation has returned.
      deliveries_.push_back({name, payload != nullptr, payload ? *payload : PlistDict()});
    };
    // Echoes the payload, or gives no value when there was none; the caller sees the latter as an
    // empty reply. This is the only operation of the three that records, so deliveries_ counts
    // echo calls and nothing else.
    center_->registerForMessageName(kEchoName, this, [record](const std::string& name, const PlistDict* payload) {
      record(name, payload);
      return payload ? std::optional<PlistDict>(*payload) : std::nullopt;
    });
    // The bytes 0xff and 0xfe never occur in UTF-8, so the operation itself succeeds and the
    // failure comes when its result is turned into a reply.
    center_->registerForMessageName("org.brel.test.echo.badReply", this, [](const std::string&, const PlistDict*) {
      return std::optional<PlistDict>(PlistDict{{"text", std::string("\xff\xfe not UTF-8")}});
    });
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not convert to the operation type.
    center_->registerForMessageName("org.brel.test.echo.throws", this,
                                    [](const std::string&, const PlistDict*) -> std::optional<PlistDict> {
                                      throw std::runtime_error("the operation failed");
                                    });
    // The operations are registered before the center is served, so no message can arrive ahead of
    // them.
    center_->runServerOnCurrentThread();
    // Owning the name takes turns of the loop. A call sent before that could find no owner and
    // fail for a reason the test is not about.
    ASSERT_TRUE(ferrox::test::runUntil([this] { return center_->ownsName(); }));
  }

  std::optional<PlistDict> ask(const std::string& name, const PlistDict* payload, std::string* error = nullptr) {
    return offMainThread([&] {
      std::string e;
      auto reply = center_->sendMessageAndReceiveReply(name, payload, std::chrono::seconds(10), &e);
      // Copied on success as well as failure, so a string reused for several calls does not keep
      // the text of an earlier one.
      if (error) *error = e;
      return reply;
    });
  }

  // Bypasses the sending half of MessageCenter, which builds only well-formed messages. The caller
  // appends the arguments itself and can also pick a wrong interface or method.
  RawReply raw(const std::function<int(sd_bus_message*)>& append,
               const std::string& interface = platform::kMessageCenterInterface,
               const std::string& member = platform::kMessageCenterMethod) {
    return offMainThread([&] { return ferrox::test::callRaw(kEcho, append, interface, member); });
  }

  // The center still answers a good message.
  void expectServing() {
    // The ping goes to the echo operation and is therefore recorded. Check deliveries_ before
    // calling this, and clear it before counting again.
    PlistDict ping{{"ping", 1}};
    auto reply = ask(kEchoName, &ping);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(sameTyped(PlistValue(*reply), PlistValue(ping)));
  }

  MessageCenter* center_ = nullptr;
  std::vector<Delivery> deliveries_;
};

TEST_F(MessageCenterTest, EveryValueTypeMakesTheRoundTrip) {
  // The integers sit at the ends of both 64-bit ranges, and empty strings, data, arrays and
  // dictionaries appear at several depths, where a reader could drop them or lose their type.
  const PlistDict payload{
      {"string", "Grüße ✓"},
      {"empty", ""},
      {"negative", int64_t(-42)},
      {"min", int64_t(INT64_MIN)},
      {"max", int64_t(INT64_MAX)},
      {"unsigned", uint64_t(UINT64_MAX)},
      {"real", 2.5},
      {"float", PlistValue::float32(0.1f)},
      {"yes", true},
      {"no", false},
      {"data", PlistValue::data({0, 1, 255})},
      {"noData", PlistValue::data({})},
      {"date", PlistValue(PlistDate{123.5})},
      {"array", PlistArray{1, "two", PlistArray{3.0, PlistDict{{"k", false}}}, PlistArray{}}},
      {"dict", PlistDict{{"inner", PlistDict{{"deeper", PlistArray{PlistDict{}}}}}}},
      {"emptyDict", PlistDict{}},
  };
  // A single-precision real arrives as the double of the float's value, a
  // date as seconds since 2001.
  PlistDict expected = payload;
  // The double nearest to 0.1f is about 0.10000000149, not 0.1, so the expectation has to go
  // through the float as well.
  expected.set("float", PlistValue(static_cast<double>(0.1f)));
  expected.set("date", PlistValue(123.5));

  auto reply = ask(kEchoName, &payload);
  ASSERT_TRUE(reply);
  // Asserted rather than expected, because the next lines index the first delivery.
  ASSERT_EQ(deliveries_.size(), 1u);
  EXPECT_TRUE(deliveries_[0].hadPayload);
  EXPECT_TRUE(sameTyped(PlistValue(deliveries_[0].payload), PlistValue(expected), "delivered"));
  EXPECT_TRUE(sameTyped(PlistValue(*reply), PlistValue(expected), "reply"));
  // Read as signed, the same bits would be -1. This checks the number a caller gets, apart from
  // the flag that sameTyped looks at.
  EXPECT_EQ(reply->find("unsigned")->asInteger()->unsignedValue(), UINT64_MAX);
}

TEST_F(MessageCenterTest, ReadsEveryIntegerTypeStringLikeTypesAndNestedVariants) {
  RawReply r = raw([](sd_bus_message* m) {
    // The 16 is the number of dictionary entries and must match the list. Each entry is a key, the
    // signature of its variant and then the values; arrays put their own count first. The 64-bit
    // values are cast because a variadic call does not convert a plain int to the width that the
    // signature reads.
    return sd_bus_message_append(m, "sa{sv}", kEchoName, 16,                                      //
                                 "y", "y", 200, "n", "n", -300, "q", "q", 60000,                  //
                                 "i", "i", -70000, "u", "u", 4000000000u,                         //
                                 "x", "x", int64_t(-5), "t", "t", uint64_t(UINT64_MAX),           //
                                 "o", "o", "/a/b", "g", "g", "a{sv}",                             //
                                 "vv", "v", "v", "s", "deep",                                     //
                                 "as", "as", 2, "a", "b", "ax", "ax", 2, int64_t(1), int64_t(2),  //
                                 "ass", "a{ss}", 1, "k", "v", "ay", "ay", 2, 7, 8,                //
                                 "d", "d", -0.5, "b", "b", 1);
  });
  ASSERT_TRUE(r.reply) << r.errorName << ": " << r.errorMessage;
  // Widths and wrappers disappear: a byte and a 32-bit number both become integers, object paths
  // and signatures become strings, and the variants nested around "deep" leave just the string. An
  // array of bytes becomes data, while other arrays stay arrays.
  const PlistDict expected{
      {"y", 200},
      {"n", -300},
      {"q", 60000},
      {"i", -70000},
      {"u", int64_t(4000000000)},
      {"x", -5},
      {"t", uint64_t(UINT64_MAX)},
      {"o", "/a/b"},
      {"g", "a{sv}"},
      {"vv", "deep"},
      {"as", PlistArray{"a", "b"}},
      {"ax", PlistArray{1, 2}},
      {"ass", PlistDict{{"k", "v"}}},
      {"ay", PlistValue::data({7, 8})},
      {"d", -0.5},
      {"b", true},
  };
  ASSERT_EQ(deliveries_.size(), 1u);
  EXPECT_TRUE(sameTyped(PlistValue(deliveries_[0].payload), PlistValue(expected)));
}

// How a served center answers what it is sent; after each row it still serves.
struct BadInputRow {
  const char* what;
  // Adds the arguments to a message that is already addressed, and returns the sd-bus result.
  // Adding nothing and returning 0 gives a call without arguments.
  std::function<int(sd_bus_message*)> append;
  const char* interface;
  const char* member;
  const char* errorName;      // null: a reply
  const char* errorContains;  // part of the error message
  // Stays 0 for the operations that return bad text or throw: they do run, but they do not record.
  int deliveries;             // to the echo operation
  bool nullPayload;           // ... with no payload
};

TEST_F(MessageCenterTest, AnswersBadInputAsDocumentedAndKeepsServing) {
  const char* iface = platform::kMessageCenterInterface;
  const char* method = platform::kMessageCenterMethod;
  const char* invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  const char* unknown = "org.freedesktop.DBus.Error.UnknownMethod";
  const char* failed = "org.freedesktop.DBus.Error.Failed";
  // The first rows break the argument list as a whole, and their error quotes the signature
  // received. The next two have a valid signature and fail only when the values are read. Then
  // come wrong addresses, accepted messages, and operations that fail.
  const std::vector<BadInputRow> rows = {
      {"no arguments", [](sd_bus_message*) { return 0; }, iface, method, invalid, "got ()", 0, false},
      {"an integer", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 5); }, iface, method, invalid,
       "got (i)", 0, false},
      {"two strings", [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kEchoName, "x"); }, iface, method,
       invalid, "got (ss)", 0, false},
      {"a string dictionary",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "sa{ss}", kEchoName, 1, "k", "v"); }, iface, method,
       invalid, "got (sa{ss})", 0, false},
      {"a payload and more", [](sd_bus_message* m) { return sd_bus_message_append(m, "sa{sv}s", kEchoName, 0, "x"); },
       iface, method, invalid, "got (sa{sv}s)", 0, false},
      {"a structure value",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "sa{sv}", kEchoName, 1, "k", "(ii)", 1, 2); }, iface,
       method, invalid, "\"k\"", 0, false},
      {"integer keys deep inside",
       [](sd_bus_message* m) {
         // The outer signature is the expected sa{sv}; the integer key 3 is inside the variant of
         // "k". The rule about string keys must therefore hold at each level, not just for the
         // payload itself.
         return sd_bus_message_append(m, "sa{sv}", kEchoName, 1, "k", "a{iv}", 1, 3, "s", "three");
       },
       iface, method, invalid, "keys must be strings", 0, false},
      {"another method", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kEchoName); }, iface, "Other",
       unknown, "", 0, false},
      {"another interface", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kEchoName); },
       "org.example.Other", method, unknown, "", 0, false},
      {"the name alone", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kEchoName); }, iface, method,
       nullptr, "", 1, true},
      {"an empty payload", [](sd_bus_message* m) { return sd_bus_message_append(m, "sa{sv}", kEchoName, 0); }, iface,
       method, nullptr, "", 1, false},
      {"a name nobody registered",
       [](sd_bus_message* m) {
         // An unknown name is no error to the caller: it gets the same empty reply as from an
         // operation that returns nothing.
         return sd_bus_message_append(m, "sa{sv}", "org.brel.test.echo.nobody", 1, "k", "s", "v");
       },
       iface, method, nullptr, "", 0, false},
      {"a reply that is not UTF-8",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "org.brel.test.echo.badReply"); }, iface, method,
       failed, "not valid UTF-8", 0, false},
      {"an operation that throws",
       [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "org.brel.test.echo.throws"); }, iface, method,
       failed, "failed", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The ping that ended the previous row is still recorded and would be counted here.
    deliveries_.clear();
    RawReply r = raw(row.append, row.interface, row.member);
    if (row.errorName) {
      EXPECT_FALSE(r.reply);
      EXPECT_EQ(r.errorName, row.errorName) << r.errorMessage;
      EXPECT_NE(r.errorMessage.find(row.errorContains), std::string::npos) << r.errorMessage;
    } else {
      ASSERT_TRUE(r.reply) << r.errorName << ": " << r.errorMessage;
      // Holds for each accepted row: one operation returns no value, one echoes an empty
      // dictionary, and one name has no operation.
      EXPECT_TRUE(r.reply->empty()) << describe(*r.reply);
    }
    // The count is settled before the first delivery is indexed below.
    ASSERT_EQ(deliveries_.size(), static_cast<size_t>(row.deliveries));
    if (row.deliveries) {
      EXPECT_EQ(deliveries_[0].hadPayload, !row.nullPayload);
      EXPECT_TRUE(deliveries_[0].payload.empty());
    }
    // Run after each row, so a message that broke the center is reported under its own trace and
    // not under a later row's.
    ASSERT_NO_FATAL_FAILURE(expectServing());
  }
}

TEST_F(MessageCenterTest, AThousandMalformedMessagesLeaveItServing) {
  const std::vector<std::function<int(sd_bus_message*)>> kinds = {
      [](sd_bus_message* m) { return sd_bus_message_append(m, "i", -1); },
      [](sd_bus_message* m) { return sd_bus_message_append(m, "sa{sv}", kEchoName, 1, "k", "(s)", "x"); },
      [](sd_bus_message*) { return 0; },
      [](sd_bus_message* m) { return sd_bus_message_append(m, "sas", kEchoName, 1, "x"); },
  };
  // The four kinds take turns, 250 calls each. Each comparison adds 1 for a refusal, so a total of
  // 1000 means that none was dropped, accepted or answered with another error.
  const int refused = offMainThread([&] {
    int n = 0;
    for (int i = 0; i < 1000; ++i)
      n += ferrox::test::callRaw(kEcho, kinds[i % kinds.size()]).errorName == "org.freedesktop.DBus.Error.InvalidArgs";
    return n;
  });
  EXPECT_EQ(refused, 1000);
  // Checked before the ping, which would add a delivery of its own.
  EXPECT_TRUE(deliveries_.empty());
  ASSERT_NO_FATAL_FAILURE(expectServing());
}

TEST_F(MessageCenterTest, OneWayMessagesArriveInOrderFromAnyThread) {
  // The same object serves the name and sends to it, so these messages come back to the process
  // that sent them.
  MessageCenter* sink = MessageCenter::centerNamed("org.brel.test.sink");
  std::vector<std::pair<std::string, int64_t>> received;
  sink->registerForMessageName("org.brel.test.sink.note", this, [&](const std::string&, const PlistDict* payload) {
    // The optionals are dereferenced without a test because both senders below set "from" and "n"
    // in each message.
    received.emplace_back(*platform::stringForKey(payload, "from"),
                          *platform::integerValue(platform::valueForKey(payload, "n")));
    return std::nullopt;
  });
  sink->runServerOnCurrentThread();
  ASSERT_TRUE(ferrox::test::runUntil([&] { return sink->ownsName(); }));

  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) sink->sendMessageName("org.brel.test.sink.note", {{"from", "worker"}, {"n", i}});
  });
  // Runs alongside the worker, so the two series may mix in any way.
  for (int i = 0; i < 50; ++i) sink->sendMessageName("org.brel.test.sink.note", {{"from", "main"}, {"n", i}});
  // The loop is not running during the join, so a one-way send must be able to return without help
  // from this thread. If it waited for the loop, the test would hang here.
  worker.join();
  ASSERT_TRUE(ferrox::test::runUntil([&] { return received.size() >= 100; }));
  // The wait above ends at the hundredth message. The extra time lets a duplicate show up, so that
  // the exact count below means something.
  ferrox::test::runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(received.size(), 100u);
  std::map<std::string, int64_t> next;
  // Each sender's counter starts at 0 and must match its next number. The order main 0, worker 0,
  // main 1 passes; main 1 before main 0 does not. Order between the two senders is not checked.
  for (const auto& [from, n] : received) EXPECT_EQ(n, next[from]++) << from;
  EXPECT_EQ(next["main"], 50);
  EXPECT_EQ(next["worker"], 50);
}

TEST_F(MessageCenterTest, ABurstOfOneWayMessagesIsNeitherPacedNorCutShort) {
  // Progress comes this way, many a second: more than the calls answered
  // in a second, and more than may wait for one sender.
  MessageCenter* sink = MessageCenter::centerNamed("org.brel.test.burst");
  size_t received = 0;
  sink->registerForMessageName("org.brel.test.burst.note", this, [&](const std::string&, const PlistDict*) {
    ++received;
    return std::nullopt;
  });
  sink->runServerOnCurrentThread();
  ASSERT_TRUE(ferrox::test::runUntil([&] { return sink->ownsName(); }));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) sink->sendMessageName("org.brel.test.burst.note", {{"n", i}});
  ASSERT_TRUE(ferrox::test::runUntil([&] { return received >= 5000; }, std::chrono::seconds(20))) << received;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  ferrox::test::runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(received, 5000u);
}

TEST_F(MessageCenterTest, WhatASendCouldNotWriteAtOnceIsWrittenWithoutAnyOtherWakeUp) {
  // A send buffer far smaller than one message: each send writes a little
  // and leaves the rest queued in the connection, and nothing comes back
  // on it to wake the loop.
  sd_bus* bus = platform::BusConnection::mainConnection().bus();
  ASSERT_NE(bus, nullptr);
  // The descriptor still belongs to the connection, so it is only adjusted here and never closed.
  const int fd = sd_bus_get_fd(bus);
  int savedSize = 0;
  socklen_t length = sizeof savedSize;
  // The size is saved because the main connection is shared, and the small buffer must not outlast
  // this test.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &savedSize, &length), 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  // A receiver on a connection of its own, on another thread.
  constexpr const char* kSink = "org.brel.test.bigsink";
  // At 256 KiB each, the messages come to 4 MiB, far more than the reduced buffer takes at once,
  // while each one stays under the payload limit.
  constexpr int kCount = 16;
  std::atomic<int> received{0};
  std::atomic<bool> owned{false}, stop{false};
  std::thread receiver([&] {
    std::string error;
    platform::BusPtr own = platform::openSessionBus(&error);
    // Leaving early keeps owned false, so the test thread's wait for it fails instead of sending
    // to a name that nobody holds.
    if (!own || sd_bus_request_name(own.get(), kSink, 0) < 0) return;
    sd_bus_add_filter(
        own.get(), nullptr,
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
          // Other traffic, such as the bus's own signals, passes through the filter too and must
          // not be counted. Returning 0 lets the message go on to normal handling.
          if (sd_bus_message_is_method_call(m, platform::kMessageCenterInterface, platform::kMessageCenterMethod))
            ++*static_cast<std::atomic<int>*>(userdata);
          return 0;
        },
        &received);
    // Set only once the name is held and the filter is in place, so no message sent after this can
    // go uncounted.
    owned = true;
    while (!stop) {
      // A positive result means that work was done and more may be waiting, so the wait is reached
      // only when the connection is idle. It lasts at most 50 ms, which bounds how long a stop
      // goes unnoticed.
      if (sd_bus_process(own.get(), nullptr) > 0) continue;
      sd_bus_wait(own.get(), 50000);
    }
  });
  // Runs on each way out, including a failed assertion. Destroying a thread that was not joined
  // would end the whole program, and this object, declared after the thread, is destroyed before
  // it.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    stop = true;
    receiver.join();
    // If 212992 was read, 106496 is set and the kernel stores 212992 again. Setting the value as
    // read would double the buffer.
    const int restored = savedSize / 2;  // the kernel doubles what it is given
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &restored, sizeof restored);
  }};
  // Sends made before the receiver owns its name would go to nobody and never be counted.
  ASSERT_TRUE(ferrox::test::runUntil([&] { return owned.load(); }));

  const PlistDict big{{"bytes", PlistValue::data(std::vector<uint8_t>(256 * 1024, 0x5a))}};
  MessageCenter* sink = MessageCenter::centerNamed(kSink);
  // All the sends happen before the loop runs again, so the rest of the data is still queued when
  // the wait below begins. This center is used only to send; the receiver thread holds its name.
  for (int i = 0; i < kCount; ++i) sink->sendMessageName(std::string(kSink) + ".big", big);
  EXPECT_TRUE(ferrox::test::runUntil([&] { return received.load() >= kCount; }, std::chrono::seconds(10)))
      << received.load() << " of " << kCount << " arrived";
}

TEST_F(MessageCenterTest, SendingToANameNobodyOwnsIsNotAnError) {
  MessageCenter* nobody = MessageCenter::centerNamed("org.brel.test.nobody");
  for (int i = 0; i < 100; ++i) nobody->sendMessageName("org.brel.test.nobody.progress", {{"n", i}});
  // Gives errors from the bus time to come back, so that an unwanted log line would exist by the
  // next check.
  ferrox::test::runFor(std::chrono::milliseconds(100));
  // The streamed line is evaluated only when the check fails, which is when the log has a first
  // line to show.
  EXPECT_EQ(log_.indexOfPrefix("message "), -1) << log_.lines()[0];
  ASSERT_NO_FATAL_FAILURE(expectServing());

  // A client that waits for a reply is told that nobody serves the name.
  std::string error;
  auto reply = offMainThread([&] {
    return nobody->sendMessageAndReceiveReply("org.brel.test.nobody.x", nullptr, std::chrono::seconds(5), &error);
  });
  EXPECT_FALSE(reply);
  EXPECT_EQ(error, platform::kNoServiceOnBus);
}

// Messages to a name nobody owns are not sent; once a center takes the
// name, the messages sent from then on reach it, every one.
TEST_F(MessageCenterTest, MessagesReachANameAsSoonAsItIsOwnedAfterGoingNowhere) {
  MessageCenter* late = MessageCenter::centerNamed("org.brel.test.late");
  for (int i = 0; i < 10; ++i) late->sendMessageName("org.brel.test.late.note", {{"n", i}});
  ferrox::test::runFor(std::chrono::milliseconds(100));
  std::vector<int64_t> received;
  late->registerForMessageName("org.brel.test.late.note", this, [&](const std::string&, const PlistDict* payload) {
    received.push_back(*platform::integerValue(platform::valueForKey(payload, "n")));
    return std::nullopt;
  });
  late->runServerOnCurrentThread();
  ASSERT_TRUE(ferrox::test::runUntil([&] { return late->ownsName(); }));
  for (int i = 10; i < 20; ++i) late->sendMessageName("org.brel.test.late.note", {{"n", i}});
  ASSERT_TRUE(ferrox::test::runUntil([&] { return received.size() >= 10; })) << received.size();
  ferrox::test::runFor(std::chrono::milliseconds(50));
  std::vector<int64_t> expected(10);
  std::iota(expected.begin(), expected.end(), 10);
  EXPECT_EQ(received, expected);
}

// A center built on a connection serves there, and when it goes its object
// and its name go with it: a call is then told nobody serves the name, and
// a new center of the same name owns it again.
TEST_F(MessageCenterTest, ACenterOfItsOwnLetsGoOfItsObjectAndNameWhenItGoes) {
  constexpr const char* kOwn = "org.brel.test.own";
  // The client side: a center object of the same name asks on a
  // connection of the calling thread's own.
  MessageCenter client(kOwn, platform::BusConnection::mainConnection());
  for (int round = 0; round < 2; ++round) {
    int served = 0;
    {
      MessageCenter own(kOwn, platform::BusConnection::mainConnection());
      EXPECT_EQ(&own.connection(), &platform::BusConnection::mainConnection());
      own.registerForMessageName(std::string(kOwn) + ".ping", this, [&](const std::string&, const PlistDict*) {
        ++served;
        return std::optional<PlistDict>(PlistDict{{"round", round}});
      });
      own.runServerOnCurrentThread();
      ASSERT_TRUE(ferrox::test::runUntil([&] { return own.ownsName(); })) << "round " << round;
      std::string error;
      auto reply = offMainThread([&] {
        return client.sendMessageAndReceiveReply(std::string(kOwn) + ".ping", nullptr, std::chrono::seconds(5), &error);
      });
      ASSERT_TRUE(reply) << error;
      const PlistValue* got = platform::valueForKey(&*reply, "round");
      ASSERT_TRUE(got && got->asInteger());
      EXPECT_EQ(got->asInteger()->value, round);
    }
    EXPECT_EQ(served, 1);
    std::string error;
    const bool gone = ferrox::test::runUntil([&] {
      return !offMainThread([&] {
        return client.sendMessageAndReceiveReply(std::string(kOwn) + ".ping", nullptr, std::chrono::seconds(5), &error);
      }) && error == platform::kNoServiceOnBus;
    });
    EXPECT_TRUE(gone) << error;
  }
}

TEST_F(MessageCenterTest, NestingBeyondTheLimitIsRefusedBeforeSending) {
  PlistValue deep = PlistDict{{"leaf", 1}};
  // Each turn wraps the value in one more dictionary. Going five past the limit keeps the test
  // valid whether or not the leaf and the payload itself count as levels.
  for (int i = 0; i < platform::bus::kMaxValueDepth + 5; ++i) deep = PlistDict{{"d", deep}};
  PlistDict payload{{"deep", deep}};
  std::string error;
  EXPECT_FALSE(ask(kEchoName, &payload, &error));
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
  // NUL characters, which property lists can hold, are refused rather than
  // cut short (a key would become another key).
  for (const PlistDict& nul : {PlistDict{{"title", std::string("a\0b", 3)}}, PlistDict{{std::string("a\0b", 3), 1}}}) {
    // The explicit length of 3 keeps the "b": built from the literal alone, the string would end
    // at the NUL. One dictionary has the NUL in a value, the other in a key.
    EXPECT_FALSE(ask(kEchoName, &nul, &error));
    EXPECT_NE(error.find("NUL character"), std::string::npos) << error;
  }
  // Refused text that had still gone out would show up here as a delivery.
  EXPECT_TRUE(deliveries_.empty());
  ASSERT_NO_FATAL_FAILURE(expectServing());
}

// A payload of many keys is read whole, in order; one over the limit is
// refused with one log line, whatever it holds.
TEST_F(MessageCenterTest, LargePayloadsAreReadWholeUpToTheLimitAndRefusedBeyondIt) {
  PlistDict many;
  // The key text and 8-byte values come to 628,890 bytes, under the 1,048,576 allowed. With
  // 100,000 keys the same sum is 1,588,890, which is over.
  for (int i = 0; i < 40000; ++i) many.set("key" + std::to_string(i), i);
  auto reply = ask(kEchoName, &many);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), many.size());
  // Checked separately because sameTyped ignores key order.
  EXPECT_EQ(reply->begin()->first, "key0");
  EXPECT_TRUE(sameTyped(PlistValue(*reply), PlistValue(many)));

  const std::string refusal =
      "message center org.brel.test.echo: org.brel.test.echo.echo refused: its payload "
      "is larger than 1 MiB";
  PlistDict tooManyKeys;
  for (int i = 0; i < 100000; ++i) tooManyKeys.set("key" + std::to_string(i), i);
  // A single value just one byte over, so the limit is tested at its edge and not only with many
  // small entries.
  const PlistDict oneLongString{{"title", std::string(platform::kMaxPayloadBytes + 1, 'x')}};
  // Three blocks of half the limit make one and a half times the limit. Each would fit alone, so
  // the size has to be added up across nested containers.
  const PlistDict deepInside{
      {"list", platform::PlistArray(3, PlistValue(PlistDict{{"data", PlistValue::data(std::vector<uint8_t>(
                                                                         platform::kMaxPayloadBytes / 2))}}))}};
  for (const PlistDict* payload : std::vector<const PlistDict*>{&tooManyKeys, &oneLongString, &deepInside}) {
    // The log is compared as a whole below, so what the previous payload left must go first.
    log_.clear();
    deliveries_.clear();
    std::string error;
    EXPECT_FALSE(ask(kEchoName, payload, &error));
    EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs: payload: larger than 1048576 bytes");
    EXPECT_TRUE(deliveries_.empty());
    EXPECT_EQ(log_.lines(), std::vector<std::string>{refusal});
  }
  expectServing();
}

TEST_F(MessageCenterTest, ServesAgainOnceTheBusIsBack) {
  ferrox::test::stopPrivateBus();
  // The loss is noticed only while the loop runs. Checking ownsName right after stopping the
  // daemon could still see the old state.
  ASSERT_TRUE(ferrox::test::runUntil([this] { return log_.indexOfPrefix("message bus: connection lost") >= 0; }));
  EXPECT_FALSE(center_->ownsName());
  std::string error;
  // Asking for the address brings up a bus again; an empty result means that it could not be
  // started.
  ASSERT_FALSE(ferrox::test::privateBusAddress(&error).empty()) << error;
  // Nothing is registered or served a second time, so the center has to reconnect and take its
  // name back by itself, with its operations still in place.
  ASSERT_TRUE(ferrox::test::runUntil([this] { return center_->ownsName(); }));
  ASSERT_NO_FATAL_FAILURE(expectServing());
}

// pivane, in a process of its own, against a center "org.brel.ferrox" that
// this test serves: the payload it builds from its options, and its exits.
class PivaneClientTest : public ferrox::test::BusTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BusTest::SetUp());
    if (IsSkipped()) return;
    service_ = MessageCenter::centerNamed("org.brel.ferrox");
    for (const char* name : {"org.brel.ferrox.import", "somewhere.else.echo"}) {
      service_->registerForMessageName(name, this, [this](const std::string& n, const PlistDict* payload) {
        deliveries_.push_back({n, payload != nullptr, payload ? *payload : PlistDict()});
        return payload ? std::optional<PlistDict>(*payload) : std::nullopt;
      });
    }
    service_->runServerOnCurrentThread();
    ASSERT_TRUE(ferrox::test::runUntil([this] { return service_->ownsName(); }));
  }

  ferrox::test::ProgramResult pivane(std::vector<std::string> args) {
    // The root option goes before the subcommand, ahead of whatever arguments the test gives.
    args.insert(args.begin(), {ferrox::test::binDir() + "/pivane", "--root", root_});
    return ferrox::test::runProgram(args);
  }

  MessageCenter* service_ = nullptr;
  std::vector<Delivery> deliveries_;
};

TEST_F(PivaneClientTest, SendBuildsTypedPayloadsAndPrintsTheReply) {
  auto r = pivane({"send",
                   "import",
                   "--n",
                   "3",
                   "--neg",
                   "-7",
                   "--r",
                   "2.5",
                   "--e",
                   "1e3",
                   "--s:s",
                   "3",
                   "--b:b",
                   "yes",
                   "--t",
                   "hello world",
                   "--kv=a=b",
                   "--big",
                   "18446744073709551615",
                   "--huge",
                   "99999999999999999999",
                   "--i:i",
                   "12",
                   "--x:r",
                   "4",
                   "--inf",
                   "inf",
                   "--sp",
                   " 5"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(deliveries_.size(), 1u);
  const PlistDict expected{{"n", 3},
                           {"neg", -7},
                           {"r", 2.5},
                           {"e", 1000.0},
                           {"s", "3"},
                           {"b", true},
                           {"t", "hello world"},
                           {"kv", "a=b"},
                           {"big", uint64_t(UINT64_MAX)},
                           {"huge", 1e20},
                           {"i", 12},
                           {"x", 4.0},
                           {"inf", "inf"},
                           {"sp", " 5"}};
  EXPECT_EQ(deliveries_[0].name, "org.brel.ferrox.import");
  EXPECT_TRUE(sameTyped(PlistValue(deliveries_[0].payload), PlistValue(expected)));
  EXPECT_NE(r.out.find("n = 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("t = \"hello world\"\n"), std::string::npos) << r.out;
}

TEST_F(PivaneClientTest, PayloadPresenceAndFullNames) {
  struct Row {
    std::vector<std::string> args;
    std::string name;
    bool hadPayload;
  };
  const std::vector<Row> rows = {
      {{"send", "import"}, "org.brel.ferrox.import", false},
      {{"send", "import", "--empty-payload"}, "org.brel.ferrox.import", true},
      {{"send", "somewhere.else.echo", "--k", "v"}, "somewhere.else.echo", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[1] + (row.args.size() > 2 ? " " + row.args[2] : ""));
    deliveries_.clear();
    auto r = pivane(row.args);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].name, row.name);
    EXPECT_EQ(deliveries_[0].hadPayload, row.hadPayload);
  }
  // A command the service does not know, by its full name, is answered
  // empty.
  auto r = pivane({"send", "org.brel.ferrox.noSuchCommand", "--a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PivaneClientTest, UsageErrorsExitWithTwoAndSendNothing) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"send"},
      {"send", "--k", "v"},
      {"send", "import", "--k"},
      {"send", "import", "positional"},
      {"send", "import", "--k:i", "abc"},
      {"send", "import", "--k:i", "-99999999999999999999"},
      {"send", "import", "--k:b", "maybe"},
      {"send", "import", "--k:q", "1"},
      {"send", "import", "--:s", "1"},
      {"send", "echo"},  // not a command word
      {"noSuchSubcommand"},
      {"--timeout", "0", "send", "import"},
      {"--no-such-option"},
      {"listen", "--count", "0"},
      {"listen", "extra"},
  };
  for (const auto& args : rows) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = ferrox::test::runProgram([&] {
      std::vector<std::string> argv{ferrox::test::binDir() + "/pivane"};
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    }());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err, "");
  }
  EXPECT_TRUE(deliveries_.empty());
}

TEST_F(PivaneClientTest, NoServiceOnTheBusFails) {
  // No center of that name: pivane's own name rule is bypassed by sending to
  // the service center of another bus (none reachable at all).
  auto r = ferrox::test::runProgram({ferrox::test::binDir() + "/pivane", "--root", root_, "send", "airplayState"},
                                    {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="});
  // Status 1 means that a well-formed command could not be carried out, as opposed to 2 for a
  // usage error, so scripts can tell them apart.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no ferrox service on the bus"), std::string::npos) << r.err;
}

}  // namespace
