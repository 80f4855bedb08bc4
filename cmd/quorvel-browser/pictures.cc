#include "cmd/quorvel-browser/pictures.h"

#include <mutex>

#include <fmt/format.h>

#include "base/log.h"

namespace qvmain {

namespace {

// The row of the first picture read after the recogniser answered late says
// when reading came back, as the log does.
std::string cameBack(int late) {
  return fmt::format(
      "This is the first picture read since text recognition on this machine answered, after {} test{} that ran past "
      "{} time while the machine was busy.",
      late, late == 1 ? "" : "s", late == 1 ? "its" : "their");
}

}  // namespace

pictureReader::pictureReader(std::shared_ptr<qvocr::Finder> f, const qvdetect::Config& detect) : f_(std::move(f)) {
  r_ = std::make_shared<qvocr::Reader>();
  r_->Engine = f_->AsEngine();
  r_->Detect = detect;
}

qvocr::Finder::Unable pictureReader::unable() {
  if (!f_) return {};
  return f_->BeforePicture();
}

base::Result<tessarybridge::Reading> pictureReader::Read(const std::string& name, const std::string& mime,
                                                         const std::string& data) {
  if (auto u = unable(); !u.Why.empty()) return tessarybridge::Reading{.Text = "", .Note = u.Why, .Later = u.Later};
  auto r = r_->Read(name, mime, data);
  if (r.Err) return std::unexpected(*r.Err);
  tessarybridge::Reading out{.Text = std::move(r.Text), .Note = std::move(r.Note)};
  // Only a picture the recogniser found text in counts as read again.
  if (f_ && !out.Text.empty())
    if (int late = f_->TakeCameBack(); late > 0) out.Did = cameBack(late);
  return out;
}

tessarybridge::Covered pictureReader::Cover(const std::string& name, const std::string& mime,
                                            const std::string& data, const qvdetect::Config& detect) {
  if (auto u = unable(); !u.Why.empty()) return {"", u.Why, {}, 0};
  auto m = r_->Cover(name, mime, data, detect);
  return {std::move(m.Picture), std::move(m.Why), std::move(m.Findings), m.Places};
}

std::shared_ptr<qvocr::Finder> recognition(const base::Context& ctx) {
  // Never destroyed: the page paths use it while the process ends.
  static auto* mu = new std::mutex;
  static auto* found = new std::shared_ptr<qvocr::Finder>;
  std::lock_guard lk(*mu);
  // One that ended before its recogniser was known (a context that is over)
  // tests no more: a later path starts looking again.
  if (*found && !((*found)->Now() == qvocr::Finder::State::Unknown && (*found)->Ended())) return *found;
  qvocr::Finder::Options o;
  o.Log = [](const std::string& s) { base::Log("tessary: " + s); };
  *found = qvocr::Finder::Start(ctx, std::move(o));
  if ((*found)->Now() == qvocr::Finder::State::Unknown)
    base::Logf("tessary: text recognition did not answer its test within {}, which happens on a busy machine, so "
               "it is tested again before each screenshot and in the background, and screenshots are read once it "
               "answers",
               (*found)->Limit());
  return *found;
}

std::shared_ptr<pictureReader> newPictureReader(std::shared_ptr<qvocr::Finder> f, const qvdetect::Config& detect) {
  if (!f || f->Now() == qvocr::Finder::State::Absent) return nullptr;
  return std::make_shared<pictureReader>(std::move(f), detect);
}

}  // namespace qvmain
