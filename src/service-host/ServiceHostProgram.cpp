/*
 * Maps the parsed command to one action: installing and removing finish on the calling thread,
 * while running the service blocks in the dispatcher.
 */
#include "ServiceHostProgram.h"

#include "CommandLine.h"
#include "EventLog.h"
#include "RelayService.h"
#include "ServiceHostNames.h"
#include "ServiceInstaller.h"

namespace service_host {

int ServiceHostProgram::Run(std::span<const std::wstring> arguments) {
  switch (CommandLine::Parse(arguments)) {
    case CommandLine::Command::Install:
      ServiceInstaller(api_).Install();
      break;
    case CommandLine::Command::Remove:
      ServiceInstaller(api_).Remove();
      break;
    // An unknown switch does nothing and does not print the usage either.
    case CommandLine::Command::None:
      break;
    case CommandLine::Command::RunService: {
      api_.Print(kUsage);
      RelayService service(api_);
      // The lambda may hold service by reference because a successful dispatcher call returns only
      // after the service has stopped.
      if (!api_.StartServiceCtrlDispatcher(std::wstring(kServiceName), [&service] { service.Main(); })) {
        EventLog(api_).Error(L"StartServiceCtrlDispatcher failed");
      }
      break;
    }
  }
  return 0;
}

}  // namespace service_host
