// A rubric's YAML text: read, checked, compiled and, when it loads,
// evaluated over a small crJSON document in both output forms' shapes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "rubrics/rubrics.hpp"

// Text that fails to load is an ordinary outcome and ends the run, so only rubrics that pass every
// load step reach evaluation. The result is ignored: the evaluation just has to finish without
// crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rubric = quillmar::rubrics::load_text(text, "fuzz.yml");
  if (!rubric.ok()) return 0;
  // Parsed on the first rubric that loads, then shared by later runs through a const pointer. It
  // is never freed, so no destructor runs at exit. The first manifest's parentOf ingredient points
  // at the second.
  static const quillmar::Json* document = new quillmar::Json(quillmar::Json::parse(R"({
    "manifests": [
      {"label": "urn:c2pa:a", "assertions": {
         "c2pa.actions.v2": {"actions": [{"action": "c2pa.opened", "digitalSourceType": "x"}]},
         "c2pa.ingredient.v3": {"relationship": "parentOf", "activeManifest": {"url": "self#jumbf=/c2pa/urn:c2pa:b"}},
         "c2pa.ingredient.v3__1": {"relationship": "componentOf", "digitalSourceType": "y"}},
       "claim.v2": {"dc:format": "image/jpeg"},
       "signature": {"certificateInfo": {"subject": {"CN": "c", "O": "o"}}},
       "validationResults": {"failure": [{"code": "claimSignature.mismatch"}]}},
      {"label": "urn:c2pa:b", "assertions": {}}
    ]})"));
  (void)quillmar::rubrics::evaluate(*rubric.value(), *document);
  return 0;
}
