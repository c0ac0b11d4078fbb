// What the service calls on the host process's own classes, and the types
// of those operations' implementations (see runtime.h for how they are
// called).  The host program defines the classes; the service finds them by
// name.
#pragma once

#include "platform/plist_value.h"
#include "platform/runtime.h"

#include <functional>
#include <optional>
#include <string>

namespace platform::host {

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
using InitIMP = Object* (*)(void* self, SEL sel);
// SpringBoard, class-level: the application object.
using SharedApplicationIMP = Object* (*)(void* cls, SEL sel);
// SpringBoard, instance-level: starts the local media web server.
using StartMediaWebServerIMP = void (*)(void* self, SEL sel);
// The command handler the service adds to SpringBoard: the message name and
// the payload (null when the message had none); the reply or none.
using HandleMessageIMP = std::optional<PlistDict> (*)(void* self, SEL sel, const std::string& name,
                                                      const PlistDict* userInfo);
// QoiTunesImporter, class-level.
using CompleteBlock = std::function<void(bool)>;
using StartPreImportProcessingIMP = void (*)(void* cls, SEL sel, const PlistValue* object,
                                             const CompleteBlock* completeBlock);
// QoiTunesImportHelper, class-level: 1 when the file was imported, else 0.
using ImportAudioFileIMP = int (*)(void* cls, SEL sel, const std::string& path, const std::string& mediaKind,
                                   const PlistDict& metadata, const std::string& serverURL);

// The host application's information dictionary ("CFBundleIdentifier"...).
void setMainBundleInfoDictionary(PlistDict info);
PlistDict mainBundleInfoDictionary();
std::string mainBundleIdentifier();

// The local media web server the host runs: what it serves and where.
inline constexpr const char* kMediaDownloadsDirectory = "/var/mobile/Media/Downloads";
inline constexpr int kMediaWebServerPort = 52387;
inline constexpr const char* kMediaWebServerPath = "/Media/Downloads";
inline constexpr const char* kMediaWebServerURL = "http://127.0.0.1:52387/Media/Downloads";

}  // namespace platform::host
