# find_package(Tessiver): Tessiver::tessiver, the shared library, and
# Tessiver::tessiver_static, the static one (which links libcrypto, libzstd
# and the C++ runtime by name).
include("${CMAKE_CURRENT_LIST_DIR}/TessiverTargets.cmake")
