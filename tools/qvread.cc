// qvread: reads a picture as the agent does and prints its text and note;
// with -mask OUT.png also paints the found values out and writes the copy.
//   qvread [-prepared OUT.png [-scale N]] [-timeout SECONDS] [-mask OUT.png] picture

#include <cstdio>

#include "base/flags.h"
#include "base/fs.h"
#include "qvocr/reader.h"

int main(int argc, char** argv) {
  base::FlagSet fs("qvread");
  auto* maskFlag = fs.String("mask", "", "paint the found values out and write the copy here");
  auto* preparedFlag = fs.String("prepared", "", "write the prepared picture here");
  // The scale matters only with -prepared; 0 lets PrepareAt choose one.
  auto* scaleFlag = fs.Int("scale", 0, "with -prepared: the scale (0 chooses)");
  auto* timeoutFlag = fs.Int("timeout", 8, "seconds allowed to one recognition");
  if (auto st = fs.ParseOrStatus(std::vector<std::string>(argv + 1, argv + argc))) return *st;
  std::string mask = *maskFlag, prepared = *preparedFlag;
  // Flags are parsed first; exactly one picture path must remain after them.
  if (fs.Args().size() != 1) {
    std::fprintf(stderr, "usage: qvread [-prepared OUT.png] [-mask OUT.png] picture\n");
    return 2;
  }
  auto data = base::ReadFile(fs.Args()[0]);
  if (!data) {
    std::fprintf(stderr, "qvread: %s\n", data.error().c_str());
    return 1;
  }
  if (!prepared.empty()) {
    // Prints the chosen scale, whether the picture was inverted, and its ink figure. The prepared
    // PNG is written with its result ignored, so a failed write does not stop recognition.
    auto p = qvocr::PrepareAt(*data, static_cast<int>(*scaleFlag));
    if (!p) {
      std::fprintf(stderr, "qvread: %s\n", p.error().c_str());
      return 1;
    }
    std::printf("scale %d, inverted %d, ink %.5f\n", p->Scale, p->Inverted, p->Ink);
    (void)base::WriteFile(prepared, *qvocr::EncodePNG(p->Image), 0644);
  }
  auto reader = qvocr::NewReader({});
  if (!reader) {
    std::fprintf(stderr, "qvread: %s\n", reader.error().c_str());
    return 1;
  }
  (*reader)->ReadTimeout = std::chrono::seconds(*timeoutFlag);
  auto r = (*reader)->Read(fs.Args()[0], "", *data);
  std::printf("text: %s\nnote: %s\n", r.Text.c_str(), r.Note.c_str());
  if (!mask.empty()) {
    // Masking works from the original picture bytes, not the prepared copy, in a separate pass
    // from Read. It prints the number of places and the reason, then one line per finding. The
    // copy is written only when a picture came back.
    auto m = (*reader)->Cover(fs.Args()[0], "", *data);
    std::printf("masked: %d places, reason: %s\n", m.Places, m.Why.c_str());
    for (const auto& h : m.Findings) std::printf("finding: %s\n", h.Name.c_str());
    if (!m.Picture.empty()) (void)base::WriteFile(mask, m.Picture, 0644);
  }
  // Exits 0 whatever the recognition found; only unreadable input, failed preparation or a reader
  // that cannot be created exit 1.
  return 0;
}
