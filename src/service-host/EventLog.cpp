/*
 * Both public calls differ only in the type and event id they pass to Write, which does the whole
 * open, report and close sequence.
 */
#include "EventLog.h"

#include <array>

#include "ServiceHostNames.h"

namespace service_host {

void EventLog::Error(const std::wstring& message) {
  Write(win32::kEventLogErrorType, kErrorEventId, message);
}

void EventLog::Information(const std::wstring& message) {
  Write(win32::kEventLogInformationType, kInformationEventId, message);
}

void EventLog::Write(Word type, Dword eventId, const std::wstring& message) {
  const std::wstring source(kServiceName);
  Handle eventLog = api_.RegisterEventSource(source);
  if (eventLog == nullptr) return;
  // The order counts: a message template sees the source as %1 and the message as %2.
  const std::array<std::wstring, 2> strings{source, message};
  api_.ReportEvent(eventLog, type, 0, eventId, strings);
  api_.DeregisterEventSource(eventLog);
}

}  // namespace service_host
