// Stands in for corvane-relay-windows-amd64.exe in the Wine tests. It writes
// how it was started to stand-in-relay.txt next to itself and then waits to
// be ended. With a file stand-in-exit next to it, it exits by itself instead.
#include <windows.h>

#include <string>

namespace {

std::wstring OwnDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path);
  return text.substr(0, text.rfind(L'\\'));
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

int wmain() {
  const std::wstring directory = OwnDirectory();
  wchar_t current[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, current);

  const std::string record = "commandline=" + Narrow(GetCommandLineW()) + "\n" + "directory=" + Narrow(current) +
                             "\n" + "pid=" + std::to_string(GetCurrentProcessId()) + "\n";
  // Written under another name and renamed, so a reader never sees half of it.
  const std::wstring partial = directory + L"\\stand-in-relay.tmp";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), (directory + L"\\stand-in-relay.txt").c_str(), MOVEFILE_REPLACE_EXISTING);

  if (GetFileAttributesW((directory + L"\\stand-in-exit").c_str()) != INVALID_FILE_ATTRIBUTES) return 7;
  Sleep(INFINITE);
  return 0;
}
