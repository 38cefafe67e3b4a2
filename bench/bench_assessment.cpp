// Cost of saying what the asset is over a store of many manifests: the
// signals, integrity and conformance rubrics and the product lookup over a
// crJSON document whose manifests form one chain of ingredients. The time per
// manifest should stay flat from a thousand manifests to ten thousand.
#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "common/options.hpp"
#include "pipeline/assessment.hpp"
#include "validate/store_driver.hpp"
#include "bench_timing.hpp"

using namespace quillmar;

namespace {

// Both a manifest's own label and the ingredient link that names it are built here, so the two
// spellings agree; a difference would break the chain.
std::string label_of(std::size_t i) { return "urn:c2pa:m" + std::to_string(i); }

// Manifest i names manifest i + 1 as its parent, and the last one names none. With count 3 the
// links run 0 to 1 to 2, and manifest 2 alone has the created action and no ingredient.
Json manifest(std::size_t i, std::size_t count) {
  const bool oldest = i + 1 == count;
  Json action = Json::object();
  action["action"] = oldest ? "c2pa.created" : "c2pa.edited";
  action["digitalSourceType"] = oldest ? "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCapture"
                                       : "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
  Json actions = Json::object();
  actions["actions"] = Json::array({action});
  actions["allActionsIncluded"] = true;
  Json assertions = Json::object();
  assertions["c2pa.actions.v2"] = actions;
  if (!oldest) {
    Json ingredient = Json::object();
    ingredient["relationship"] = "parentOf";
    ingredient["dc:format"] = "image/jpeg";
    ingredient["activeManifest"] = Json{{"url", "self#jumbf=/c2pa/" + label_of(i + 1) + "/c2pa.claim.v2"}};
    assertions["c2pa.ingredient.v3"] = ingredient;
  }
  Json m = Json::object();
  m["label"] = label_of(i);
  m["assertions"] = assertions;
  m["claim.v2"] = Json{{"claim_generator_info", Json{{"name", "bench"}, {"version", "1.0"}}}};
  m["signature"] = Json{{"certificateInfo", Json{{"subject", Json{{"CN", "Bench Signer"}, {"O", "Bench"}}}}}};
  m["validationResults"] = Json{{"success", Json::array()}, {"informational", Json::array()},
                                {"failure", Json::array()}};
  return m;
}

// Manifest 0 is the active one because it is the head of the chain: following parents from it
// reaches each other manifest in turn. A count of 0 would leave the active label naming nothing in
// the store.
validate::ManifestValidationResult store_of(std::size_t count) {
  Json manifests = Json::array();
  for (std::size_t i = 0; i < count; ++i) manifests.push_back(manifest(i, count));
  validate::ManifestValidationResult result;
  result.content_credentials = Json{{"manifests", std::move(manifests)}};
  result.report.active_manifest = label_of(0);
  return result;
}

}  // namespace

int main() {
  // Prepared once, outside the timed calls, so its cost does not enter the time per manifest.
  auto inputs = pipeline::prepare_assessment(VerifyOptions{});
  if (!inputs) {
    std::printf("the assessment cannot run: %s\n", inputs.error().display().c_str());
    return 1;
  }
  std::printf("%12s %12s %16s\n", "manifests", "median ms", "us a manifest");
  double first = 0, last = 0;
  for (std::size_t n : {1000u, 10000u}) {
    // The store is built before timing starts, and the runs share it, so only the assessment is
    // measured.
    const validate::ManifestValidationResult result = store_of(n);
    std::size_t outputs = 0;
    const double seconds = qmbench::median_seconds(3, [&] {
      pipeline::Assessment a = pipeline::assess(result, "image/jpeg", inputs.value());
      // Printed beside the timing so a reader can see how many manifests the assessment covered; 0
      // when it gave no per-manifest output.
      outputs = a.by_manifest ? a.by_manifest->size() : 0;
    });
    // For example, 0.05 s over 1000 manifests is 50 us each. The first size fills `first`, which
    // is still 0, and the second fills `last`.
    const double per = seconds / static_cast<double>(n) * 1e6;
    (first == 0 ? first : last) = per;
    std::printf("%12zu %12.1f %16.2f  (%zu output manifests)\n", n, seconds * 1e3, per, outputs);
  }
  // Both figures are already per manifest, so 1.00x means ten times the manifests took ten times
  // as long in total.
  std::printf("time a manifest, 10000 against 1000: %.2fx (1.00x is linear)\n", last / first);
  return 0;
}
