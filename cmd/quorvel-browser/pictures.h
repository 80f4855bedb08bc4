#pragma once
// The picture reader in the page decider's terms: reading, masking and
// thumbnails from one value.

#include <memory>
#include <string>

#include "qvocr/reader.h"
#include "tessarybridge/images.h"

namespace qvmain {

class pictureReader : public tessarybridge::Masker, public tessarybridge::Keeper {
 public:
  explicit pictureReader(std::shared_ptr<qvocr::Reader> r) : r_(std::move(r)) {}
  // The recogniser's name.
  std::string Name() const { return r_->Engine ? r_->Engine->Name() : ""; }

  bool Accept(const std::string& mime, int64_t size) override { return r_->Accept(mime, size); }
  base::Result<tessarybridge::Reading> Read(const std::string& name, const std::string& mime,
                                            const std::string& data) override;
  tessarybridge::Covered Cover(const std::string& name, const std::string& mime, const std::string& data,
                               const qvdetect::Config& detect) override;
  base::Result<std::string> Thumb(const std::string& data) override { return r_->Thumb(data); }

 private:
  std::shared_ptr<qvocr::Reader> r_;
};

// A page decider's picture reader, from the agent core's default detector
// settings; empty on a machine without text recognition.
std::shared_ptr<pictureReader> newPictureReader(const qvdetect::Config& detect);

}  // namespace qvmain
