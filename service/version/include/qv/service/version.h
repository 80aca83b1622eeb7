// Version texts of the service, also sent to the management server.
#pragma once

#ifndef QV_BUILD_NUMBER
#define QV_BUILD_NUMBER "1159"
#endif

namespace qv::version {

inline constexpr const char* kVersion = "2.0.10";
inline constexpr const char* QuorVaneBuild = QV_BUILD_NUMBER;

}  // namespace qv::version
