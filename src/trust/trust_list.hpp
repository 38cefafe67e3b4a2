// Trust anchors tagged with the role they vouch for, the caller's and the
// built-in lists, and the lookups validators make on them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_reader.hpp"
#include "common/digest.hpp"
#include "common/module_error.hpp"
#include "common/result.hpp"
#include "common/rfc3339.hpp"

namespace quillmar::trust {

enum class TrustRole : std::uint8_t {
  ClaimSigning = 0,
  TimeStampAuthority = 1,
  CawgIdentity = 2,
};

// Meaningful for CawgIdentity anchors only; 0 on every other anchor.
enum class IdentityAnchorSource : std::uint8_t {
  SmimeInterim = 0,
  OrganizationRoot = 1,
  CallerSupplied = 2,
};

// "smime_interim", "quillmar_verified_organizations", "caller_supplied".
std::string_view identity_source_text(IdentityAnchorSource s);

// Immutable certificate bytes that copies share: the built-in anchors join
// each call's list without their bytes being copied.
class SharedDer {
 public:
  SharedDer() = default;
  SharedDer(ByteVec der) : owner_(std::make_shared<const ByteVec>(std::move(der))), view_(*owner_) {}  // NOLINT
  SharedDer(std::initializer_list<std::uint8_t> der) : SharedDer(ByteVec(der)) {}
  // Bytes within a buffer that several certificates share.
  SharedDer(std::shared_ptr<const ByteVec> owner, Bytes view) : owner_(std::move(owner)), view_(view) {}
  SharedDer(const SharedDer& o) : owner_(o.pinned_ ? nullptr : o.owner_), view_(o.view_) {}
  SharedDer& operator=(const SharedDer& o) {
    if (this != &o) {
      owner_ = o.pinned_ ? nullptr : o.owner_;
      view_ = o.view_;
      pinned_ = false;
    }
    return *this;
  }
  SharedDer(SharedDer&&) = default;
  SharedDer& operator=(SharedDer&&) = default;

  // For bytes that outlive every call (the built-in lists): copies borrow
  // them, so threads copying a list never touch one shared count, whose
  // cache line also holds the bytes' address.
  void pin() { pinned_ = true; }

  // Bytes of static storage: never owned, and copies borrow them too.
  static SharedDer borrowed(Bytes static_bytes) {
    SharedDer d;
    d.view_ = static_bytes;
    d.pinned_ = true;
    return d;
  }

  operator Bytes() const { return view_; }  // NOLINT
  Bytes bytes() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const std::uint8_t* data() const { return view_.data(); }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }

 private:
  std::shared_ptr<const ByteVec> owner_;
  Bytes view_;
  bool pinned_ = false;
};

// An anchor certificate's issuer and subject name TLVs, read once when the
// anchor was made from its bytes; they stand only while `of` is still the
// anchor's bytes (same place and size).
struct AnchorNames {
  Bytes of;
  Bytes issuer;
  Bytes subject;
  bool readable = false;
};

struct TrustAnchor {
  SharedDer cert_der;
  // Anchor window; set only on anchors read from caller text.
  std::optional<DateTime> not_before;
  std::optional<DateTime> not_after;
  TrustRole role = TrustRole::ClaimSigning;
  IdentityAnchorSource identity_source = IdentityAnchorSource::SmimeInterim;
  std::optional<AnchorNames> names = std::nullopt;  // set by the list builders

  // The names when they were read from the bytes the anchor holds now.
  const AnchorNames* names_of_bytes() const {
    return names && names->of.data() == cert_der.data() && names->of.size() == cert_der.size() ? &*names : nullptr;
  }
};

// The names of the anchor's bytes, as read_certificate_names gives them.
AnchorNames read_anchor_names(Bytes der);

using AnchorSpan = std::span<const TrustAnchor>;

// One list member of a verification context.
class TrustList {
 public:
  enum class Kind : std::uint8_t { Owned, Builtin, Absent };

  static TrustList absent() { return TrustList(); }
  static TrustList builtin(const std::vector<TrustAnchor>& list) {
    TrustList t;
    t.kind_ = Kind::Builtin;
    t.builtin_ = &list;
    return t;
  }
  static TrustList owned(std::vector<TrustAnchor> anchors) {
    TrustList t;
    t.kind_ = Kind::Owned;
    t.owned_ = std::move(anchors);
    return t;
  }

  Kind kind() const { return kind_; }
  bool is_absent() const { return kind_ == Kind::Absent; }
  // In list order; empty for Absent.
  AnchorSpan anchors() const {
    switch (kind_) {
      case Kind::Owned: return owned_;
      case Kind::Builtin: return *builtin_;
      case Kind::Absent: break;
    }
    return {};
  }

 private:
  TrustList() = default;
  Kind kind_ = Kind::Absent;
  std::vector<TrustAnchor> owned_;
  const std::vector<TrustAnchor>* builtin_ = nullptr;
};

struct PemLoadError {
  enum class Kind : std::uint8_t { NoCertificates, Decode };
  Kind kind = Kind::NoCertificates;
  std::string message;  // the decoder's description, for Decode
};

inline constexpr std::string_view kNoCertificatesText = "no certificates found in PEM input";

// "no certificates found in PEM input" / "failed to decode certificate: {message}".
std::string fmt_pem_error(const PemLoadError& e);

// Upper bound on the PEM text of one caller list; larger texts are refused
// before any decoding.
inline constexpr std::size_t kMaxPemTextBytes = 16 * 1024 * 1024;

// The certificates of PEM text, in text order, as anchors of the role with no
// window and identity source 0.
Result<std::vector<TrustAnchor>, PemLoadError> parse_pem_certificates(std::string_view pem, TrustRole role);

struct AnchorWindow {
  std::optional<DateTime> not_before;
  std::optional<DateTime> not_after;
};

// Caller text (or none) combined with a built-in list (or none): Owned with
// the built-in anchors first, Builtin, or Absent.
Result<TrustList, ModuleError> load_trust_list(const std::optional<std::string>& caller_pem,
                                               const std::vector<TrustAnchor>* builtin, TrustRole role,
                                               const AnchorWindow& window);

// The built-in lists, each built once per process on first use from the DER
// prepared at build time. A list that cannot be built yields its fixed
// failure text instead, on every call.
struct BuiltinList {
  std::vector<TrustAnchor> anchors;
  std::optional<std::string> failure;  // "invalid bundled {name} trust list: ..." / "bundled {name} trust list is empty"
};
const BuiltinList& claim_signing_list();
const BuiltinList& timestamp_authority_list();
const BuiltinList& iptc_vnpl_claim_signing_list();
const BuiltinList& iptc_vnpl_identity_list();
const BuiltinList& cawg_identity_interim_list();

// Whether the anchor is one of the list's own (its very bytes, not a copy of
// them that a caller gave).
bool is_anchor_of(const TrustAnchor& anchor, const BuiltinList& list);

// Anchors of both texts in order; a text without a begin marker is skipped.
BuiltinList build_builtin_trust_list(TrustRole role, std::string_view name, std::string_view text_a,
                                     std::string_view text_b);

// The anchor window (set on caller anchors only) holds the time, both ends
// inclusive, compared as instants.
bool anchor_window_holds(const TrustAnchor& anchor, const DateTime& time);

// Lookups on exact DER bytes among the anchors whose window holds the time:
// an allowed certificate counts only in the window, as an anchor does. The
// role is not looked at.
const TrustAnchor* find_trust_anchor(AnchorSpan anchors, Bytes cert_der, const DateTime& time);
bool trust_list_contains(AnchorSpan anchors, Bytes cert_der, const DateTime& time);
inline bool trust_list_contains(const TrustList& list, Bytes cert_der, const DateTime& time) {
  return trust_list_contains(list.anchors(), cert_der, time);
}

struct IndexedAnchor {
  std::size_t index;  // position in the whole list
  const TrustAnchor* anchor;
};
// Anchors of the role whose window holds the time (both ends inclusive), in list order.
std::vector<IndexedAnchor> collect_anchors_for_role(AnchorSpan anchors, TrustRole role, const DateTime& time);

}  // namespace quillmar::trust
