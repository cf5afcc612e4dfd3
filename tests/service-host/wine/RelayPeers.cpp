// Two parties of one relayed pair, for the Wine tests of the relay:
//   relay-peers PORT TOKEN MEBIBYTES [HOLD-FILE [CLOSE-FILE]]
// Both join the token's group on 127.0.0.1:PORT, each checks that the sync
// packet comes first, then each sends MEBIBYTES of its own pseudo-random bytes
// while it reads the other's, and checks them byte for byte. With HOLD-FILE
// the pair is then kept open: "holding" is printed, and once HOLD-FILE exists
// (within 120 s) both exchange MEBIBYTES once more. With CLOSE-FILE the pair
// is kept open after that as well: "holding again" is printed, and the
// parties close once CLOSE-FILE exists (within 120 s). Prints one line per
// check; exits 0 when all passed. Every wait is bounded.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kWaitLimitMs = 30000;
constexpr ULONGLONG kHoldLimitMs = 120000;
const std::string kSyncPacket("\xC0\xFF\xEE\x17\x00\x00\x00", 7);

// The bytes party `seed` sends: the same on both sides, different per party.
std::vector<char> Pattern(std::size_t size, unsigned seed) {
  std::vector<char> bytes(size);
  unsigned state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

SOCKET Join(unsigned short port, const std::string& token) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&kWaitLimitMs), sizeof kWaitLimitMs);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&kWaitLimitMs), sizeof kWaitLimitMs);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  const std::string request = "GET /2024-01-01/tokens/" + token + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  send(s, request.data(), static_cast<int>(request.size()), 0);
  return s;
}

bool SendAll(SOCKET s, const std::vector<char>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 64 * 1024));
    const int n = send(s, bytes.data() + sent, chunk, 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReceiveExactly(SOCKET s, std::size_t size) {
  std::string bytes;
  std::vector<char> buffer(64 * 1024);
  while (bytes.size() < size) {
    const int chunk = static_cast<int>(std::min(buffer.size(), size - bytes.size()));
    const int n = recv(s, buffer.data(), chunk, 0);
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

// Each party sends its bytes while it reads the other's; prints one line per
// direction and returns whether both arrived intact.
bool Exchange(SOCKET (&parties)[2], std::size_t size) {
  const std::vector<char> sent[2] = {Pattern(size, 1), Pattern(size, 2)};
  bool delivered[2] = {false, false};
  std::string received[2];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] { delivered[i] = SendAll(parties[i], sent[i]); });
      threads.emplace_back([&, i] { received[i] = ReceiveExactly(parties[i], size); });
    }
  }
  bool passed = true;
  for (int from = 0; from < 2; ++from) {
    const int to = 1 - from;
    const bool intact = delivered[from] && received[to] == std::string(sent[from].begin(), sent[from].end());
    std::printf("party %d to party %d: %zu of %zu bytes, intact: %s\n", from + 1, to + 1, received[to].size(), size,
                intact ? "yes" : "no");
    passed = passed && intact;
  }
  std::fflush(stdout);
  return passed;
}

// Polls for the file that ends the hold; the pair stays open meanwhile.
bool WaitForFile(const char* path) {
  const ULONGLONG deadline = GetTickCount64() + kHoldLimitMs;
  while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(50);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::printf("usage: relay-peers PORT TOKEN MEBIBYTES [HOLD-FILE [CLOSE-FILE]]\n");
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string token = argv[2];
  const std::size_t size = static_cast<std::size_t>(std::atoi(argv[3])) * 1024 * 1024;

  SOCKET parties[2] = {Join(port, token), Join(port, token)};
  if (parties[0] == INVALID_SOCKET || parties[1] == INVALID_SOCKET) {
    std::printf("connect failed %d\n", WSAGetLastError());
    return 1;
  }
  bool passed = true;
  for (int i = 0; i < 2; ++i) {
    const bool sync = ReceiveExactly(parties[i], kSyncPacket.size()) == kSyncPacket;
    std::printf("party %d: sync packet first: %s\n", i + 1, sync ? "yes" : "no");
    passed = passed && sync;
  }
  std::fflush(stdout);
  if (!passed) return 1;

  passed = Exchange(parties, size);
  if (passed && argc >= 5) {
    std::printf("holding\n");
    std::fflush(stdout);
    if (!WaitForFile(argv[4])) {
      std::printf("hold file did not appear\n");
      passed = false;
    } else {
      passed = Exchange(parties, size);
    }
  }
  if (passed && argc == 6) {
    // The relay may end the pair meanwhile (its stop): the parties only wait.
    std::printf("holding again\n");
    std::fflush(stdout);
    if (!WaitForFile(argv[5])) {
      std::printf("close file did not appear\n");
      passed = false;
    }
  }
  for (SOCKET s : parties) closesocket(s);
  WSACleanup();
  return passed ? 0 : 1;
}
