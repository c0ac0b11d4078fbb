// The host program's contract: what the service calls on the host
// process's own classes, and the types of those operations'
// implementations (see platform/core/runtime.h for how they are called), the
// host application's information dictionary, and the media web server it
// runs.  The host program defines the classes; the service finds them by
// name.  A shared library of its own, so the host program and the module it
// loads see one information dictionary.
#pragma once

#include "platform/core/runtime.h"
#include "platform/files/device_root.h"
#include "platform/plist/plist_value.h"

#include <functional>
#include <optional>
#include <string>

namespace hostapi {

// Class names.
inline constexpr const char* kSpringBoard = "SpringBoard";
inline constexpr const char* kQoiTunesImporter = "QoiTunesImporter";
inline constexpr const char* kQoiTunesImportHelper = "QoiTunesImportHelper";

// Operation names.
inline constexpr const char* kInit = "init";
inline constexpr const char* kSharedApplication = "sharedApplication";
inline constexpr const char* kStartMediaWebServer = "startMediaWebServer";
inline constexpr const char* kHandleMessage = "handleMessageName:userInfo:";
inline constexpr const char* kStartPreImportProcessing = "startPreImportProcessing:completeBlock:";
inline constexpr const char* kImportAudioFile = "importAudioFileAtPath:mediaKind:withMetadata:serverURL:";

// SpringBoard, instance-level: the application object's init.
using InitIMP = platform::Object* (*)(void* self, platform::SEL sel);
// SpringBoard, class-level: the application object.
using SharedApplicationIMP = platform::Object* (*)(void* cls, platform::SEL sel);
// SpringBoard, instance-level: starts the local media web server.
using StartMediaWebServerIMP = void (*)(void* self, platform::SEL sel);
// The command handler the service adds to SpringBoard: the message name and
// the payload (null when the message had none); the reply or none.
using HandleMessageIMP = std::optional<platform::PlistDict> (*)(void* self, platform::SEL sel, const std::string& name,
                                                                const platform::PlistDict* userInfo);
// QoiTunesImporter, class-level.
using CompleteBlock = std::function<void(bool)>;
using StartPreImportProcessingIMP = void (*)(void* cls, platform::SEL sel, const platform::PlistValue* object,
                                             const CompleteBlock* completeBlock);
// QoiTunesImportHelper, class-level: 1 when the file was imported, else 0.
using ImportAudioFileIMP = int (*)(void* cls, platform::SEL sel, const std::string& path, const std::string& mediaKind,
                                   const platform::PlistDict& metadata, const std::string& serverURL);

// The host application's information dictionary ("CFBundleIdentifier"...).
void setMainBundleInfoDictionary(platform::PlistDict info);
platform::PlistDict mainBundleInfoDictionary();
std::string mainBundleIdentifier();

// The local media web server the host runs: what it serves and where.
inline constexpr const char* kMediaDownloadsDirectory = platform::kMediaDownloadsDirectory;
inline constexpr int kMediaWebServerPort = 52387;
inline constexpr const char* kMediaWebServerPath = "/Media/Downloads";
inline constexpr const char* kMediaWebServerURL = "http://127.0.0.1:52387/Media/Downloads";

}  // namespace hostapi
