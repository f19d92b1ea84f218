#pragma once

namespace pbxlink {

inline constexpr const char* kServiceName = "div-ezevudad";
inline constexpr const char* kVersion = "2.7";
inline constexpr const char* kBuildSuffix = ".20240423.348";
// "2.7.20240423.348"
inline constexpr const char* kFullVersion = "2.7.20240423.348";

}  // namespace pbxlink
