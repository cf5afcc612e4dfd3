#pragma once

#include <string>

#include "WindowsApi.h"

namespace service_host {

// Writes one event-log entry under the source "CorvaneRelay". The source is
// opened for the entry and closed right after; an entry whose source cannot
// be opened is dropped.
class EventLog {
public:
  static constexpr Dword kErrorEventId = 0xC0000001;
  static constexpr Dword kInformationEventId = 0x40000001;

  explicit EventLog(WindowsApi& api) : api_(api) {}

  void Error(const std::wstring& message);
  void Information(const std::wstring& message);

private:
  void Write(Word type, Dword eventId, const std::wstring& message);

  WindowsApi& api_;
};

}  // namespace service_host
