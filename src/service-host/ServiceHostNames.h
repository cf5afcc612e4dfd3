#pragma once

#include <string_view>

namespace service_host {

// Fixed names of the service and of the relay it starts.
inline constexpr std::wstring_view kServiceName = L"CorvaneRelay";
inline constexpr std::wstring_view kDisplayName = L"Corvane Relay Service";
inline constexpr std::wstring_view kServiceAccount = L"NT AUTHORITY\\LocalService";
inline constexpr std::wstring_view kRelayExecutable = L"corvane-relay-windows-amd64.exe";
inline constexpr std::wstring_view kRelayConfiguration = L"RuvazIvConfig.json";
inline constexpr std::wstring_view kRelayCommandLine =
    L"corvane-relay-windows-amd64.exe --config=RuvazIvConfig.json";
// The relay creates this event, followed by its process id, and drains once
// it is set.
inline constexpr std::wstring_view kRelayDrainEventPrefix = L"Local\\corvane-relay-drain-";

}  // namespace service_host
