#include "cmd/quorvel-browser/pictures.h"

namespace qvmain {

base::Result<tessarybridge::Reading> pictureReader::Read(const std::string& name, const std::string& mime,
                                                         const std::string& data) {
  auto r = r_->Read(name, mime, data);
  if (r.Err) return std::unexpected(*r.Err);
  return tessarybridge::Reading{std::move(r.Text), std::move(r.Note)};
}

tessarybridge::Covered pictureReader::Cover(const std::string& name, const std::string& mime,
                                            const std::string& data, const qvdetect::Config& detect) {
  auto m = r_->Cover(name, mime, data, detect);
  return {std::move(m.Picture), std::move(m.Why), std::move(m.Findings), m.Places};
}

std::shared_ptr<pictureReader> newPictureReader(const qvdetect::Config& detect) {
  auto r = qvocr::NewReader(detect);
  if (!r) return nullptr;
  return std::make_shared<pictureReader>(*r);
}

}  // namespace qvmain
