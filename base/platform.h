#pragma once
// Every difference between the product's home platform and this one lives here.

#include <string>

namespace base {

// The operating-system word events and asks carry ("mac" on the home platform).
std::string OSWord();
// The kernel's name as the -check line gives it ("darwin" on the home platform).
std::string KernelWord();
// The home directory ($HOME), or "" when unknown.
std::string HomeDir();
// The machine's host name, or "".
std::string HostName();
// The system's temporary folder ($TMPDIR, else /tmp).
std::string TempDir();

}  // namespace base
