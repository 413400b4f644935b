# Included by this folder's CMakeLists.txt: the Azure Blob and Google Cloud
# Storage providers, and the provider registry (package cloudprovider),
# which builds on all three providers.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/provider/azblobmapper ${CMAKE_CURRENT_BINARY_DIR}/provider/azblobmapper)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/provider/gcpmapper ${CMAKE_CURRENT_BINARY_DIR}/provider/gcpmapper)

if(NOT TARGET PkgConfig::CPPHTTPLIB)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

kexo_library(cloudprovider SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudproviders.cc
  DEPS s3mapper azblobmapper gcpmapper provider pool kxalmsg kxlog jorverr platform_base)

# Against MariaDB (accounts, tiers, objects), azurite, and local S3 and
# Cloud Storage fakes.
kexo_test(cloudproviders_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudproviders_test.cc
  DEPS cloudprovider jorvsql crypt testjournal testsupport PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto
  LABELS mariadb azurite)
