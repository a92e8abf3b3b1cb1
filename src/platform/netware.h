// The NetWare-style network shell and the CBIS connection call. Linux has no such shell: the
// default stand-in answers "no shell" for every call, so network types 1 and 4 fail to start.
// Tests install a fake shell that gives connection numbers, server limits and node addresses.
#pragma once
#include <cstdint>
#include <string>

namespace talwyn {

struct NetWareShell {
  // Each returns true when the shell answered (AL 0 on DOS).
  bool (*ConnectionNumber)(int& number);                      // NetWare connection, 0 none
  bool (*ServerMaxConnections)(int& maxConnections);          // file server information
  bool (*BinderyAccessLevel)(int& level, uint32_t& objectId); // get bindery access level
  bool (*NodeAddress)(uint16_t& cx, uint16_t& bx, uint16_t& ax);  // 6-byte node address
  bool (*SetErrorMode)(int mode);
  bool (*LogPhysicalRecord)(int handle, int64_t start, int64_t length);    // lock, no wait
  bool (*ClearPhysicalRecord)(int handle, int64_t start, int64_t length);  // unlock
  bool (*SetShareable)(const std::string& path);              // the Shareable attribute
  bool (*CbisConnectionNumber)(int& number);                  // CBIS Net's shell call
};

NetWareShell& Shell();                  // the installed shell
const NetWareShell& NoShell();          // the stand-in: every call answers false
void InstallShell(const NetWareShell& shell);

}  // namespace talwyn
