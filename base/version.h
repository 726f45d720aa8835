#pragma once
// The product's versions, as the bridge reports them and the published site's downloads list them.

namespace oxae {

inline constexpr const char* bridgeVersion = "1.0-rc20";
// The desktop-sharing product; the relay reports the same in its /health answer.
inline constexpr const char* corvaneVersion = "1.3-rc8";

// The phone engine's release: what its health route reports and the bridge expects. The
// build writes it into the engine's version.json.
inline constexpr const char* ombrixVersion = "1.31.3";

}  // namespace oxae
