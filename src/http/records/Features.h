#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

#include "common/Error.h"
#include "http/records/Framerate.h"
#include "http/records/Resolution.h"

namespace corvane {

class JsonNode;

/// What a subscription allows. The relay reads it from the token record and
/// keeps it with the group, but decides nothing by it.
struct Features {
  bool AES192 = false;
  bool AES256 = false;
  std::int64_t MaxStreams = 0;
  std::int64_t MaxDevices = 0;
  Resolution MaxP2PResolution;
  Framerate MaxP2PFrames;
  std::int64_t MaxP2PBitrate = 0;
  Resolution MaxRelayResolution;
  Framerate MaxRelayFrames;
  std::int64_t MaxRelayBitrate = 0;
  std::string DeviceAuthorization;
  bool HEVC = false;
  bool AV1 = false;
  bool VoiceChat = false;
  bool SessionRecording = false;
  bool ManagementConsole = false;
  bool AdvancedPrivacyTools = false;
  bool MuteRemoteAudio = false;
  bool BlankRemoteDisplay = false;
  bool ChangeRemoteResolution = false;
  bool MultipleDisplay = false;
  bool KeyboardRemapping = false;
  bool KeyboardFiltering = false;
  bool Support = false;
  bool DeviceThumbnails = false;
  bool FileTransfer = false;
  std::int64_t MaxRelayData = 0;
  bool Bit10Streaming = false;
  bool MachineWakeup = false;
  bool HDR = false;
  std::int64_t LogRetentionTime = 0;
  bool LiveStreaming = false;
  bool AdminPanel = false;
  bool Branding = false;
  bool CustomRelaysSupport = false;
  bool RemotePrinting = false;
  bool RemoteReboot = false;
  std::int64_t MaxFileTransfer = 0;
  std::int64_t CustomRelayMaxBitrate = 0;
  std::int64_t MaxCustomRelays = 0;

  /// Every key is written, in field order.
  [[nodiscard]] boost::json::value toJson() const;
  /// Reads the members of a JSON object over the fields.
  [[nodiscard]] Error readJson(const JsonNode& object);
};

}  // namespace corvane
