// Links only against the installed shared library and its public headers.
#include <libkrill/status.h>
#include <libkrill/wal_offset.h>

#include <iostream>

int main() {
  krill::Status s(krill::Status::Corruption, "install check");
  krill::WALOffset offset{3, 4096};
  if (s.String() != "Corruption: install check" || offset.String() != "3:4096") {
    std::cerr << "unexpected results from the installed library\n";
    return 1;
  }
  std::cout << "installed libkrill links and runs\n";
  return 0;
}
