#pragma once
// The picture reader as the page decider holds it. One value serves all three
// roles when it can: the decider holds a Recogniser and tests the same value for
// Masker (masking) and Keeper (thumbnails); a value that is neither simply has
// no masking or thumbnails.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "qvdetect/detect.h"

namespace tessarybridge {

// What a picture said.
struct Reading {
  std::string Text;
  std::string Note;  // lower-case sentence on what could not be read; empty when all was
  // Not read for now (the recogniser has not answered its test yet): a try a
  // moment later may read it, so it is no more examined than a picture that
  // had no turn at the reader.
  bool Later = false;
  // A sentence for the row on how the picture came to be read; empty but for
  // the first picture read after text recognition answered late.
  std::string Did{};
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // Whether a picture of this type and size is worth reading.
  virtual bool Accept(const std::string& mime, int64_t size) = 0;
  // The picture's text; an error only when the reader has no recogniser.
  virtual base::Result<Reading> Read(const std::string& name, const std::string& mime, const std::string& data) = 0;
};

// The outcome of painting found values out of a picture.
struct Covered {
  std::string Picture;  // the painted copy, in the format the picture's type names; empty when nothing was painted
  std::string Why;      // why masking failed; empty when it did not
  std::vector<qvdetect::Hit> Findings;
  int Places = 0;  // areas painted
};

class Masker : public Recogniser {
 public:
  // Paints out what the given detector settings find: those of the decision
  // that asked for the masking, so every value it counted is looked for.
  virtual Covered Cover(const std::string& name, const std::string& mime, const std::string& data,
                        const qvdetect::Config& detect) = 0;
};

class Keeper {
 public:
  virtual ~Keeper() = default;
  // A JPEG thumbnail of the picture.
  virtual base::Result<std::string> Thumb(const std::string& data) = 0;
};

}  // namespace tessarybridge
