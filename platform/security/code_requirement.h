// The one form of code requirement this platform compiles,
//   certificate leaf = H"<40 hexadecimal digits>"
// (also spelled `cert`, any spacing, either case of digits): the leaf
// certificate's SHA-1 must be that hash. Used by requirementCreateWithString.
// Thread-safety: pure function.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::security {

using LeafHash = std::array<uint8_t, 20>;

// The demanded leaf hash, or nothing when the text is not exactly that form.
std::optional<LeafHash> parseLeafRequirement(std::string_view text);

}  // namespace platform::security
