// qvjson: reads one JSON text on standard input and writes it back through the
// project's writer (members in document order, or sorted with -sorted), so the
// parser's errors and the writer's escaping can be checked by hand.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/json.h"

int main(int argc, char** argv) {
  base::FlagSet fs("qvjson");
  bool* sorted = fs.Bool("sorted", false, "write objects with keys sorted and repeats folded (the generic-map form)");
  if (auto status = fs.ParseOrStatus(std::vector<std::string>(argv + 1, argv + argc))) return *status;
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto v = base::json::Parse(in);
  if (!v) {
    std::cerr << v.error().What() << "\n";
    return 1;
  }
  std::string out = *sorted ? base::json::WriteSorted(*v) : base::json::Write(*v);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
