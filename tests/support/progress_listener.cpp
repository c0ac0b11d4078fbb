#include "tests/support/progress_listener.h"

#include "platform/bus/message_center.h"
#include "platform/plist/plist_value.h"
#include "tests/support/test_env.h"

#include <mutex>

namespace ferrox::test {

namespace {

constexpr const char* kCenter = "org.brel.dllistener";
constexpr const char* kMessage = "org.brel.dllistener.currentProgress";

std::mutex g_mutex;
std::vector<ProgressMessage> g_messages;
bool g_registered = false;

ProgressMessage decode(const platform::PlistDict* payload) {
  ProgressMessage m;
  const std::string* file = platform::stringForKey(payload, "file");
  const platform::PlistValue* percent = platform::valueForKey(payload, "completionPercent");
  if (file) m.file = *file;
  if (percent && percent->asReal()) {
    const double value = percent->asReal()->value;
    // Narrowing changes a double such as 0.1 but not 0.5, so comparing the two shows whether the
    // value fits a float.
    m.completionPercent = static_cast<float>(value);
    // The bus has no single-precision type: a float travels as a double
    // holding the float's value exactly.
    m.isFloat32 = static_cast<double>(m.completionPercent) == value;
  }
  m.wellFormed = payload && payload->size() == 2 && file && percent && percent->asReal();
  return m;
}

}  // namespace

ProgressListener::ProgressListener() {
  platform::MessageCenter* center = platform::MessageCenter::centerNamed(kCenter);
  if (!g_registered) {
    // The handler captures nothing and writes only to globals, so it still works for later
    // listeners once this one is gone.
    center->registerForMessageName(kMessage, this, [](const std::string&, const platform::PlistDict* payload) {
      std::lock_guard lock(g_mutex);
      g_messages.push_back(decode(payload));
      return std::optional<platform::PlistDict>();
    });
    center->runServerOnCurrentThread();
    g_registered = true;
  }
  runUntil([center] { return center->nameOwnership() != platform::MessageCenter::NameOwnership::Pending; });
  std::lock_guard lock(g_mutex);
  // Clearing comes after the wait, so messages that arrive while the loop runs are dropped as
  // well.
  g_messages.clear();
}

ProgressListener::~ProgressListener() {
  std::lock_guard lock(g_mutex);
  g_messages.clear();
}

bool ProgressListener::serving() const { return platform::MessageCenter::centerNamed(kCenter)->ownsName(); }

std::vector<ProgressMessage> ProgressListener::messages() const {
  std::lock_guard lock(g_mutex);
  return g_messages;
}

std::vector<ProgressMessage> ProgressListener::messagesFor(const std::string& file) const {
  std::vector<ProgressMessage> out;
  // messages() takes the lock itself and returns a copy; holding g_mutex here would deadlock, as
  // it is not recursive.
  for (auto& m : messages())
    if (m.file == file) out.push_back(m);
  return out;
}

void ProgressListener::queueMarker(const std::string& name) {
  platform::MessageCenter::centerNamed(kCenter)->sendMessageName(
      kMessage, platform::PlistDict{{"file", name}, {"completionPercent", platform::PlistValue::float32(-1)}});
}

bool ProgressListener::waitForMarker(const std::string& name, std::chrono::milliseconds timeout) {
  // A marker of this name already in the recording ends the wait at once.
  return runUntil([&] { return !messagesFor(name).empty(); }, timeout);
}

bool ProgressListener::sendMarker(const std::string& name, std::chrono::milliseconds timeout) {
  // This marker, not an earlier one of the same name.
  const size_t before = messagesFor(name).size();
  // The count must be taken before queueing: with one earlier marker of this name, the wait ends
  // when there are two.
  queueMarker(name);
  return runUntil([&] { return messagesFor(name).size() > before; }, timeout);
}

}  // namespace ferrox::test
