// relay-service-host: installs, removes and runs the Windows service that
// starts the relay server.
#include <string>
#include <vector>

#include "ServiceHostProgram.h"
#include "Win32Api.h"

int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  service_host::Win32Api api;
  return service_host::ServiceHostProgram(api).Run(arguments);
}
