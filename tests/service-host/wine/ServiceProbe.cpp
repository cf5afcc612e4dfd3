// Drives and observes the service "CorvaneRelay" through the service control
// manager for the Wine tests. Every wait is bounded.
//   service-probe start | stop | query
//   service-probe control CODE                  (a user-defined control, 128 to 255)
//   service-probe wait-state STATE TIMEOUT_MS   (STATE as a number)
//   service-probe wait-exit PID TIMEOUT_MS      (prints "watching", then the exit code)
//   service-probe set-event NAME                (sets an existing named event)
//   service-probe pid-of NAME                   (the process ids of the processes whose
//                                                program is NAME, one a line)
//   service-probe install-slow-stop             (registers itself as the service,
//                                                run with serve-slow-stop)
//   service-probe serve-slow-stop               (a service that stays stop pending
//                                                for 2.5 s after the stop control)
// Status lines read "state=S exit=E specific=X checkpoint=C waithint=W controls=A".
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// WithService opens this name and install-slow-stop registers under it, so the same commands drive
// whichever service is installed.
const wchar_t kServiceName[] = L"CorvaneRelay";

void PrintStatus(const SERVICE_STATUS& s) {
  std::printf("state=%lu exit=%lu specific=%lu checkpoint=%lu waithint=%lu controls=%lu\n", s.dwCurrentState,
              s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, s.dwControlsAccepted);
}

// Returns 1 for a failed call, which a wait that ran out shares; missing arguments or an unknown
// command give 2.
int Fail(const char* call) {
  std::printf("%s failed %lu\n", call, GetLastError());
  return 1;
}

// Opens the service with just the rights in `access`, runs `action` on it and closes both handles
// whatever the action returns. That result becomes the exit code. Actions get the full argument
// list, so their own arguments start at argv[2].
int WithService(DWORD access, int (*action)(SC_HANDLE, int, wchar_t**), int argc, wchar_t** argv) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return Fail("OpenSCManager");
  SC_HANDLE service = OpenServiceW(manager, kServiceName, access);
  if (!service) {
    CloseServiceHandle(manager);
    return Fail("OpenService");
  }
  const int result = action(service, argc, argv);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

int Start(SC_HANDLE service, int, wchar_t**) {
  if (!StartServiceW(service, 0, nullptr)) return Fail("StartService");
  std::printf("started\n");
  return 0;
}

// Does not wait for the stop to finish: the printed state is the one the control call returned,
// and wait-state 1 waits for the end.
int Stop(SC_HANDLE service, int, wchar_t**) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return Fail("ControlService");
  PrintStatus(status);
  return 0;
}

int Control(SC_HANDLE service, int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  SERVICE_STATUS status{};
  if (!ControlService(service, std::wcstoul(argv[2], nullptr, 10), &status)) return Fail("ControlService");
  PrintStatus(status);
  return 0;
}

int Query(SC_HANDLE service, int, wchar_t**) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus");
  PrintStatus(status);
  return 0;
}

int WaitState(SC_HANDLE service, int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const DWORD wanted = std::wcstoul(argv[2], nullptr, 10);
  const DWORD timeout = std::wcstoul(argv[3], nullptr, 10);
  const ULONGLONG deadline = GetTickCount64() + timeout;
  SERVICE_STATUS status{};
  for (;;) {
    if (!QueryServiceStatus(service, &status)) return Fail("QueryServiceStatus");
    // Compared before the deadline is looked at, so a timeout of 0 still makes one query and
    // succeeds if the state is already right.
    if (status.dwCurrentState == wanted) break;
    if (GetTickCount64() >= deadline) {
      std::printf("timed out: ");
      PrintStatus(status);
      return 1;
    }
    Sleep(20);
  }
  PrintStatus(status);
  return 0;
}

int WaitExit(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  const DWORD pid = std::wcstoul(argv[2], nullptr, 10);
  const DWORD timeout = std::wcstoul(argv[3], nullptr, 10);
  // SYNCHRONIZE is for the wait, the query right for the exit code. The open handle keeps the
  // process object alive after the process ends, so its code can still be read and its id is not
  // reused meanwhile.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return Fail("OpenProcess");
  std::printf("watching\n");
  // Into a pipe or file the line would otherwise stay buffered. Once the caller reads it, the
  // handle is open and the process may end.
  std::fflush(stdout);
  if (WaitForSingleObject(process, timeout) != WAIT_OBJECT_0) {
    CloseHandle(process);
    std::printf("still running\n");
    return 1;
  }
  // Read only after the wait has succeeded: a running process would give 259 (STILL_ACTIVE) here.
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  std::printf("exitcode=%lu\n", code);
  return 0;
}

int SetNamedEvent(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
  if (!event) return Fail("OpenEvent");
  const BOOL set = SetEvent(event);
  CloseHandle(event);
  if (!set) return Fail("SetEvent");
  std::printf("set\n");
  return 0;
}

int PidOf(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Fail("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // Matches the bare file name without regard to case, not a full path. No match prints nothing
    // and still exits with 0.
    if (_wcsicmp(entry.szExeFile, argv[2]) == 0) std::printf("%lu\n", entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return 0;
}

// Shared between SlowMain and SlowControl, which run on different threads; the control handler's
// signature has no parameter to pass them through.
SERVICE_STATUS_HANDLE slowStatusHandle = nullptr;
HANDLE slowStopEvent = nullptr;

void ReportSlow(DWORD state, DWORD checkpoint, DWORD waitHint) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_START_PENDING ? 0u : SERVICE_ACCEPT_STOP,
                        0, 0, checkpoint, waitHint};
  SetServiceStatus(slowStatusHandle, &status);
}

// Signals and returns at once, so that the thread delivering controls is not held up; SlowMain
// does the reporting.
void WINAPI SlowControl(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) SetEvent(slowStopEvent);
}

void WINAPI SlowMain(DWORD, LPWSTR*) {
  slowStatusHandle = RegisterServiceCtrlHandlerW(kServiceName, SlowControl);
  if (!slowStatusHandle) return;
  // Made before running is reported, because a stop can arrive from then on and the handler sets
  // this event.
  slowStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ReportSlow(SERVICE_RUNNING, 0, 0);
  // Without a stop control the service still begins to stop after 60 s.
  WaitForSingleObject(slowStopEvent, 60000);
  // Five rounds of 500 ms make the 2.5 s. The checkpoint rises from 1 to 5 and the reports come
  // well within the 1000 ms hint, so the manager sees progress.
  for (DWORD checkpoint = 1; checkpoint <= 5; ++checkpoint) {
    ReportSlow(SERVICE_STOP_PENDING, checkpoint, 1000);
    Sleep(500);
  }
  ReportSlow(SERVICE_STOPPED, 0, 0);
}

int ServeSlowStop() {
  wchar_t name[] = L"CorvaneRelay";
  const SERVICE_TABLE_ENTRYW table[] = {{name, SlowMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. Fails when the program was started from a console rather
  // than by the manager.
  return StartServiceCtrlDispatcherW(table) ? 0 : Fail("StartServiceCtrlDispatcher");
}

int InstallSlowStop() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  // Quoted for paths with spaces. The manager starts the program with this line, so wmain finds
  // serve-slow-stop as argv[1].
  const std::wstring command = L"\"" + std::wstring(path) + L"\" serve-slow-stop";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return Fail("OpenSCManager");
  SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceName, SERVICE_QUERY_STATUS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    return Fail("CreateService");
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  std::printf("installed\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  int result = 2;
  if (command == L"start") result = WithService(SERVICE_START, Start, argc, argv);
  else if (command == L"stop") result = WithService(SERVICE_STOP, Stop, argc, argv);
  else if (command == L"control") result = WithService(SERVICE_USER_DEFINED_CONTROL, Control, argc, argv);
  else if (command == L"query") result = WithService(SERVICE_QUERY_STATUS, Query, argc, argv);
  else if (command == L"wait-state") result = WithService(SERVICE_QUERY_STATUS, WaitState, argc, argv);
  else if (command == L"wait-exit") result = WaitExit(argc, argv);
  else if (command == L"set-event") result = SetNamedEvent(argc, argv);
  else if (command == L"pid-of") result = PidOf(argc, argv);
  else if (command == L"install-slow-stop") result = InstallSlowStop();
  else if (command == L"serve-slow-stop") result = ServeSlowStop();
  std::fflush(stdout);
  return result;
}
