// Names under which the BLAS plug-in exports its factory and destroyer.
#pragma once

namespace nodra::util {

inline constexpr char kCreateBlasInstanceName[] = "createBlasInstance";
inline constexpr char kDestroyBlasInstanceName[] = "destroyBlasInstance";

}  // namespace nodra::util
