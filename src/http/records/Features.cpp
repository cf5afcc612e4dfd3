/*
 * Turns the Features record into a JSON object and back. toJson() and readJson() hold the same
 * list of keys, each spelled out by hand in both, and nothing ties the two lists together. A new
 * field therefore needs a line in each: without the one in toJson() it is missing from the output,
 * and without the one in readJson() it keeps the value it had, whatever the input says.
 */
#include "http/records/Features.h"

#include <boost/json/object.hpp>

#include "http/records/JsonFieldReader.h"

namespace corvane {

// Boost.JSON objects keep insertion order, so the order of these lines is the order of the members
// in the result. emplace() leaves an existing member alone: were a key repeated by mistake, the
// first value would stay and the second be lost without an error.
boost::json::value Features::toJson() const {
  boost::json::object object;
  object.emplace("aes_192", AES192);
  object.emplace("aes_256", AES256);
  object.emplace("max_streams", MaxStreams);
  object.emplace("max_devices", MaxDevices);
  // Resolutions and frame rates go out as bare numbers, the form integerAs() takes back in
  // readJson(). A frame rate of 60 is written as 60, not as the "60p" of Framerate::String(), so a
  // value without a text can be written too.
  object.emplace("max_p2p_resolution", MaxP2PResolution.value());
  object.emplace("max_p2p_frames", MaxP2PFrames.value());
  object.emplace("max_p2p_bitrate", MaxP2PBitrate);
  object.emplace("max_relay_resolution", MaxRelayResolution.value());
  object.emplace("max_relay_frames", MaxRelayFrames.value());
  object.emplace("max_relay_bitrate", MaxRelayBitrate);
  // The one text among the flags and numbers; unset, it is written as "" and not left out.
  object.emplace("device_authorization", DeviceAuthorization);
  object.emplace("hevc", HEVC);
  object.emplace("av1", AV1);
  object.emplace("voice_chat", VoiceChat);
  object.emplace("session_recording", SessionRecording);
  object.emplace("management_console", ManagementConsole);
  object.emplace("advanced_privacy_tools", AdvancedPrivacyTools);
  object.emplace("mute_remote_audio", MuteRemoteAudio);
  object.emplace("blank_remote_display", BlankRemoteDisplay);
  object.emplace("change_remote_resolution", ChangeRemoteResolution);
  object.emplace("multiple_display", MultipleDisplay);
  object.emplace("keyboard_remapping", KeyboardRemapping);
  object.emplace("keyboard_filtering", KeyboardFiltering);
  object.emplace("support", Support);
  object.emplace("device_thumbnails", DeviceThumbnails);
  object.emplace("file_transfer", FileTransfer);
  object.emplace("max_relay_data", MaxRelayData);
  object.emplace("bit_10_streaming", Bit10Streaming);
  object.emplace("machine_wakeup", MachineWakeup);
  // The key is longer than the field's name here; the key is what readJson() must match.
  object.emplace("hdr_streaming", HDR);
  object.emplace("log_retention_time", LogRetentionTime);
  object.emplace("live_streaming", LiveStreaming);
  object.emplace("admin_panel", AdminPanel);
  object.emplace("branding", Branding);
  object.emplace("custom_relays_support", CustomRelaysSupport);
  object.emplace("remote_printing", RemotePrinting);
  object.emplace("remote_reboot", RemoteReboot);
  // A number with its own key beside the flag "file_transfer"; neither value is checked against
  // the other here.
  object.emplace("max_file_transfer", MaxFileTransfer);
  object.emplace("custom_relay_max_bitrate", CustomRelayMaxBitrate);
  object.emplace("max_custom_relays", MaxCustomRelays);
  return object;
}

// Each bind() pairs a key with a reader made for one field's type: boolean, integer, text, or
// integerAs for the Resolution and Framerate fields. The object comes in only with apply(), so the
// whole table stands before a member is read, and apply()'s error is returned as it is.
Error Features::readJson(const JsonNode& object) {
  return JsonFieldReader("Features")
      .bind("aes_192", JsonFieldReader::boolean(AES192))
      .bind("aes_256", JsonFieldReader::boolean(AES256))
      .bind("max_streams", JsonFieldReader::integer(MaxStreams))
      .bind("max_devices", JsonFieldReader::integer(MaxDevices))
      .bind("max_p2p_resolution", JsonFieldReader::integerAs(MaxP2PResolution))
      .bind("max_p2p_frames", JsonFieldReader::integerAs(MaxP2PFrames))
      .bind("max_p2p_bitrate", JsonFieldReader::integer(MaxP2PBitrate))
      .bind("max_relay_resolution", JsonFieldReader::integerAs(MaxRelayResolution))
      .bind("max_relay_frames", JsonFieldReader::integerAs(MaxRelayFrames))
      .bind("max_relay_bitrate", JsonFieldReader::integer(MaxRelayBitrate))
      .bind("device_authorization", JsonFieldReader::text(DeviceAuthorization))
      .bind("hevc", JsonFieldReader::boolean(HEVC))
      .bind("av1", JsonFieldReader::boolean(AV1))
      .bind("voice_chat", JsonFieldReader::boolean(VoiceChat))
      .bind("session_recording", JsonFieldReader::boolean(SessionRecording))
      .bind("management_console", JsonFieldReader::boolean(ManagementConsole))
      .bind("advanced_privacy_tools", JsonFieldReader::boolean(AdvancedPrivacyTools))
      .bind("mute_remote_audio", JsonFieldReader::boolean(MuteRemoteAudio))
      .bind("blank_remote_display", JsonFieldReader::boolean(BlankRemoteDisplay))
      .bind("change_remote_resolution", JsonFieldReader::boolean(ChangeRemoteResolution))
      .bind("multiple_display", JsonFieldReader::boolean(MultipleDisplay))
      .bind("keyboard_remapping", JsonFieldReader::boolean(KeyboardRemapping))
      .bind("keyboard_filtering", JsonFieldReader::boolean(KeyboardFiltering))
      .bind("support", JsonFieldReader::boolean(Support))
      .bind("device_thumbnails", JsonFieldReader::boolean(DeviceThumbnails))
      .bind("file_transfer", JsonFieldReader::boolean(FileTransfer))
      .bind("max_relay_data", JsonFieldReader::integer(MaxRelayData))
      .bind("bit_10_streaming", JsonFieldReader::boolean(Bit10Streaming))
      .bind("machine_wakeup", JsonFieldReader::boolean(MachineWakeup))
      .bind("hdr_streaming", JsonFieldReader::boolean(HDR))
      .bind("log_retention_time", JsonFieldReader::integer(LogRetentionTime))
      .bind("live_streaming", JsonFieldReader::boolean(LiveStreaming))
      .bind("admin_panel", JsonFieldReader::boolean(AdminPanel))
      .bind("branding", JsonFieldReader::boolean(Branding))
      .bind("custom_relays_support", JsonFieldReader::boolean(CustomRelaysSupport))
      .bind("remote_printing", JsonFieldReader::boolean(RemotePrinting))
      .bind("remote_reboot", JsonFieldReader::boolean(RemoteReboot))
      .bind("max_file_transfer", JsonFieldReader::integer(MaxFileTransfer))
      .bind("custom_relay_max_bitrate", JsonFieldReader::integer(CustomRelayMaxBitrate))
      .bind("max_custom_relays", JsonFieldReader::integer(MaxCustomRelays))
      .apply(object);
}

}  // namespace corvane
