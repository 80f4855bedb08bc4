// qvpolicy: reads a policy document and shows what the policy engine makes of it.
//
//   qvpolicy problems POLICY.json   one problem sentence a line, then the error line
//   qvpolicy decide POLICY.json     reads {"user", "groups", "event", "hits"} on
//                                   standard input and prints the decision as JSON

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "qvdetect/detect.h"
#include "tessarypolicy/decide.h"
#include "tessarypolicy/policy.h"

namespace {

// Status 2 marks a bad command line; status 1 is kept for unreadable files and requests.
int usage() {
  std::fputs("usage: qvpolicy problems POLICY.json\n       qvpolicy decide POLICY.json < REQUEST.json\n", stderr);
  return 2;
}

// Prints the problem sentences first, then the parse error if there is one. It always returns 0,
// so callers judge the outcome by the printed text, as the test does.
int problems(const tessarypolicy::ParseResult& r) {
  for (const auto& p : r.policy.Problems) std::cout << p << "\n";
  if (r.err) std::cout << r.err->What() << "\n";
  return 0;
}

// Reads all of standard input as one request. Input that does not parse, or parses to something
// other than an object, exits 1; the parser's message is appended only when parsing itself failed.
int decide(const tessarypolicy::ParseResult& r) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto req = base::json::Parse(input);
  if (!req || !req->IsObject()) {
    std::cerr << "qvpolicy: the request is not a JSON object"
              << (req ? std::string() : ": " + req.error().What()) << "\n";
    return 1;
  }
  std::string user;
  std::vector<std::string> groups;
  tessarypolicy::Event ev;
  std::vector<qvdetect::Hit> hits;
  // Whether the event names its own User and Groups is recorded from Has, apart from the values
  // read. An event that gives them explicitly, even as empty values, therefore keeps them instead
  // of taking the top-level ones.
  bool evUser = false, evGroups = false;
  base::json::Reader rd(*req);
  rd.Str("user", user).StrList("groups", groups);
  rd.Obj("event", [&](base::json::Reader& e) {
    evUser = e.Has("User");
    evGroups = e.Has("Groups");
    e.Str("Host", ev.Host)
        .Str("URL", ev.URL)
        .Str("User", ev.User)
        .StrList("Groups", ev.Groups)
        .Str("Kind", ev.Kind)
        .Int("Bytes", ev.Bytes)
        .Int("Files", ev.Files)
        .Bool("Unreadable", ev.Unreadable)
        .Bool("OCR", ev.OCR)
        .Bool("Image", ev.Image)
        .Bool("Dictation", ev.Dictation)
        .Bool("Call", ev.Call)
        .Bool("Pasted", ev.Pasted)
        .Bool("Library", ev.Library);
  });
  rd.List("hits", hits, [](base::json::Reader& h, qvdetect::Hit& hit) {
    h.Str("Name", hit.Name).Str("Kind", hit.Kind).Str("Severity", hit.Severity).Int("Count", hit.Count);
  });
  // The reader collects failures across the whole chain, including the nested event and hits, and
  // they are checked once here.
  if (!rd.ok()) {
    std::cerr << "qvpolicy: the request could not be read: " << rd.err().What() << "\n";
    return 1;
  }
  // The person named at the top stands for the request unless the event names one.
  if (!evUser) ev.User = user;
  if (!evGroups) ev.Groups = groups;

  // The policy is narrowed by the top-level user and groups, never by the event's. A request with
  // user "a" whose event names User "b" selects the policy for "a" but decides on an event naming
  // "b".
  tessarypolicy::Policy pol = r.policy.For(user, groups);
  tessarypolicy::Decision d = tessarypolicy::Decide(pol, ev, hits);

  // Members are written in this fixed order, and the test compares member order, so reordering
  // these fields changes every expected answer.
  base::json::Writer w;
  w.BeginObject()
      .Field("Effect", d.Effect)
      .Field("Reason", d.Reason)
      .Field("Message", d.Message)
      .Field("Subtitle", d.Subtitle)
      .Field("Site", d.Site)
      .Field("Detectors", d.Detectors)
      .Field("Severity", d.Severity)
      .Field("Confidence", d.Confidence)
      .Field("Quiet", d.Quiet)
      .Field("Unconditional", d.Unconditional)
      .Field("Setting", d.Setting)
      .EndObject();
  std::cout << w.str() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string mode = argv[1];
  if (mode != "problems" && mode != "decide") return usage();
  auto doc = base::ReadFile(argv[2]);
  if (!doc) {
    std::cerr << "qvpolicy: " << argv[2] << " could not be read\n";
    return 1;
  }
  // decide uses only r.policy; r.err is printed in problems mode and not consulted in decide mode.
  auto r = tessarypolicy::Parse(*doc);
  return mode == "problems" ? problems(r) : decide(r);
}
