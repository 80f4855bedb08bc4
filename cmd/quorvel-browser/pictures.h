#pragma once
// The picture reader in the page decider's terms: reading, masking and
// thumbnails from one value.

#include <memory>
#include <string>

#include "base/context.h"
#include "qvocr/finder.h"
#include "qvocr/reader.h"
#include "tessarybridge/images.h"

namespace qvmain {

class pictureReader : public tessarybridge::Masker, public tessarybridge::Keeper {
 public:
  explicit pictureReader(std::shared_ptr<qvocr::Reader> r) : r_(std::move(r)) {}
  // Reads with what f finds, waiting for it before each picture while it is
  // not known.
  pictureReader(std::shared_ptr<qvocr::Finder> f, const qvdetect::Config& detect);
  // The recogniser's name; empty while it is not known.
  std::string Name() const { return r_->Engine ? r_->Engine->Name() : ""; }

  bool Accept(const std::string& mime, int64_t size) override { return r_->Accept(mime, size); }
  base::Result<tessarybridge::Reading> Read(const std::string& name, const std::string& mime,
                                            const std::string& data) override;
  tessarybridge::Covered Cover(const std::string& name, const std::string& mime, const std::string& data,
                               const qvdetect::Config& detect) override;
  base::Result<std::string> Thumb(const std::string& data) override { return r_->Thumb(data); }

 private:
  // Why nothing can be read now; empty when the recogniser works.
  qvocr::Finder::Unable unable();

  std::shared_ptr<qvocr::Finder> f_;
  std::shared_ptr<qvocr::Reader> r_;
};

// The recogniser of the whole process: tested once when the first page path
// starts (the second waits for that test) and, while its test only runs
// late, again until it answers or ctx ends.
std::shared_ptr<qvocr::Finder> recognition(const base::Context& ctx);

// A page decider's picture reader, from the agent core's default detector
// settings; empty on a machine without text recognition.
std::shared_ptr<pictureReader> newPictureReader(std::shared_ptr<qvocr::Finder> f, const qvdetect::Config& detect);

}  // namespace qvmain
